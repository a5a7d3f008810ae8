#include "cli/commands.h"

namespace varnel::cli {

Error Restart() {
  return Error::New("restart is not available in this build yet");
}

}  // namespace varnel::cli
