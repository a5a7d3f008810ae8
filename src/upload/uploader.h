// The uploader: the long-running task that drains the buffer to the service.
//
// Each pass pulls the 100 oldest waiting events, applies the upload policy,
// dead-letters what cannot be sent, and sends the rest grouped by upload
// reason. What the service accepted or already had is deleted; what it
// rejected is dead-lettered; everything else stays for a later pass.
//
// Loop runs on one task of its own. The Buffer is shared with the collector's
// event handler and the heartbeat; it serialises each call itself, so
// nothing here needs a lock.
#ifndef VARNEL_UPLOAD_UPLOADER_H_
#define VARNEL_UPLOAD_UPLOADER_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "base/cancel.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"
#include "buffer/buffer.h"

namespace varnel::upload {

inline constexpr int kPullLimit = 100;
inline constexpr std::chrono::seconds kBusyWait{1};
inline constexpr std::chrono::seconds kIdleWait{60};
inline constexpr std::chrono::seconds kMinBackoff{1};
inline constexpr std::chrono::seconds kMaxBackoff{300};
inline constexpr int64_t kProgressLogEvents = 1000;
inline constexpr std::chrono::seconds kProgressLogInterval{30};

// Dead-letter reason codes of the uploader.
inline constexpr const char* kReasonClientPrevalidation = "client_prevalidation_failed";
inline constexpr const char* kReasonServer400 = "server_400_schema_error";
inline constexpr const char* kReasonServerRejected = "server_rejected_event";

// Twice `d`, at least 1 s, at most 300 s.
Duration backoff(Duration d);

// The outcome of one pass: events finished in any way, of those the ones
// the service answered for (acknowledged or rejected), and the error that
// ended the pass early (the counts then cover the batches before it).
struct PassResult {
  int64_t processed = 0;
  int64_t server_processed = 0;
  Error err;
};

// Progress bookkeeping of the loop, so a long backlog is reported at a
// bounded rate and its totals once when it drains.
struct uploadLogState {
  int64_t processedTotal = 0;
  int64_t serverProcessedTotal = 0;
  int64_t sinceLastLog = 0;
  Time lastLogAt;  // zero before the first progress line
  bool resumingAfterError = false;

  void recordProcessed(Logger* logger, int64_t processed, int64_t server_processed, Time now);
  void recordIdle(Logger* logger);
  void recordError() { resumingAfterError = true; }
};

struct Uploader {
  std::string BaseURL;  // endpoint paths are appended unchanged
  std::string Token;
  std::string DeviceID;
  buffer::Buffer* Buf = nullptr;      // not owned; must outlive Loop
  varnel::Logger* Logger = nullptr;   // not owned; null: silent

  // Runs passes until `cancel` is cancelled or the service reports the
  // device revoked ("token revoked — stopping uploader" is logged).
  void Loop(const CancelToken& cancel);

  // One pass. A buffer failure reports both counts 0 with its error.
  PassResult pushOnceDetailed(const CancelToken* cancel);

  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    LogIf(Logger, format, std::forward<Args>(args)...);
  }
};

}  // namespace varnel::upload

#endif  // VARNEL_UPLOAD_UPLOADER_H_
