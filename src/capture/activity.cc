/*
 * Reads rollout lines to find the session context and the per-line activity updates. Each line is
 * first classified by shape so most lines are skipped undecoded; the rest are decoded and passed
 * to rolloutActivityUpdates, which returns at most one update plus the session in force for later
 * lines. ScanRolloutActivityAt threads that session from line to line, so a session_meta line
 * changes the session of every line after it. Source modes pass only through the allowlist
 * filters.
 */
#include "capture/activity.h"

#include <algorithm>
#include <array>

#include "capture/line_loop.h"
#include "capture/row.h"
#include "base/strings.h"
#include "capture/text.h"

namespace varnel::capture {
namespace {

constexpr std::array<std::string_view, 10> kAllowedSourceModes = {
    "default", "desktop", "vscode", "cli", "terminal", "auto", "manual", "hook", "log_file", "danger-full-access"};

// The context scan needs only session_meta and turn_context lines.
bool mayChangeContext(const LineShape& shape) {
  // A line whose type cannot be classified is decoded anyway rather than risk missing context.
  return !shape.type_known || shape.type == "session_meta" || shape.type == "turn_context";
}

// Whether a line of this shape can yield an activity update or change the
// session; other lines are skipped without being decoded.
bool mayYieldActivity(const LineShape& shape, std::string_view line) {
  if (!shape.type_known) return true;
  const std::string_view t = shape.type;
  if (t == "session_meta" || t == "turn_context") return true;
  if (t != "event_msg") return false;
  if (!shape.payload_type_known) return true;
  const std::string_view pt = shape.payload_type;
  // Other event_msg payload types are decoded only when mayHoldModeKind finds that the raw line
  // may carry a mode kind.
  return pt == "task_started" || pt == "turn_aborted" || pt == "task_complete" || mayHoldModeKind(line);
}

RolloutActivityUpdate makeUpdate(std::string_view session, Time timestamp, std::string_view turn_id,
                                 std::vector<std::string> modes) {
  RolloutActivityUpdate u;
  u.SessionID = session;
  u.Timestamp = timestamp.UTC();
  u.TurnID = turn_id;
  u.SourceModes = std::move(modes);
  return u;
}

}  // namespace

std::string safeSourceMode(std::string_view text) {
  // For example "  CLI " becomes "cli", while "plan" or any unlisted text becomes "".
  std::string s = ToLowerASCII(trimSpace(text));
  for (std::string_view allowed : kAllowedSourceModes) {
    if (s == allowed) return s;
  }
  return "";
}

std::vector<std::string> safeSourceModes(const std::vector<std::string>& texts) {
  std::vector<std::string> modes;
  for (const std::string& t : texts) {
    if (std::string m = safeSourceMode(t); !m.empty()) modes.push_back(std::move(m));
  }
  // Sorting and then removing adjacent duplicates gives the ascending, repeat-free order: {"Cli",
  // "auto", "cli"} becomes {"auto", "cli"}.
  std::sort(modes.begin(), modes.end());
  modes.erase(std::unique(modes.begin(), modes.end()), modes.end());
  return modes;
}

std::vector<std::string> safeSourceModesFromJSON(const Json* raw) {
  if (raw == nullptr || raw->is_null()) return {};
  std::string text;
  if (raw->is_string()) {
    text = raw->get<std::string>();
  } else if (raw->is_object()) {
    const Json* mode = JsonMember(*raw, "mode");
    if (mode == nullptr || mode->is_null()) {
      // An object whose mode is missing or null filters the empty text, which yields no modes.
      text = "";
    } else if (mode->is_string()) {
      text = mode->get<std::string>();
    } else {
      return {};
    }
  } else {
    return {};
  }
  return safeSourceModes({text});
}

ActivityStep rolloutActivityUpdates(Time timestamp, std::string_view type, const Json* payload,
                                    std::string_view session) {
  ActivityStep step;
  step.session = session;
  // A line without a timestamp never yields an update and keeps the session unchanged.
  if (timestamp.IsZero()) return step;
  if (type == "event_msg") {
    Fields f(payload);
    std::string kind = f.str("type"), turn_id = f.str("turn_id");
    const Json* mode_kind = f.raw("collaboration_mode_kind");
    // An unreadable payload, or a line before any known session, yields nothing.
    if (!f.ok() || session.empty()) return step;
    RolloutActivityUpdate u = makeUpdate(session, timestamp, turn_id, safeSourceModesFromJSON(mode_kind));
    if (kind == "task_started") {
      u.Started = true;
    } else if (kind == "turn_aborted" || kind == "task_complete") {
      u.Finished = true;
    } else if (u.SourceModes.empty()) {
      return step;
    }
    step.update = std::move(u);
  } else if (type == "session_meta") {
    Fields f(payload);
    std::string id = f.str("id");
    const Json* source = f.raw("source");
    if (!f.ok()) return step;
    std::vector<std::string> modes = safeSourceModes({sourceStringFromRaw(source)});
    // The session ID switches even when the line carries no allowed source mode, so later lines
    // are attributed to the new session.
    if (!id.empty()) step.session = id;
    if (!step.session.empty() && !modes.empty()) step.update = makeUpdate(step.session, timestamp, "", std::move(modes));
  } else if (type == "turn_context") {
    Fields f(payload);
    std::string turn_id = f.str("turn_id");
    const Json* mode = f.raw("collaboration_mode");
    if (!f.ok()) return step;
    std::vector<std::string> modes = safeSourceModesFromJSON(mode);
    if (!session.empty() && !modes.empty()) {
      RolloutActivityUpdate u = makeUpdate(session, timestamp, turn_id, std::move(modes));
      // A turn context with a turn ID marks that turn as started.
      u.Started = !turn_id.empty();
      step.update = std::move(u);
    }
  }
  return step;
}

ParseOutput<RolloutContext> ScanRolloutContext(ByteSource* source) {
  ParseOutput<RolloutContext> out;
  runLineLoop(source, 0, &out, [&](std::string_view line, int64_t) {
    // Only session_meta, turn_context and unclassifiable lines are decoded; a line that fails to
    // decode is skipped.
    if (!mayChangeContext(classifyLine(line))) return;
    auto row = decodeRolloutRow(line);
    if (!row) return;
    if (row->type == "session_meta") {
      Fields f(row->payload());
      std::string id = f.str("id"), cwd = f.str("cwd"), cli = f.str("cli_version"), orig = f.str("originator");
      const Json* src = f.raw("source");
      if (!f.ok()) return;
      applySessionMeta(&out.value, id, cwd, cli, orig, sourceStringFromRaw(src), row->timestamp);
    } else if (row->type == "turn_context") {
      Fields f(row->payload());
      std::string cwd = f.str("cwd");
      if (!f.ok()) return;
      applyCWD(&out.value, cwd);
    }
  });
  return out;
}

ParseOutput<std::vector<RolloutActivityUpdate>> ScanRolloutActivityAt(ByteSource* source, int64_t start_offset,
                                                                      const RolloutContext& context) {
  ParseOutput<std::vector<RolloutActivityUpdate>> out;
  std::string session = context.SessionID;
  runLineLoop(source, start_offset, &out, [&](std::string_view line, int64_t) {
    if (!mayYieldActivity(classifyLine(line), line)) return;
    auto row = decodeRolloutRow(line);
    if (!row) return;
    ActivityStep step = rolloutActivityUpdates(row->timestamp, row->type, row->payload(), session);
    // The step's session replaces the running one on every decoded line, which carries a
    // session_meta ID on to later lines.
    session = std::move(step.session);
    if (step.update) out.value.push_back(std::move(*step.update));
  });
  return out;
}

}  // namespace varnel::capture
