#include "cli/commands.h"

namespace varnel::cli {

Error UpdateCheck() {
  return Error::New("update --check is not available in this build yet");
}

}  // namespace varnel::cli
