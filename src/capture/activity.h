// The two light readings of a rollout file: the session context of a
// stretch of it, and its activity updates (turn starts and ends, source
// modes seen).
#ifndef VARNEL_CAPTURE_ACTIVITY_H_
#define VARNEL_CAPTURE_ACTIVITY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "capture/context.h"
#include "capture/line_reader.h"

namespace varnel::capture {

// An in-memory record, never serialized.
struct RolloutActivityUpdate {
  std::string SessionID;                 // never empty
  Time Timestamp;                        // the line's timestamp in UTC; never zero
  std::string TurnID;                    // when the line names one
  bool Started = false;                  // a turn started
  bool Finished = false;                 // a turn ended (completed or aborted)
  std::vector<std::string> SourceModes;  // allowed names, ascending, no repeats

  friend bool operator==(const RolloutActivityUpdate&, const RolloutActivityUpdate&) = default;
};

// The context that the session_meta and turn_context lines of `source`
// establish, starting from an empty context. The caller bounds the stretch
// (e.g. with a LimitedSource). An empty stretch gives an empty context.
// On a read error the context built so far comes with the error.
ParseOutput<RolloutContext> ScanRolloutContext(ByteSource* source);

// The activity updates of `source`, positioned at `start_offset`, in line
// order. Of `context` only the session ID is used, as the session of lines
// before the first session_meta; `start_offset` only numbers the lines.
ParseOutput<std::vector<RolloutActivityUpdate>> ScanRolloutActivityAt(ByteSource* source,
                                                                      int64_t start_offset,
                                                                      const RolloutContext& context);

// One decoded line: zero or one update, and the session for the following
// lines. `payload` is nullptr when the line has none.
struct ActivityStep {
  std::optional<RolloutActivityUpdate> update;
  std::string session;
};
ActivityStep rolloutActivityUpdates(Time timestamp, std::string_view type, const Json* payload,
                                    std::string_view session);

// Mode filters: only "default", "desktop", "vscode", "cli", "terminal",
// "auto", "manual", "hook", "log_file", "danger-full-access" pass (trimmed,
// lower-cased); everything else becomes "" / is dropped.
std::string safeSourceMode(std::string_view text);
std::vector<std::string> safeSourceModes(const std::vector<std::string>& texts);
// A string, or an object's "mode" string; nullptr and null give no modes.
std::vector<std::string> safeSourceModesFromJSON(const Json* raw);

}  // namespace varnel::capture

#endif  // VARNEL_CAPTURE_ACTIVITY_H_
