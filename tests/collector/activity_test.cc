/*
 * Tests the collector's activity tracker. applyActivityUpdate folds rollout updates into
 * per-session state. handleActivityUpdates sends an "agent_activity_snapshot" event to a handler
 * when the snapshot changes. pruneActivityState closes sessions idle over 4 hours and forgets them
 * after 24. emitPeriodicActivitySnapshot repeats the snapshot every 60 seconds while anything is
 * active. Snapshot keys have the form "active|waiting|foreground|modes", and "log_file" is always
 * among the modes. Recorder plays the handler, either keeping each event or refusing with "buffer
 * full".
 */
#include "collector/activity.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace varnel::collector {
namespace {

using capture::RolloutActivityUpdate;
using ::testing::ElementsAre;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// A fixed reference time, so event times and deterministic ids are reproducible.
const Time kT0 = Time::FromCivil(2026, 5, 1, 12, 0, 0);

RolloutActivityUpdate Started(std::string session, std::string turn, Time t,
                              std::vector<std::string> modes = {}) {
  return {.SessionID = std::move(session), .Timestamp = t, .TurnID = std::move(turn), .Started = true,
          .SourceModes = std::move(modes)};
}

RolloutActivityUpdate Finished(std::string session, std::string turn, Time t) {
  return {.SessionID = std::move(session), .Timestamp = t, .TurnID = std::move(turn), .Finished = true};
}

// Passed through std::ref so the events land in the test's own Recorder rather than in a copy.
struct Recorder {
  std::vector<event::Event> events;
  bool refuse = false;
  Error operator()(const event::Event& e) {
    if (refuse) return Error::New("buffer full");
    events.push_back(e);
    return Error();
  }
  std::vector<int64_t> ActiveCounts() const {
    std::vector<int64_t> out;
    // Collects active_sessions from each recorded payload in order, which shows the sequence of
    // snapshots sent.
    for (const auto& e : events) out.push_back(e.Payload["active_sessions"].get<int64_t>());
    return out;
  }
};

TEST(ActivityTest, StartRepeatAndFinishOfOneTurn) {
  activityState activity;
  Recorder rec;
  // The repeated start of turn "a" changes nothing, so three updates give two events: one at the
  // start and one at the finish.
  auto res = handleActivityUpdates(activity,
                                   {Started("s1", "a", kT0, {"cli"}), Started("s1", "a", kT0.Add(seconds(1))),
                                    Finished("s1", "a", kT0.Add(seconds(2)))},
                                   std::ref(rec));
  ASSERT_TRUE(res.error.ok());
  ASSERT_EQ(res.events.size(), 2u);
  EXPECT_EQ(rec.events.size(), 2u);

  const event::Event& start = res.events[0];
  EXPECT_EQ(start.Type, "agent_activity_snapshot");
  EXPECT_EQ(start.OccurredAt, kT0);
  EXPECT_TRUE(start.SessionID.empty());
  // Modes come out sorted, with "log_file" added to those the session reported.
  EXPECT_EQ(start.Payload, Json::parse(R"({"active_sessions":1,"waiting_turns":1,"foreground_active":false,
                                           "source_modes":["cli","log_file"]})"));
  // The id depends on the type, the time and the key "1|1|false|cli,log_file", so replaying the
  // same snapshot yields the same id.
  EXPECT_EQ(start.ID, event::NewDeterministicID("agent_activity_snapshot", kT0,
                                                event::JoinIdentity({"activity_snapshot", "1|1|false|cli,log_file"})));
  EXPECT_EQ(rec.ActiveCounts(), (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(res.events[1].OccurredAt, kT0.Add(seconds(2)));

  // A finished session's modes still count in the key until the session is forgotten.
  EXPECT_EQ(activity.last_snapshot_key, "0|0|false|cli,log_file");
  EXPECT_EQ(activity.last_snapshot_at, kT0.Add(seconds(2)));
  const activitySession& s = activity.sessions.at("s1");
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.active_turn_id, "");
  EXPECT_EQ(s.last_seen_at, kT0.Add(seconds(2)));
}

TEST(ActivityTest, ApplyReportsOnlyChangesOfActivity) {
  activityState activity;
  // The result is true only when the session's active flag or active turn changes.
  EXPECT_TRUE(applyActivityUpdate(activity, Started("s", "a", kT0)));
  EXPECT_FALSE(applyActivityUpdate(activity, Started("s", "a", kT0)));
  // Another turn of the same session is a change of the tracker...
  EXPECT_TRUE(applyActivityUpdate(activity, Started("s", "b", kT0)));
  EXPECT_EQ(activity.sessions["s"].active_turn_id, "b");
  // ...modes and times alone are not, and an older update never moves the
  // last-seen time back.
  RolloutActivityUpdate modes_only{.SessionID = "s", .Timestamp = kT0.Add(-hours(1)), .SourceModes = {"auto", ""}};
  EXPECT_FALSE(applyActivityUpdate(activity, modes_only));
  EXPECT_EQ(activity.sessions["s"].last_seen_at, kT0);
  EXPECT_THAT(activity.sessions["s"].source_modes, ElementsAre("auto"));
  EXPECT_TRUE(activity.sessions["s"].active);
  // Finishing needs no turn id; a second finish is no change.
  EXPECT_TRUE(applyActivityUpdate(activity, Finished("s", "", kT0)));
  EXPECT_FALSE(applyActivityUpdate(activity, Finished("s", "", kT0)));
}

TEST(ActivityTest, SecondTurnWithUnchangedKeyEmitsNothing) {
  activityState activity;
  Recorder rec;
  // Turn "b" replaces "a", but the key stays "1|1|false|log_file", so only one event is sent.
  auto res = handleActivityUpdates(activity, {Started("s", "a", kT0), Started("s", "b", kT0.Add(seconds(5)))},
                                   std::ref(rec));
  ASSERT_TRUE(res.error.ok());
  EXPECT_EQ(res.events.size(), 1u);
}

TEST(ActivityTest, SnapshotCountsSessionsAndMergesAllModes) {
  activityState activity;
  Recorder rec;
  auto res = handleActivityUpdates(
      activity,
      {Started("s1", "a", kT0, {"auto", "cli"}), Started("s2", "b", kT0.Add(seconds(1)), {"cli"}),
       // Skipped: no session or no time.
       Started("", "c", kT0.Add(seconds(2))), Started("s3", "d", Time())},
      std::ref(rec));
  ASSERT_TRUE(res.error.ok());
  ASSERT_EQ(res.events.size(), 2u);
  EXPECT_EQ(res.events[1].Payload, Json::parse(R"({"active_sessions":2,"waiting_turns":2,"foreground_active":false,
                                                   "source_modes":["auto","cli","log_file"]})"));
  EXPECT_EQ(activity.sessions.size(), 2u);
  EXPECT_EQ(activitySnapshotKey(activitySnapshotPayload({})), "0|0|false|log_file");
}

TEST(ActivityTest, ReplayedUpdatesAgeSessionsByTheLogsTime) {
  activityState activity;
  Recorder rec;
  // Written days ago: s1 never finished; s2 starts 5 hours later in the same
  // log, which closes s1 at that time, not at the clock's.
  const Time old = kT0.Add(-hours(72));
  // Pruning uses the update's timestamp: at old+5h, s1 has been idle over 4 hours and is closed.
  // This still yields a second event even though both snapshots report one active session.
  auto res = handleActivityUpdates(activity, {Started("s1", "a", old), Started("s2", "b", old.Add(hours(5)))},
                                   std::ref(rec));
  ASSERT_TRUE(res.error.ok());
  ASSERT_EQ(res.events.size(), 2u);
  EXPECT_EQ(res.events[1].OccurredAt, old.Add(hours(5)));
  EXPECT_EQ(rec.ActiveCounts(), (std::vector<int64_t>{1, 1}));
  EXPECT_FALSE(activity.sessions.at("s1").active);
  EXPECT_TRUE(activity.sessions.at("s2").active);
}

TEST(ActivityTest, RefusedSnapshotWhileTailingReturnsWhatWasHandedOn) {
  activityState activity;
  Recorder rec;
  auto res = handleActivityUpdates(activity, {Started("s", "a", kT0)}, std::ref(rec));
  ASSERT_EQ(res.events.size(), 1u);
  rec.refuse = true;
  // When the handler refuses, the event is not returned and the error is passed up.
  res = handleActivityUpdates(activity, {Finished("s", "a", kT0.Add(seconds(1)))}, std::ref(rec));
  EXPECT_EQ(res.error.message(), "buffer full");
  EXPECT_TRUE(res.events.empty());
  // The last reported snapshot is still the one the handler accepted.
  EXPECT_EQ(activity.last_snapshot_key, "1|1|false|log_file");
}

TEST(ActivityTest, PruneClosesAfterFourHoursAndForgetsAfterADay) {
  struct Case {
    const char* name;
    bool active;
    Duration idle;
    bool changed;
    bool kept;
    bool still_active;
  } cases[] = {
      {"active at exactly 4h", true, hours(4), false, true, true},
      {"active past 4h", true, hours(4) + seconds(1), true, true, false},
      {"inactive at exactly 24h", false, hours(24), false, true, false},
      {"inactive past 24h", false, hours(24) + seconds(1), true, false, false},
      {"active past 24h", true, hours(25), true, false, false},
  };
  for (const Case& c : cases) {
    activityState activity;
    activity.sessions["s"] = {.last_seen_at = kT0, .active = c.active, .active_turn_id = c.active ? "t" : "",
                              .source_modes = {"cli"}};
    EXPECT_EQ(pruneActivityState(activity, kT0.Add(c.idle)), c.changed) << c.name;
    ASSERT_EQ(activity.sessions.contains("s"), c.kept) << c.name;
    if (c.kept) {
      EXPECT_EQ(activity.sessions["s"].active, c.still_active) << c.name;
      // Closing clears the turn id but keeps the session's modes.
      EXPECT_EQ(activity.sessions["s"].active_turn_id.empty(), !c.still_active) << c.name;
      EXPECT_THAT(activity.sessions["s"].source_modes, ElementsAre("cli")) << c.name;
    }
  }
  activityState never_seen;
  // A default session has a zero last-seen time, so it is always past the 24-hour limit and is
  // removed.
  never_seen.sessions["s"] = {};
  EXPECT_TRUE(pruneActivityState(never_seen, kT0));
  EXPECT_TRUE(never_seen.sessions.empty());
}

// A state with one active session last seen at `seen` and a snapshot of it
// reported at `reported`.
State ActiveState(Time seen, Time reported) {
  // The stored key matches the state, so a periodic pass sends only because time has passed, not
  // because the key differs.
  State state;
  state.activity.sessions["s"] = {.last_seen_at = seen, .active = true, .active_turn_id = "t",
                                  .source_modes = {"vscode"}};
  state.activity.last_snapshot_at = reported;
  state.activity.last_snapshot_key = "1|1|false|log_file,vscode";
  return state;
}

TEST(ActivityTest, PeriodicSnapshotEverySixtySecondsWhileActive) {
  Recorder rec;
  State state = ActiveState(kT0, kT0);
  // At 59 seconds since the last report nothing is due; at 60 seconds one snapshot is sent.
  ASSERT_TRUE(emitPeriodicActivitySnapshot(kT0.Add(seconds(59)), state, std::ref(rec)).ok());
  EXPECT_TRUE(rec.events.empty());

  ASSERT_TRUE(emitPeriodicActivitySnapshot(kT0.Add(seconds(60)), state, std::ref(rec)).ok());
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].OccurredAt, kT0.Add(seconds(60)));
  EXPECT_EQ(rec.ActiveCounts(), std::vector<int64_t>{1});
  EXPECT_EQ(state.activity.last_snapshot_at, kT0.Add(seconds(60)));
  // A sent snapshot also advances the state's last event time.
  EXPECT_EQ(state.last_event_at, kT0.Add(seconds(60)));

