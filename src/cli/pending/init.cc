/*
 * Init always fails with a fixed not-available message, ignoring the base URL and invite code.
 */
#include "cli/commands.h"

namespace varnel::cli {

Error Init(const std::string&, const std::string&) {
  return Error::New("init is not available in this build yet");
}

}  // namespace varnel::cli
