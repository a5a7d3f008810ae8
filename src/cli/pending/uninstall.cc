#include "cli/commands.h"

namespace varnel::cli {

Error uninstallScheduledTask() {
  return Error::New("uninstall is not available in this build yet");
}

}  // namespace varnel::cli