  // The interval counts from the snapshot just sent.
  ASSERT_TRUE(emitPeriodicActivitySnapshot(kT0.Add(seconds(100)), state, std::ref(rec)).ok());
  EXPECT_EQ(rec.events.size(), 1u);
}

TEST(ActivityTest, PeriodicSnapshotReportsStaleSessionOnce) {
  Recorder rec;
  State at_limit = ActiveState(kT0, kT0.Add(hours(4)));
  // At exactly 4 hours idle, the session is still active and the last report is 0 seconds old, so
  // nothing is sent.
  ASSERT_TRUE(emitPeriodicActivitySnapshot(kT0.Add(hours(4)), at_limit, std::ref(rec)).ok());
  EXPECT_TRUE(rec.events.empty());
  EXPECT_TRUE(at_limit.activity.sessions["s"].active);

  State stale = ActiveState(kT0, kT0.Add(hours(4)));
  const Time now = kT0.Add(hours(4) + seconds(1));
  // One second later, the session closes; the key changes to "0|0|...", and that change is sent
  // even though the 60 seconds have not passed.
  ASSERT_TRUE(emitPeriodicActivitySnapshot(now, stale, std::ref(rec)).ok());
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.ActiveCounts(), std::vector<int64_t>{0});
  EXPECT_FALSE(stale.activity.sessions["s"].active);
  EXPECT_EQ(stale.activity.last_snapshot_key, "0|0|false|log_file,vscode");

  // Later passes have nothing new to say; a day later the session is
  // forgotten and its mode leaves the report.
  ASSERT_TRUE(emitPeriodicActivitySnapshot(now.Add(hours(1)), stale, std::ref(rec)).ok());
  EXPECT_EQ(rec.events.size(), 1u);
  // At 25 hours the session is forgotten and "vscode" leaves the modes, which changes the key
  // again.
  ASSERT_TRUE(emitPeriodicActivitySnapshot(kT0.Add(hours(25)), stale, std::ref(rec)).ok());
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[1].Payload["source_modes"], Json::parse(R"(["log_file"])"));
  EXPECT_TRUE(stale.activity.sessions.empty());
}

