// Session activity tracking: which Codex sessions have a turn in progress,
// reported as "agent_activity_snapshot" events.
//
// The tracker is the state's `activity` record, so it survives restarts. The
// watch task produces snapshots in two places:
//   - while tailing a rollout file: handleActivityUpdates on a copy of the
//     tracker (cloneActivityState) with the file's new activity updates; the
//     caller keeps the copy only when everything succeeded;
//   - once per pass, after all rollout files: emitPeriodicActivitySnapshot,
//     which reports at least every 60 seconds while anything is active and
//     once more when stale sessions are dropped.
//
// Pruning: a session without updates for more than 4 hours is no longer
// active; one without updates for more than 24 hours is forgotten.
//
// Threads: plain functions on values; the watch task alone calls them.
#ifndef VARNEL_COLLECTOR_ACTIVITY_H_
#define VARNEL_COLLECTOR_ACTIVITY_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "capture/activity.h"
#include "collector/state.h"
#include "event/event.h"

namespace varnel::collector {

inline constexpr std::chrono::hours kActivityInactiveAfter{4};
inline constexpr std::chrono::hours kActivityForgetAfter{24};
inline constexpr std::chrono::seconds kActivitySnapshotInterval{60};

// The payload of a snapshot.
struct activitySnapshotPayloadData {
  int64_t active_sessions = 0;
  int64_t waiting_turns = 0;  // the same number as active_sessions
  bool foreground_active = false;
  // "log_file" and every mode of every tracked session, sorted, no repeats.
  std::vector<std::string> source_modes;

  friend bool operator==(const activitySnapshotPayloadData&, const activitySnapshotPayloadData&) = default;
};

// The payload as the event carries it: the four keys above.
Json activitySnapshotPayloadJson(const activitySnapshotPayloadData& payload);

// A deep copy with every time in UTC.
activityState cloneActivityState(const activityState& activity);

// Folds one update into its session. Returns whether the session's activity
// changed (a turn started that was not the active one, or an active turn
// ended); modes and times alone never count as a change.
bool applyActivityUpdate(activityState& activity, const capture::RolloutActivityUpdate& update);

// Makes sessions idle for more than 4 hours at `now` inactive and forgets
// inactive ones idle for more than 24 hours (and those never seen). Returns
// whether anything changed.
bool pruneActivityState(activityState& activity, Time now);

activitySnapshotPayloadData activitySnapshotPayload(const std::map<std::string, activitySession>& sessions);
// "<active>|<waiting>|<true|false>|<mode,mode,...>", e.g. "1|1|false|cli,log_file".
std::string activitySnapshotKey(const activitySnapshotPayloadData& payload);
// The snapshot event at `t` (UTC); its identifier depends only on the time
// and the key.
event::Event activitySnapshotEvent(Time t, std::string_view key, const activitySnapshotPayloadData& payload);

// The union of the non-empty strings of both lists, sorted, no repeats.
std::vector<std::string> mergeStringSets(const std::vector<std::string>& first,
                                         const std::vector<std::string>& second);

struct activityHandleResult {
  std::vector<event::Event> events;  // snapshots the handler accepted, in order
  Error error;                       // the handler's refusal, if any
};

// Applies `updates` (in file order) to `activity` and hands a snapshot to
// `handler` whenever an update changed the tracker and the snapshot differs
// from the last one handed on. Pruning and snapshot times use each update's
// own timestamp, not the clock. On a refusal the record is left half
// changed: pass a copy and keep it only when `error` is ok.
activityHandleResult handleActivityUpdates(activityState& activity,
                                           const std::vector<capture::RolloutActivityUpdate>& updates,
                                           const std::function<Error(const event::Event&)>& handler);

// The per-pass snapshot at the pass time `now`: handed on when pruning
// changed the report, or when something is active and the last snapshot is
// at least 60 seconds old. The state's `activity` is replaced (pruned, and
// the snapshot recorded) only on success; on a refusal it stays as it was
// and the error reads "handle activity snapshot <id>: <error>".
Error emitPeriodicActivitySnapshot(Time now, State& state, const std::function<Error(const event::Event&)>& handler);

}  // namespace varnel::collector

#endif  // VARNEL_COLLECTOR_ACTIVITY_H_
