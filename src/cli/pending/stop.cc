#include "cli/commands.h"

namespace varnel::cli {

Error Stop() {
  return Error::New("stop is not available in this build yet");
}

}  // namespace varnel::cli
