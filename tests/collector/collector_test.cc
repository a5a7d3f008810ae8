// The watch task: start-up, passes over a temporary Codex home, history
// tailing, rollout discovery and start/stop.

#include "collector/collector.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "codex_home_fixture.h"
#include "collector/backfill.h"
#include "collector/git.h"

namespace varnel::collector {
namespace {

using namespace testfix;  // NOLINT
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using std::chrono::hours;
using std::chrono::seconds;

// value() falls back to "" when the key is missing, so events without a reason count as unmarked.
bool Marked(const event::Event& e) {
  return e.Payload.is_object() && e.Payload.value(kUploadReasonKey, "") == "backfill";
}

// A state that has completed its backfill, so passes read from the stored
// offsets (none: from each file's first byte).
void WriteSettledState(const CodexHome& home) {
  fs::create_directories(home.state_path.parent_path());
  Append(home.state_path,
         R"({"version":2,"offsets":{},"current_day_backfill":{"prepared":true,"completed":true,"version":3}})");
}

// On start-up the prepared-but-unfinished marker is saved before any pass. The first pass sends
// only today's lines, all marked, and completes the marker. Later passes send unmarked events.
TEST(CollectorTest, FreshStartReportsTodayAsBackfillAndThenCompletes) {
  CodexHome home;
  const Time day = startOfLocalDay(*home.now);
  Append(home.History(), Lines({HistoryLine("", day.Add(-hours(1)), "yesterday"),
                                HistoryLine("", day.Add(seconds(1)), "today")}));
  const fs::path rollout = home.Rollout(day.Add(seconds(1)), "r1");
  Append(rollout, Lines({MetaLine(day.Add(-hours(2)), "sess-1"), UserMessage(day.Add(-hours(2)), "yesterday"),
                         TaskStarted(day.Add(seconds(2)), "t1"), UserMessage(day.Add(seconds(3)), "today")}));

  auto collector = home.Collector();
  collector->StartUpForTest();
  {
    StateFile::Loaded saved = StateFile(home.state_path).Load();
    ASSERT_FALSE(saved.fresh);
    EXPECT_EQ(saved.state.current_day_backfill, (currentDayBackfillState{true, false, 3}));
    EXPECT_TRUE(saved.state.last_scan_at.has_value());
  }

  Recorder rec;
  collector->RunPassForTest(rec.Handler());
  // Rollouts first (the prompt, the snapshot of the started turn, and the
  // periodic snapshot that is due for the still active session), then the
  // history file.
  std::vector<std::string> types;
  for (const auto& e : rec.events) types.push_back(e.Type);
  ASSERT_THAT(types, ElementsAre("prompt_submitted", "agent_activity_snapshot", "agent_activity_snapshot",
                                 "prompt_submitted"));
  EXPECT_EQ(rec.events[0].Payload["text"], "today");
  EXPECT_EQ(rec.events[3].Payload["text"], "today");
  for (const auto& e : rec.events) EXPECT_TRUE(Marked(e)) << e.Type;
  const State& state = collector->StateForTest();
  EXPECT_EQ(state.current_day_backfill, (currentDayBackfillState{true, true, 3}));
  EXPECT_EQ(state.parse_errors, 0);

  Append(rollout, Lines({UserMessage(day.Add(seconds(5)), "later")}));
  collector->RunPassForTest(rec.Handler());
  // Only the appended prompt arrives; today's earlier lines are not sent again.
  ASSERT_EQ(rec.events.size(), 5u);
  EXPECT_EQ(rec.events[4].Payload["text"], "later");
  EXPECT_FALSE(Marked(rec.events[4]));
  // The saved state equals the in-memory state, so the pass persisted its result.
  EXPECT_EQ(StateFile(home.state_path).Load().state, state);
}

// The pass registers the session's working directory as a repository and
// scans it; commits never carry the backfill mark.
TEST(CollectorTest, PassScansTheSessionRepositoryWithoutTheBackfillMark) {
  CodexHome home;
  const fs::path repo = home.dir.path() / "proj";
  fs::create_directories(repo);
  const std::string dir = repo.string();
  // The repository is created with the git CLI; the test is skipped where that fails.
  const std::string setup =
      "cd '" + dir + "' && git init -q && git config user.email dev@example.com && git config user.name Dev && " +
      "echo a > a.txt && git add a.txt && git commit -q -m first";
  if (std::system(setup.c_str()) != 0) GTEST_SKIP() << "git is not usable here";
  const Time day = startOfLocalDay(*home.now);
  Append(home.Rollout(day.Add(seconds(1)), "r1"),
         Lines({MetaLine(day.Add(seconds(1)), "sess-1", dir), UserMessage(day.Add(seconds(2)), "today")}));
  auto collector = home.Collector();
  collector->StartUpForTest();
  Recorder rec;
  collector->RunPassForTest(rec.Handler());
  ASSERT_EQ(collector->StateForTest().git_repos.size(), 1u);
  // The root is compared with the canonical path, because the temporary directory may be reached
  // through a symlink.
  EXPECT_EQ(collector->StateForTest().git_repos.begin()->second.root_path, fs::canonical(repo).string());
  ASSERT_EQ(rec.OfType("git_commit").size(), 1u);
  for (const auto& e : rec.events) EXPECT_EQ(Marked(e), e.Type != "git_commit") << e.Type;
}

// refuse_at is 0, so only the very first handler call fails. The second pass is call 1 or later
// and succeeds.
TEST(CollectorTest, BackfillStaysPendingWhileAPassHasErrors) {
  CodexHome home;
  const Time day = startOfLocalDay(*home.now);
  Append(home.Rollout(day.Add(seconds(1)), "r1"),
         Lines({MetaLine(day.Add(seconds(1)), "sess-1"), UserMessage(day.Add(seconds(2)), "today")}));
  auto collector = home.Collector();
  collector->StartUpForTest();

  Recorder rec;
  rec.refuse_at = 0;
  collector->RunPassForTest(rec.Handler());
  EXPECT_EQ(collector->StateForTest().parse_errors, 1);
  EXPECT_THAT(collector->StateForTest().last_error, HasSubstr("buffer is full"));
  EXPECT_TRUE(currentDayBackfillPending(collector->StateForTest()));

  // The retry reads the rollout again from the backfill offset and sends the prompt still marked,
  // then clears the error count and last_error.
  collector->RunPassForTest(rec.Handler());
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_TRUE(Marked(rec.events[0]));
  EXPECT_EQ(collector->StateForTest().parse_errors, 0);
  EXPECT_EQ(collector->StateForTest().last_error, "");
  EXPECT_FALSE(currentDayBackfillPending(collector->StateForTest()));
}

// sess-1 has a rollout file, so its history prompt is left to the rollout; a prompt 31 days old is
// dropped. Skipped lines still move the offset to the end of the file.
TEST(CollectorTest, HistorySkipsSessionsWithRolloutFilesAndOldPrompts) {
  CodexHome home;
  WriteSettledState(home);
  const Time t = home.now->Add(-hours(1));
  Append(home.Rollout(t, "r1"), Lines({MetaLine(t, "sess-1")}));
  Append(home.History(), Lines({
                             HistoryLine("sess-1", t, "has a rollout file"),
                             HistoryLine("", t, "no session"),
                             HistoryLine("sess-2", t, "other session"),
                             HistoryLine("", home.now->Add(-hours(24 * 31)), "too old"),
                         }));
  auto collector = home.Collector();
  collector->StartUpForTest();
  Recorder rec;
  collector->RunPassForTest(rec.Handler());
  std::vector<std::string> texts;
  for (const auto& e : rec.events) texts.push_back(e.Payload["text"]);
  EXPECT_THAT(texts, ElementsAre("no session", "other session"));
  EXPECT_EQ(collector->StateForTest().offsets[home.History()], int64_t(fs::file_size(home.History())));
  // The settled marker means these history events are not marked as backfill.
  EXPECT_FALSE(Marked(rec.events[0]));
}

TEST(CollectorTest, HistoryRefusalKeepsTheOffsetAndTheRetryRepeatsTheIdentifiers) {
  CodexHome home;
  WriteSettledState(home);
  std::vector<std::string> lines;
  for (int i = 0; i < 5; i++) lines.push_back(HistoryLine("", home.now->Add(seconds(i - 100)), fmt::format("p{}", i)));
  Append(home.History(), Lines(lines));
  auto collector = home.Collector();
  collector->StartUpForTest();

  Recorder rec;
  // Calls 0 and 1 succeed and call 2 is refused, so two events are recorded.
  rec.refuse_at = 2;
  collector->RunPassForTest(rec.Handler());
  ASSERT_EQ(rec.events.size(), 2u);
  const std::vector<std::string> first_ids = rec.IDs();
  const State& state = collector->StateForTest();
  // The history offset is not stored after a refusal, so the next pass reads the file from its
  // start again.
  EXPECT_EQ(state.offsets.count(home.History()), 0u);
  EXPECT_EQ(state.parse_errors, 1);
  EXPECT_THAT(state.last_error, ::testing::StartsWith("handle history event evt_"));
  EXPECT_THAT(state.last_error, HasSubstr(" from " + home.History() + ": buffer is full"));
  EXPECT_EQ(state.files.at(home.History()).last_error, "buffer is full");

  rec.events.clear();
  // Call indexes have moved past 2, so nothing is refused on the retry. The first two events keep
  // the same IDs as before.
  collector->RunPassForTest(rec.Handler());
  ASSERT_EQ(rec.events.size(), 5u);
  EXPECT_EQ(rec.events[0].ID, first_ids[0]);
  EXPECT_EQ(rec.events[1].ID, first_ids[1]);
  // state is a reference to the collector's State, so this reads the value after the retry.
  EXPECT_EQ(state.parse_errors, 0);
}

TEST(CollectorTest, RewoundHistoryIsReadFromItsStartInTheSamePass) {
  CodexHome home;
  fs::create_directories(home.state_path.parent_path());
  // The stored offset of 100000 is larger than the file, and this state has no version key.
  Append(home.state_path, fmt::format(R"({{"offsets":{{{}:100000}},"current_day_backfill":{{"prepared":true,"completed":true,"version":3}}}})",
                                      JsonQuote(home.History())));
  Append(home.History(), Lines({HistoryLine("", home.now->Add(-hours(1)), "rewritten")}));
  auto collector = home.Collector();
  collector->StartUpForTest();
  Recorder rec;
  collector->RunPassForTest(rec.Handler());
  ASSERT_EQ(rec.events.size(), 1u);
  // The too-large offset is treated as a rewound file, read from byte zero in the same pass, and
  // replaced by the real size.
  EXPECT_EQ(collector->StateForTest().offsets[home.History()], int64_t(fs::file_size(home.History())));
}

TEST(CollectorTest, UnfinishedLastHistoryLineIsReadWholeLater) {
  CodexHome home;
  WriteSettledState(home);
  const std::string first = HistoryLine("", home.now->Add(-hours(1)), "first");
  const std::string second = HistoryLine("", home.now->Add(-hours(1)), "second, still being written");
  // The first 30 bytes of the second line are written with no line feed.
  Append(home.History(), first + "\n" + second.substr(0, 30));
  auto collector = home.Collector();
  collector->StartUpForTest();
  Recorder rec;
  collector->RunPassForTest(rec.Handler());
  ASSERT_EQ(rec.events.size(), 1u);
  // The offset stops after the first line's line feed, so the unfinished line is read again later.
  EXPECT_EQ(collector->StateForTest().offsets[home.History()], int64_t(first.size() + 1));

  Append(home.History(), second.substr(30) + "\n");
  collector->RunPassForTest(rec.Handler());
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[1].Payload["text"], "second, still being written");
}

TEST(CollectorTest, NoCodexHomeStillWritesTheStateEveryPass) {
  CodexHome home;
  auto collector = home.Collector();
  collector->StartUpForTest();
  Recorder rec;
  // Counts saves from here on, so the save made at start-up is not included.
  const int64_t saves = collector->stateFile().save_count();
  collector->RunPassForTest(rec.Handler());
  collector->RunPassForTest(rec.Handler());
  EXPECT_THAT(rec.events, IsEmpty());
  // Even with no Codex home, each pass saves the state once.
  EXPECT_EQ(collector->stateFile().save_count(), saves + 2);
  EXPECT_EQ(collector->StateForTest().recent_rollouts, 0);
  EXPECT_EQ(collector->Health().ParseErrors, 0);
  EXPECT_TRUE(collector->Health().LastScanAt.has_value());
}

// An idle pass over files that did not change writes the state once and
// starts no git process.
TEST(CollectorTest, IdlePassWritesOnceAndStartsNoProcess) {
  CodexHome home;
  WriteSettledState(home);
  for (int i = 0; i < 5; i++) {
    const Time t = home.now->Add(-hours(1 + i));
    Append(home.Rollout(t, fmt::format("r{}", i)),
           Lines({MetaLine(t, fmt::format("s{}", i), home.dir.path().string()), UserMessage(t, "hello")}));
  }
  auto collector = home.Collector();
  collector->StartUpForTest();
  Recorder rec;
  collector->RunPassForTest(rec.Handler());
  EXPECT_EQ(rec.events.size(), 5u);

  // After the first pass has read everything, the second pass over unchanged files saves once and
  // starts no git process.
  const int64_t saves = collector->stateFile().save_count();
  const int64_t processes = GitProcessesStarted();
  collector->RunPassForTest(rec.Handler());
  EXPECT_EQ(rec.events.size(), 5u);
  EXPECT_EQ(collector->stateFile().save_count(), saves + 1);
  EXPECT_EQ(GitProcessesStarted(), processes);
}

TEST(CollectorTest, RolloutDiscoveryKeepsOnlyRecentRolloutFiles) {
  CodexHome home;
  const Time now = *home.now;
  const fs::path day = home.codex / "sessions" / "2026" / "01" / "05";
  Append(day / "rollout-a.jsonl", "");
  Append(day / "rollout-b.JSONL", "");
  Append(day / "Rollout-c.jsonl", "");
  Append(day / "rollout-d.jsonl.bak", "");
  Append(day / "rollout-old.jsonl", "");
  SetModTime(day / "rollout-old.jsonl", now.Add(-hours(24 * 31)));
  fs::create_directories(day / "rollout-dir.jsonl");
  Append(home.codex / "archived_sessions" / "rollout-z.jsonl", "");
  Append(home.codex / "elsewhere" / "rollout-y.jsonl", "");
  // Only names starting with lowercase "rollout-" and ending in lowercase ".jsonl" are kept. The
  // kept files must be regular files under sessions or archived_sessions, modified within the
  // recent window. The file dated 31 days back is dropped.
  EXPECT_THAT(rolloutPaths(home.codex, now),
              ElementsAre((day / "rollout-a.jsonl").string(),
                          (home.codex / "archived_sessions" / "rollout-z.jsonl").string()));
}

TEST(CollectorTest, OldActiveRolloutDependsOnTheLocalDay) {
  const fs::path codex = "/home/u/.codex";
  const std::string filed = (codex / "sessions/2025/01/05/rollout-x.jsonl").string();
  struct Case {
    const char* tz;
    Time now;
    std::string path;
    Duration modified_ago;
    bool want;
  };
  const Time jan6_noon = Time::FromCivil(2025, 1, 6, 12, 0, 0);
  const Time jan7_noon = Time::FromCivil(2025, 1, 7, 12, 0, 0);
  // The same instants give different answers in UTC0 and EST5. A 25-hour-old modification gives
  // false, and so do archived paths, paths missing the day folder, and paths with a one-digit
  // month.
  const std::vector<Case> cases = {
      {"UTC0", jan7_noon, filed, hours(1), true},
      {"UTC0", jan6_noon, filed, hours(1), false},
      {"UTC0", jan7_noon, filed, hours(25), false},
      {"EST5", jan6_noon, filed, hours(1), true},
      {"UTC0", jan7_noon, (codex / "archived_sessions/rollout-x.jsonl").string(), hours(1), false},
      {"UTC0", jan7_noon, (codex / "sessions/2025/01/rollout-x.jsonl").string(), hours(1), false},
      {"UTC0", jan7_noon, (codex / "sessions/2025/1/05/rollout-x.jsonl").string(), hours(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.path);
    // tzset is called after each change of TZ so that Local() uses the zone for this case.
    varnel::testing::ScopedEnv tz("TZ", c.tz);
    tzset();
    EXPECT_EQ(isOldActiveRollout(codex, c.path, c.now.Add(-c.modified_ago), c.now.Local()), c.want);
  }
  // Each case's ScopedEnv has restored TZ by now; this tzset makes the C library reload that
  // restored zone.
  tzset();
}

TEST(CollectorTest, StartAndStop) {
  CodexHome home;
  *home.now = Time::Now();
  // The line is stamped one second after now, so it belongs to today and the first pass sends it
  // as backfill.
  Append(home.History(), Lines({HistoryLine("", home.now->Add(seconds(1)), "hello")}));
  auto collector = home.Collector();
  std::mutex mu;
  std::vector<event::Event> events;
  // The handler runs on the collector's thread, so the shared vector is guarded by mu.
  collector->Start([&](const event::Event& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
    return Error();
  });
  // Wait (bounded) for the first pass to hand the event on; this is not a
  // timing check.
  for (int i = 0; i < 1000; i++) {
    {
      std::lock_guard lock(mu);
      if (!events.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  collector->Stop();  // during the wait between passes
  collector->Stop();  // a second Stop is harmless
  std::lock_guard lock(mu);
  // Exactly one event arrives: after Stop no further pass sends the line again.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(Marked(events[0]));

  CodexHome other;
  other.Collector()->Stop();  // without Start
}

}  // namespace
}  // namespace varnel::collector
