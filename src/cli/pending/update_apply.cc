#include "cli/commands.h"

namespace varnel::cli {

Error UpdateApply() {
  return Error::New("update --apply is not available in this build yet");
}

}  // namespace varnel::cli
