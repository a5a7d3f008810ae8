#include "cli/commands.h"

namespace varnel::cli {

Error RepairCodexCompletions(int64_t, bool, bool) {
  return Error::New("repair is not available in this build yet");
}

}  // namespace varnel::cli
