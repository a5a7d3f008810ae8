/*
 * Tracks per-session turn activity from rollout updates and turns it into snapshot events. Updates
 * are folded in by applyActivityUpdate, pruneActivityState ages sessions against a given time, and
 * the payload's key decides whether a snapshot repeats the last one. handleActivityUpdates changes
 * the record it is given, while emitPeriodicActivitySnapshot prunes a copy of the state's record
 * and writes the copy back.
 */
#include "collector/activity.h"

#include <algorithm>

#include <fmt/format.h>

namespace varnel::collector {

namespace {

constexpr const char* kSnapshotIdentity = "activity_snapshot";

}  // namespace

Json activitySnapshotPayloadJson(const activitySnapshotPayloadData& payload) {
  Json out = Json::object();
  out["active_sessions"] = payload.active_sessions;
  out["waiting_turns"] = payload.waiting_turns;
  out["foreground_active"] = payload.foreground_active;
  out["source_modes"] = payload.source_modes;
  return out;
}

activityState cloneActivityState(const activityState& activity) {
  activityState copy = activity;
  for (auto& [id, session] : copy.sessions) session.last_seen_at = session.last_seen_at.UTC();
  if (copy.last_snapshot_at) copy.last_snapshot_at = copy.last_snapshot_at->UTC();
  return copy;
}

bool applyActivityUpdate(activityState& activity, const capture::RolloutActivityUpdate& update) {
  // An unknown id gets a default session here; any later update time replaces its zero last-seen
  // time, and an older update never moves the time back.
  activitySession& session = activity.sessions[update.SessionID];
  if (update.Timestamp > session.last_seen_at) session.last_seen_at = update.Timestamp.UTC();
  session.source_modes = mergeStringSets(session.source_modes, update.SourceModes);
  // Started wins when an update also says Finished, and restarting the turn that is already active
  // (same TurnID) reports no change.
  if (update.Started) {
    const bool changed = !session.active || session.active_turn_id != update.TurnID;
    session.active = true;
    session.active_turn_id = update.TurnID;
    return changed;
  }
  if (update.Finished) {
    const bool changed = session.active;
    session.active = false;
    session.active_turn_id.clear();
    return changed;
  }
  return false;
}

bool pruneActivityState(activityState& activity, Time now) {
  bool changed = false;
  for (auto it = activity.sessions.begin(); it != activity.sessions.end();) {
    activitySession& session = it->second;
    // Sessions that never got a time cannot be aged, so they are dropped outright.
    if (session.last_seen_at.IsZero()) {
      it = activity.sessions.erase(it);
      changed = true;
      continue;
    }
    const Duration idle = now.Sub(session.last_seen_at);
    if (session.active && idle > kActivityInactiveAfter) {
      session.active = false;
      session.active_turn_id.clear();
      changed = true;
    }
    // This runs after the inactive step, so a session that is active but idle for 25 hours is made
    // inactive and then erased in the same call.
    if (!session.active && idle > kActivityForgetAfter) {
      it = activity.sessions.erase(it);
      changed = true;
      continue;
    }
    ++it;
  }
  return changed;
}

activitySnapshotPayloadData activitySnapshotPayload(const std::map<std::string, activitySession>& sessions) {
  activitySnapshotPayloadData payload;
  // "log_file" is always listed, even with no sessions; for example, session modes {cli} and {cli,
  // vscode} give cli, log_file, vscode.
  std::vector<std::string> modes = {"log_file"};
  for (const auto& [id, session] : sessions) {
    if (session.active) payload.active_sessions++;
    modes.insert(modes.end(), session.source_modes.begin(), session.source_modes.end());
  }
  payload.waiting_turns = payload.active_sessions;
  payload.source_modes = mergeStringSets(modes, {});
  return payload;
}

std::string activitySnapshotKey(const activitySnapshotPayloadData& payload) {
  return fmt::format("{}|{}|{}|{}", payload.active_sessions, payload.waiting_turns, payload.foreground_active,
                     fmt::join(payload.source_modes, ","));
}

event::Event activitySnapshotEvent(Time t, std::string_view key, const activitySnapshotPayloadData& payload) {
  event::Event e;
  e.Type = event::kAgentActivitySnapshot;
  e.OccurredAt = t.UTC();
  e.ID = event::NewDeterministicID(event::kAgentActivitySnapshot, e.OccurredAt,
                                   event::JoinIdentity({kSnapshotIdentity, key}));
  e.Payload = activitySnapshotPayloadJson(payload);
  return e;
}

std::vector<std::string> mergeStringSets(const std::vector<std::string>& first,
                                         const std::vector<std::string>& second) {
  std::vector<std::string> out;
  out.reserve(first.size() + second.size());
  for (const auto* list : {&first, &second}) {
    for (const std::string& s : *list) {
      if (!s.empty()) out.push_back(s);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

activityHandleResult handleActivityUpdates(activityState& activity,
                                           const std::vector<capture::RolloutActivityUpdate>& updates,
                                           const std::function<Error(const event::Event&)>& handler) {
  activityHandleResult result;
  for (const capture::RolloutActivityUpdate& update : updates) {
    // Updates without a session or a time are skipped before they can create a session.
    if (update.SessionID.empty() || update.Timestamp.IsZero()) continue;
    // An update that changes no turn state yields no snapshot and also no pruning.
    if (!applyActivityUpdate(activity, update)) continue;
    // The log's own time: replayed old files age their sessions against the
    // time they were written, not against the clock.
    const Time t = update.Timestamp.UTC();
    const bool pruned = pruneActivityState(activity, t);
    activitySnapshotPayloadData payload = activitySnapshotPayload(activity.sessions);
    std::string key = activitySnapshotKey(payload);
    // A prune is always reported, even when the key is unchanged; otherwise a repeated key is
    // suppressed.
    if (!pruned && key == activity.last_snapshot_key) continue;
    event::Event e = activitySnapshotEvent(t, key, payload);
    if (Error err = handler(e); !err.ok()) {
      // The refused snapshot is not recorded as the last one, and later updates stay unapplied.
      result.error = err;
      return result;
    }
    activity.last_snapshot_at = t;
    activity.last_snapshot_key = std::move(key);
    result.events.push_back(std::move(e));
  }
  return result;
}

Error emitPeriodicActivitySnapshot(Time now, State& state, const std::function<Error(const event::Event&)>& handler) {
  now = now.UTC();
  activityState copy = cloneActivityState(state.activity);
  const bool pruned = pruneActivityState(copy, now);
  activitySnapshotPayloadData payload = activitySnapshotPayload(copy.sessions);
  std::string key = activitySnapshotKey(payload);

  // A prune counts only when it changes the key; pruning that leaves counts and modes the same is
  // not reported by this test.
  const bool changed = pruned && key != state.activity.last_snapshot_key;
  // waiting_turns always equals active_sessions, so this holds only while a session is active; for
  // example, a snapshot 30 s old is not due, but one 60 s old is.
  const bool due = (payload.active_sessions > 0 || payload.waiting_turns > 0) &&
                   (!copy.last_snapshot_at || now.Sub(*copy.last_snapshot_at) >= kActivitySnapshotInterval);
  if (!changed && !due) {
    // Nothing is handed on, but the pruned copy still replaces the record, so dropped sessions
    // stay dropped.
    state.activity = std::move(copy);
    return Error();
  }

  event::Event e = activitySnapshotEvent(now, key, payload);
  if (Error err = handler(e); !err.ok()) {
    return Error::WrapAs(err, fmt::format("handle activity snapshot {}: {}", e.ID, err.message()));
  }
  copy.last_snapshot_at = now;
  copy.last_snapshot_key = std::move(key);
  state.activity = std::move(copy);
  recordStateEvent(state, now);
  return Error();
}

}  // namespace varnel::collector
