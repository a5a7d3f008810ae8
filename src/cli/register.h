// Device registration: `init` exchanges an invite code for a device id and an
// upload token at the service and stores them with the base URL in the
// keystore. The base URL check is shared with `config set base-url`.
#ifndef VARNEL_CLI_REGISTER_H_
#define VARNEL_CLI_REGISTER_H_

#include <chrono>
#include <string>

#include "base/result.h"

namespace varnel::cli {

// Path of the registration endpoint, appended to the base URL.
inline constexpr const char* kRegisterDevicePath = "/api/v1/plugin/register-device";
// Limit for the whole registration exchange, answer included.
inline constexpr std::chrono::seconds kRegisterTimeout{15};

// The base URL as stored: `raw` without surrounding white space and without
// "/" at its end. It must parse as an absolute URI (RFC 3986) with scheme
// http or https (any letter case) and a non-empty host; otherwise the error
// is "base-url must be a non-empty http or https URL".
Result<std::string> normalizeBaseURL(const std::string& raw);

// Init (declared in cli/commands.h) registers the device.

}  // namespace varnel::cli

#endif  // VARNEL_CLI_REGISTER_H_
