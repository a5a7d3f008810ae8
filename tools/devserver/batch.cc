/*
 * Validates an upload batch. ParseBatch checks the JSON object, its device_id and batch_id, and an
 * optional upload_reason that defaults to realtime. It then passes each events element to
 * CheckEvent, which fills an IncomingEvent or returns why the event is refused. A fault in the
 * batch's shape fails the whole parse with an Error, while a bad single event only lands in
 * batch.rejected and the others still go through.
 */
#include "tools/devserver/batch.h"

#include <array>

#include <fmt/format.h>

#include "base/time.h"

namespace varnel::tools::devserver {
namespace {

// IsKnownEventKind matches these exactly, case included, by a linear scan.
constexpr std::array<std::string_view, 8> kKinds = {
    "prompt_submitted", "tool_ran",          "token_usage",             "turn_completed",
    "file_changed",     "codex_capability_used", "agent_activity_snapshot", "git_commit"};

// Event ids end up as keys and in answers; anything huge is not an id.
constexpr size_t kMaxEventIdBytes = 256;

RejectedEvent Reject(std::string id, std::string reason, std::string error) {
  return RejectedEvent{std::move(id), std::move(reason), std::move(error)};
}

}  // namespace

bool IsKnownEventKind(std::string_view kind) {
  for (std::string_view k : kKinds) {
    if (k == kind) return true;
  }
  return false;
}

RejectedEvent CheckEvent(const Json& event, IncomingEvent* out) {
  const Json* id = JsonMember(event, "event_id");
  // Checks run in this order and the first failure is returned, so an event missing both id and
  // type reports only the id.
  if (id == nullptr || !id->is_string() || id->get<std::string>().empty()) {
    return Reject("", "missing_event_id", "event_id must be a non-empty string");
  }
  std::string event_id = id->get<std::string>();
  if (event_id.size() > kMaxEventIdBytes) {
    // The over-long id is not echoed back, so this rejection carries an empty id.
    return Reject("", "invalid_event_id", "event_id is too long");
  }
  const Json* type = JsonMember(event, "event_type");
  if (type == nullptr || !type->is_string()) {
    return Reject(event_id, "missing_event_type", "event_type must be a string");
  }
  if (!IsKnownEventKind(type->get<std::string>())) {
    return Reject(event_id, "unknown_event_type", "unknown event_type " + JsonQuote(type->get<std::string>()));
  }
  const Json* occurred = JsonMember(event, "occurred_at");
  if (occurred == nullptr || !occurred->is_string() || !ParseRFC3339(occurred->get<std::string>()).ok()) {
    return Reject(event_id, "invalid_occurred_at", "occurred_at must be an RFC 3339 time");
  }
  const Json* session = JsonMember(event, "session_id");
  if (session != nullptr && !session->is_string()) {
    return Reject(event_id, "invalid_session_id", "session_id must be a string");
  }
  const Json* payload = JsonMember(event, "payload");
  if (payload != nullptr && !payload->is_object() && !payload->is_null()) {
    return Reject(event_id, "invalid_payload", "payload must be an object or null");
  }
  out->event_id = std::move(event_id);
  out->event_type = type->get<std::string>();
  out->occurred_at = occurred->get<std::string>();
  // session_id and payload are optional: an absent member gives "" and JSON null respectively.
  out->session_id = session != nullptr ? session->get<std::string>() : "";
  out->payload = payload != nullptr ? *payload : Json(nullptr);
  // An empty reason marks success, and ParseBatch tests exactly that.
  return RejectedEvent{};
}

Result<Batch> ParseBatch(std::string_view body) {
  std::optional<Json> doc = ParseJson(body);
  if (!doc) return Error::New("body is not json");
  if (!doc->is_object()) return Error::New("body is not a json object");
  Batch batch;
  // Each pair ties a key to the field it fills, so both go through the same check.
  for (auto [key, field] : {std::pair{"device_id", &batch.device_id}, std::pair{"batch_id", &batch.batch_id}}) {
    const Json* v = JsonMember(*doc, key);
    if (v == nullptr || !v->is_string() || v->get<std::string>().empty()) {
      return Error::New(fmt::format("{} must be a non-empty string", key));
    }
    *field = v->get<std::string>();
  }
  batch.upload_reason = "realtime";
  if (const Json* reason = JsonMember(*doc, "upload_reason"); reason != nullptr) {
    if (!reason->is_string()) return Error::New("upload_reason must be a string");
    const std::string& r = reason->get_ref<const std::string&>();
    // Only these three values are accepted, case-sensitive; an absent member keeps realtime.
    if (r != "realtime" && r != "backfill" && r != "repair") {
      return Error::New("upload_reason must be realtime, backfill or repair");
    }
    batch.upload_reason = r;
  }
  const Json* events = JsonMember(*doc, "events");
  if (events == nullptr || !events->is_array()) return Error::New("events must be an array");
  for (const Json& e : *events) {
    // A non-object element fails the whole batch, unlike a field error inside an object.
    if (!e.is_object()) return Error::New("events must hold objects");
    IncomingEvent in;
    RejectedEvent rejected = CheckEvent(e, &in);
    if (rejected.reason.empty()) {
      batch.events.push_back(std::move(in));
    } else {
      batch.rejected.push_back(std::move(rejected));
    }
  }
  return batch;
}

}  // namespace varnel::tools::devserver
