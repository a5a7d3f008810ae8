// The batch upload request: sending events to the service's batch endpoint
// and reading which of them it accepted, already had or refused.
//
// PushEventsWithReason keeps no state; any thread (or another process, such
// as the repair command) may call it while the uploader runs, because event
// ids make re-sent events come back as duplicates.
#ifndef VARNEL_UPLOAD_BATCH_H_
#define VARNEL_UPLOAD_BATCH_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/json.h"
#include "base/result.h"
#include "event/event.h"

namespace varnel::upload {

inline constexpr std::string_view kBatchPath = "/api/v1/plugin/events/batch";
inline constexpr std::chrono::seconds kBatchTimeout{30};
inline constexpr size_t kMaxBatchResponseBytes = 32768;
// Payload key by which the collector marks events for a non-realtime upload;
// it never leaves the machine.
inline constexpr std::string_view kUploadReasonMarker = "_varnel_upload_reason";

inline constexpr std::string_view kReasonRealtime = "realtime";
inline constexpr std::string_view kReasonBackfill = "backfill";
inline constexpr std::string_view kReasonRepair = "repair";

// One element of the answer's "rejected" list. On the wire either a bare
// string (the event id) or an object with any of the four keys.
struct RejectedEvent {
  std::string EventID;  // "event_id"
  std::string ID;       // "id"
  std::string Reason;   // "reason"
  std::string Error;    // "error"

  // EventID when set, else ID.
  const std::string& RejectedID() const { return EventID.empty() ? ID : EventID; }
};

struct BatchResponse {
  std::vector<std::string> accepted;
  std::vector<std::string> duplicates;
  std::vector<RejectedEvent> rejected;
};

// Decodes an answer body; missing or null lists are empty. A body that is
// not an object, or list elements of the wrong type, fail the decoding.
Result<BatchResponse> DecodeBatchResponse(std::string_view body);

// Sends `events` as one gzip-compressed batch with the normalized `reason`.
// Events dropped by the upload policy are not sent but reported as accepted
// (the caller may forget them). Errors: "client rejected %d invalid events
// before upload" (nothing sent), ErrRevoked on 401/410, an HTTPStatusError
// ("upload %d: %s") for other statuses of 400 and above, transport errors
// unchanged, or the decoding error of a bad answer. `cancel` may be null.
Result<BatchResponse> PushEventsWithReason(const CancelToken* cancel, const std::string& base_url,
                                           const std::string& token, const std::string& device_id,
                                           std::string_view reason,
                                           const std::vector<event::Event>& events);

// --- Steps of the protocol, exposed for the uploader and for tests. ---

// The gzip-compressed request body: device_id, a new batch_id, the normalized
// upload_reason and the events (markers stripped), keys in that order.
Result<std::string> encodeBatchRequest(const std::string& device_id, std::string_view reason,
                                       const std::vector<event::Event>& events);

struct SanitizedBatch {
  std::vector<event::Event> uploadable;  // sanitized, in input order
  std::vector<std::string> invalid_ids;  // failed upload sanitizing
  std::vector<std::string> dropped_ids;  // not worth uploading
};
SanitizedBatch sanitizeBatch(const std::vector<event::Event>& events);

// A run of consecutive events sharing one upload reason.
struct uploadBatch {
  std::string Reason;
  std::vector<event::Event> Events;
};
// Groups events into runs of equal reason, in order, markers stripped.
std::vector<uploadBatch> splitUploadBatches(const std::vector<event::Event>& events);

// "repair" and "backfill" stay; anything else becomes "realtime".
std::string normalizeUploadReason(std::string_view reason);
// "backfill" when the payload marker says so, else "realtime".
std::string uploadReasonForEvent(const event::Event& e);
// A copy without the marker key (the payload is replaced, never edited).
event::Event stripUploadReasonMarker(const event::Event& e);
std::vector<event::Event> stripUploadReasonMarkers(const std::vector<event::Event>& events);

std::vector<std::string> eventIDs(const std::vector<event::Event>& events);
// Non-empty RejectedID()s in order.
std::vector<std::string> rejectedEventIDs(const std::vector<RejectedEvent>& rejected);
// Trimmed, and cut to 512 bytes followed by "..." when longer.
std::string truncateLog(std::string_view text);

}  // namespace varnel::upload

#endif  // VARNEL_UPLOAD_BATCH_H_
