/*
 * Turns each history.jsonl line into one prompt_submitted event through the shared line loop, with
 * an identifier derived deterministically from the line's fields and its start offset.
 */
#include "capture/history.h"

#include <string>

#include "capture/line_loop.h"
#include "capture/row.h"

namespace varnel::capture {
namespace {

constexpr int64_t kMinUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kMaxUnixSeconds = 253402300799;  // 9999-12-31T23:59:59Z

}  // namespace

std::optional<event::Event> parseHistoryLine(std::string_view line, int64_t line_start_offset) {
  auto doc = ParseJson(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  Fields f(&*doc);
  std::string session_id = f.str("session_id");
  int64_t ts = f.integer("ts");
  std::string text = f.str("text");
  // A decode failure reported by f.ok(), or an empty text, drops the line without producing an
  // event.
  if (!f.ok() || text.empty()) return std::nullopt;
  // Times outside years 1-9999 have no RFC 3339 form (and would overflow
  // the time arithmetic); such a line is as unusable as a malformed one.
  if (ts < kMinUnixSeconds || ts > kMaxUnixSeconds) return std::nullopt;

  std::string ts_text = std::to_string(ts);
  std::string offset_text = std::to_string(line_start_offset);
  // The start offset is part of the identity, so two identical prompts with the same ts on
  // different lines still get distinct identifiers.
  std::string identity = event::JoinIdentity({"history", session_id, ts_text, offset_text, text});
  Time at = Time::FromUnix(ts);

  event::Event e;
  e.ID = event::NewDeterministicID(event::kPromptSubmitted, at, identity);
  e.Type = event::kPromptSubmitted;
  e.OccurredAt = at;
  e.SessionID = std::move(session_id);
  e.Payload = Json{{"text", std::move(text)}};
  return e;
}

ParseOutput<std::vector<event::Event>> ParseHistoryAt(ByteSource* source, int64_t start_offset) {
  ParseOutput<std::vector<event::Event>> out;
  runLineLoop(source, start_offset, &out, [&](std::string_view line, int64_t start) {
    // Lines that yield no event are still consumed by the loop; only the events are collected, in
    // file order.
    if (auto e = parseHistoryLine(line, start)) out.value.push_back(std::move(*e));
  });
  return out;
}

}  // namespace varnel::capture