TEST(ActivityTest, NothingActiveMeansNoPeriodicSnapshot) {
  Recorder rec;
  State state;
  state.activity.sessions["s"] = {.last_seen_at = kT0, .active = false};
  state.activity.last_snapshot_at = kT0.Add(-hours(10));
  state.activity.last_snapshot_key = "0|0|false|log_file";
  // Without an active session no periodic snapshot is sent, however old the last report is.
  ASSERT_TRUE(emitPeriodicActivitySnapshot(kT0.Add(hours(2)), state, std::ref(rec)).ok());
  EXPECT_TRUE(rec.events.empty());
  EXPECT_FALSE(state.last_event_at.has_value());

  // A fresh tracker reports nothing either.
  State fresh;
  ASSERT_TRUE(emitPeriodicActivitySnapshot(kT0, fresh, std::ref(rec)).ok());
  EXPECT_TRUE(rec.events.empty());
}

TEST(ActivityTest, RefusedPeriodicSnapshotLeavesTheTrackerAndComesBack) {
  Recorder rec;
  rec.refuse = true;
  State state = ActiveState(kT0, kT0);
  const activityState before = state.activity;
  const Time now = kT0.Add(hours(5));
  // The refused pass would have pruned the session at 5 hours. Instead, the whole tracker is left
  // as before and the error names the snapshot id.
  Error err = emitPeriodicActivitySnapshot(now, state, std::ref(rec));
  ASSERT_FALSE(err.ok());
  const std::string id =
      event::NewDeterministicID("agent_activity_snapshot", now,
                                event::JoinIdentity({"activity_snapshot", "0|0|false|log_file,vscode"}));
  EXPECT_EQ(err.message(), "handle activity snapshot " + id + ": buffer full");
  EXPECT_EQ(state.activity, before);

  rec.refuse = false;
  // Because nothing was kept, the next pass prunes again and sends the zero-session snapshot.
  ASSERT_TRUE(emitPeriodicActivitySnapshot(now.Add(seconds(2)), state, std::ref(rec)).ok());
  EXPECT_EQ(rec.ActiveCounts(), std::vector<int64_t>{0});
}

