#include "cli/commands.h"

namespace varnel::cli {

Error Run() {
  return Error::New("run is not available in this build yet");
}

}  // namespace varnel::cli
