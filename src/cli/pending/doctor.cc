/*
 * Doctor always fails with a fixed not-available message and performs no checks.
 */
#include "cli/commands.h"

namespace varnel::cli {

Error Doctor() {
  return Error::New("doctor is not available in this build yet");
}

}  // namespace varnel::cli
