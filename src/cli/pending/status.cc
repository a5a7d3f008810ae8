#include "cli/commands.h"

namespace varnel::cli {

Error Status() {
  return Error::New("status is not available in this build yet");
}

}  // namespace varnel::cli