TEST(ActivityTest, MergeStringSets) {
  const std::vector<std::string> a = {"b", "", "a"};
  const std::vector<std::string> b = {"c", "a", "B"};
  // The merge sorts in byte order ("B" before "a"), drops duplicates and empty strings, and leaves
  // its inputs unchanged.
  EXPECT_THAT(mergeStringSets(a, b), ElementsAre("B", "a", "b", "c"));
  EXPECT_THAT(a, ElementsAre("b", "", "a"));
  EXPECT_TRUE(mergeStringSets({}, {""}).empty());
}

TEST(ActivityTest, CloneIsDeepAndInUTC) {
  activityState a;
  a.sessions["s"] = {.last_seen_at = kT0.WithOffset(7200), .source_modes = {"cli"}};
  a.last_snapshot_at = kT0.WithOffset(-3600);
  // The clone shares no mode vectors with the original, and its times are converted to UTC offset
  // 0 while naming the same instant.
  activityState copy = cloneActivityState(a);
  copy.sessions["s"].source_modes.push_back("auto");
  EXPECT_THAT(a.sessions["s"].source_modes, ElementsAre("cli"));
  EXPECT_EQ(copy.sessions["s"].last_seen_at.utc_offset_seconds(), 0);
  EXPECT_EQ(copy.last_snapshot_at->utc_offset_seconds(), 0);
  EXPECT_EQ(copy.last_snapshot_at, kT0);
}

}  // namespace
}  // namespace varnel::collector
