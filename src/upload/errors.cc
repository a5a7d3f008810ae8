/*
 * Defines the revocation sentinel, and builds status errors whose message embeds code and body
 * while the attached detail keeps both for As.
 */
#include "upload/errors.h"

#include <fmt/format.h>

namespace varnel::upload {

const Error ErrRevoked = Error::New("device token revoked or device not found");

Error NewHTTPStatusError(int status, std::string body) {
  auto detail = std::make_shared<HTTPStatusError>();
  detail->StatusCode = status;
  detail->Body = std::move(body);
  std::string message = fmt::format("upload {}: {}", status, detail->Body);
  return Error::WithDetail(std::move(message), std::move(detail));
}

}  // namespace varnel::upload
