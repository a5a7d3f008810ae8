// Reading of batch upload bodies: what makes a body a batch at all (anything
// else is answered with 400) and what makes one event of it acceptable
// (anything else is listed under "rejected" with a reason code).
#ifndef VARNEL_TOOLS_DEVSERVER_BATCH_H_
#define VARNEL_TOOLS_DEVSERVER_BATCH_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace varnel::tools::devserver {

// One event that passed the checks, as it is stored.
struct IncomingEvent {
  std::string event_id;
  std::string event_type;
  std::string occurred_at;  // as sent
  std::string session_id;   // "" when absent
  Json payload;             // an object, or null
};

// One event that did not pass; `event_id` is "" when the event had none.
struct RejectedEvent {
  std::string event_id;
  std::string reason;  // a code such as "unknown_event_type"
  std::string error;   // human text
};

struct Batch {
  std::string device_id;
  std::string batch_id;
  std::string upload_reason;  // "realtime" when the body had none
  std::vector<IncomingEvent> events;    // acceptable events, in body order
  std::vector<RejectedEvent> rejected;  // refused events, in body order
};

// Parses a batch body (plain JSON, already inflated). Fails when the body is
// not a JSON object with string `device_id` and `batch_id`, an optional
// `upload_reason` of "realtime", "backfill" or "repair", and an `events`
// array of objects; single events that fail CheckEvent are not a failure of
// the batch but land in `rejected`.
Result<Batch> ParseBatch(std::string_view body);

// Checks one event object. Returns a rejection with empty `reason` when the
// event is acceptable, and fills `out` then.
RejectedEvent CheckEvent(const Json& event, IncomingEvent* out);

// True for the eight event kinds the agent sends.
bool IsKnownEventKind(std::string_view kind);

}  // namespace varnel::tools::devserver

#endif  // VARNEL_TOOLS_DEVSERVER_BATCH_H_
