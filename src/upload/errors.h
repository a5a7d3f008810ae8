// Errors shared by the uploader, the heartbeat and their callers.
#ifndef VARNEL_UPLOAD_ERRORS_H_
#define VARNEL_UPLOAD_ERRORS_H_

#include <memory>
#include <string>

#include "base/error.h"

namespace varnel::upload {

// The service no longer knows the device or its token (HTTP 401 or 410, or a
// heartbeat answer carrying a revocation time). Text "device token revoked or
// device not found". Test with err.Is(ErrRevoked); wrapping keeps it visible.
extern const Error ErrRevoked;

// Detail of a batch answer with an unexpected status; reach it with
// err.As<HTTPStatusError>().
struct HTTPStatusError : ErrorDetail {
  int StatusCode = 0;
  std::string Body;  // the answer body as read (at most 32768 bytes)
};

// "upload %d: %s" carrying an HTTPStatusError detail.
Error NewHTTPStatusError(int status, std::string body);

}  // namespace varnel::upload

#endif  // VARNEL_UPLOAD_ERRORS_H_
