#include "cli/commands.h"

namespace varnel::cli {

Error Start() {
  return Error::New("start is not available in this build yet");
}

}  // namespace varnel::cli
