#include "cli/commands.h"

namespace varnel::cli {

Error SetBaseURL(const std::string&) {
  return Error::New("config set base-url is not available in this build yet");
}

}  // namespace varnel::cli
