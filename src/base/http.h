// A small HTTP client over libcurl: one request, a time limit for the whole
// exchange, cancellation, and a cap on how much of the answer is read.
//
// Only http and https are spoken, also across redirects; TLS peers are always
// verified. Thread-safe: every call uses its own handle.
#ifndef VARNEL_BASE_HTTP_H_
#define VARNEL_BASE_HTTP_H_

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"

namespace varnel {

// Identity of "the request was cancelled" errors.
extern const Error kErrHttpCancelled;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Limit for the whole exchange, body included. Zero: none.
  std::chrono::milliseconds timeout{0};
  bool follow_redirects = true;
  // Only this many bytes of the answer are kept; the rest is not read.
  size_t max_response_bytes = std::numeric_limits<size_t>::max();
  // When set, the answer body is written to this file instead of `body`.
  std::filesystem::path download_to;
  // Aborts the exchange when cancelled (may be null).
  const CancelToken* cancel = nullptr;
};

struct HttpResponse {
  int status = 0;
  std::string body;  // at most max_response_bytes
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
};

// Performs the exchange. Any answer with a status is a success here, whatever
// the status; errors are transport failures ("Post \"<url>\": <reason>" in
// the usual style), timeouts and cancellation (kErrHttpCancelled).
Result<HttpResponse> HttpDo(const HttpRequest& request);

// Validates that `url` is an absolute http(s) URL with a host; used by
// callers before they store a URL.
bool IsHttpUrl(const std::string& url);

}  // namespace varnel

#endif  // VARNEL_BASE_HTTP_H_
