// The event record: the unit of telemetry, its JSON form, validation and
// deterministic identifiers.
//
// Events are values. Payload is a JSON object (string-keyed map, members in
// ascending key order) or null when absent. Every function here is safe to
// call from any thread.
#ifndef VARNEL_EVENT_EVENT_H_
#define VARNEL_EVENT_EVENT_H_

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace varnel::event {

using Kind = std::string;

inline constexpr const char* kPromptSubmitted = "prompt_submitted";
inline constexpr const char* kToolRan = "tool_ran";
inline constexpr const char* kTokenUsage = "token_usage";
inline constexpr const char* kTurnCompleted = "turn_completed";
inline constexpr const char* kFileChanged = "file_changed";
inline constexpr const char* kCodexCapabilityUsed = "codex_capability_used";
inline constexpr const char* kAgentActivitySnapshot = "agent_activity_snapshot";
inline constexpr const char* kGitCommit = "git_commit";

struct Event {
  std::string ID;          // "event_id"
  Kind Type;               // "event_type"
  Time OccurredAt;         // "occurred_at"
  std::string SessionID;   // "session_id", left out when empty
  Json Payload;            // "payload"; null when absent, else an object

  // "event missing id or type" unless both ID and Type are set.
  Error Validate() const;
};

// JSON text with keys event_id, event_type, occurred_at, [session_id],
// payload in that order; invalid UTF-8 replaced.
std::string EncodeEvent(const Event& e);
// The same as a JSON value (for embedding in batches).
OrderedJson EventToJson(const Event& e);
// Decodes the JSON form; occurred_at keeps its offset and payload numbers
// come back as integers or doubles. Fails on text that is not a JSON object,
// members of the wrong type, an unparsable occurred_at or a payload that is
// neither an object nor null; missing members stay empty.
Result<Event> DecodeEvent(std::string_view json);
Result<Event> EventFromJson(const Json& value);

// "evt_" + ULID(time, SHA-256(kind \0 RFC3339Nano(UTC) \0 identity)[0:10]).
std::string NewDeterministicID(std::string_view kind, Time occurred_at, std::string_view identity);
// "bat_" + a monotonic ULID of the current time; strictly increasing in a
// process; thread-safe.
std::string NewBatchID();

// Joins identity fields with one zero byte between them.
std::string JoinIdentity(std::initializer_list<std::string_view> fields);

}  // namespace varnel::event

#endif  // VARNEL_EVENT_EVENT_H_
