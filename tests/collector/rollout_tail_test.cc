// Tailing one rollout file (tailOneRollout and its prefix scans).

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/activity.h"
#include "capture/line_reader.h"
#include "codex_home_fixture.h"

namespace varnel::collector {
namespace {

using namespace testfix;  // NOLINT
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using std::chrono::seconds;

// Members initialize in declaration order: the CodexHome fixture first, then t0, ten minutes
// before its clock in whole seconds. The rollout path is created from t0, followed by a collector
// over the home, an empty state and a recorder.
class RolloutTailTest : public ::testing::Test {
 protected:
  CodexHome home;
  Time t0 = home.now->Add(-std::chrono::minutes(10)).Truncate(seconds(1));
  fs::path path = home.Rollout(t0, "r1");
  std::string p = path.string();
  std::unique_ptr<LogFileCollector> collector = home.Collector();
  State state = newState();
  Recorder rec;

  Time At(int s) const { return t0.Add(seconds(s)); }
  // One tailing pass over the fixture's rollout, with events delivered to the recorder.
  Error Tail() { return collector->tailOneRollout(p, state, rec.Handler()); }
  int64_t Size() const { return int64_t(fs::file_size(path)); }
};

TEST_F(RolloutTailTest, NewFileIsReadWholeAndAnUnchangedFileGivesNothing) {
  // The metadata line gives no event of its own; the prompt and the completion give one each.
  Append(path, Lines({MetaLine(At(0), "sess-1"), UserMessage(At(1), "fix the build"), TaskComplete(At(2), "t1")}));
  ASSERT_TRUE(Tail().ok());
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[0].Type, "prompt_submitted");
  EXPECT_EQ(rec.events[1].Type, "turn_completed");
  EXPECT_EQ(state.offsets[p], Size());
  const fileState& f = state.files[p];
  EXPECT_EQ(f.kind, "rollout");
  EXPECT_EQ(f.session_id, "sess-1");
  // Both the event offset and the activity offset reach the end of the file, and the CLI version
  // recorded is the one MetaLine writes.
  EXPECT_EQ(f.activity_scanned_offset, Size());
  EXPECT_EQ(f.activity_parser_version, 2);
  EXPECT_EQ(f.size, Size());
  EXPECT_EQ(f.last_event_at, At(2));
  EXPECT_EQ(state.last_event_at, At(2));
  EXPECT_THAT(state.rollout_sessions, ElementsAre("sess-1"));
  EXPECT_EQ(state.codex_cli_version, "0.98.0");

  // A second pass over unchanged bytes hands on nothing and leaves the offset at the end.
  ASSERT_TRUE(Tail().ok());
  EXPECT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(state.offsets[p], Size());
}

TEST_F(RolloutTailTest, RefusedEventLeavesOffsetsAndActivityAndIsRetriedWithTheSameIdentifier) {
  Append(path, Lines({MetaLine(At(0), "sess-1"), TaskStarted(At(1), "t1"), UserMessage(At(2), "one"),
                      UserMessage(At(3), "two"), TaskComplete(At(4), "t1")}));
  const activityState activity_before = state.activity;
  // Refuses the second handled event. The first is kept, and the error names the event identifier
  // and the path.
  rec.refuse_at = 1;
  Error err = Tail();
  ASSERT_FALSE(err.ok());
  ASSERT_EQ(rec.events.size(), 1u);
  const std::string first_id = rec.events[0].ID;
  EXPECT_THAT(err.message(), ::testing::StartsWith("handle rollout event evt_"));
  EXPECT_THAT(err.message(), HasSubstr(" from " + p + ": buffer is full"));
  EXPECT_EQ(state.files[p].last_error, err.message());
  // Neither offset nor the activity state moves after a refusal, so the next pass reads the file
  // again from its start.
  EXPECT_EQ(state.offsets.count(p), 0u);
  EXPECT_EQ(state.files[p].activity_scanned_offset, 0);
  EXPECT_EQ(state.activity, activity_before);
  EXPECT_THAT(state.rollout_sessions, ElementsAre("sess-1"));  // metadata counts even on failure

  rec.events.clear();
  ASSERT_TRUE(Tail().ok());
  ASSERT_EQ(rec.OfType("prompt_submitted").size(), 2u);
  // Identifiers are deterministic, so the prompt delivered before the failure has the same
  // identifier when it is handed on again.
  EXPECT_EQ(rec.events[0].ID, first_id);
  EXPECT_EQ(state.files[p].last_error, "");
  EXPECT_EQ(state.offsets[p], Size());
  // The turn started and finished: one snapshot each, handed on after the
  // events of the same bytes.
  EXPECT_EQ(rec.OfType("agent_activity_snapshot").size(), 2u);
  EXPECT_EQ(state.activity.last_snapshot_key, "0|0|false|cli,default,log_file");
}

TEST_F(RolloutTailTest, LaggingActivityOffsetReplaysThePrefixWithoutSnapshots) {
  const std::string head = Lines({MetaLine(At(0), "sess-1"), TaskStarted(At(1), "t1")});
  Append(path, head + Lines({TaskComplete(At(5), "t1")}));
  // The stored offset covers the metadata and the task start, but no activity offset exists, so
  // the pass replays that prefix to rebuild activity without emitting snapshots for it.
  state.offsets[p] = int64_t(head.size());  // an older state: no activity offset
  ASSERT_TRUE(Tail().ok());
  // Only the finish is new; it changes the replayed active session, so one
  // snapshot with the lower count is handed on.
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[0].Type, "turn_completed");
  EXPECT_EQ(rec.events[1].Type, "agent_activity_snapshot");
  EXPECT_EQ(rec.events[1].Payload["active_sessions"], 0);
  EXPECT_EQ(state.files[p].activity_scanned_offset, Size());
}

TEST_F(RolloutTailTest, TruncatedFileIsReadAgainFromItsStart) {
  Append(path, Lines({MetaLine(At(0), "sess-1"), UserMessage(At(1), "again")}));
  // An offset past the end of the file means the file shrank; both offsets are discarded and the
  // whole file is read.
  state.offsets[p] = Size() + 100;
  state.files[p].activity_scanned_offset = Size() + 100;
  state.files[p].activity_parser_version = 2;
  ASSERT_TRUE(Tail().ok());
  EXPECT_EQ(rec.OfType("prompt_submitted").size(), 1u);
  EXPECT_EQ(state.offsets[p], Size());
}

// A final line without a line feed that does not decode yet is still being
// written: it is neither handed on nor passed, and is read whole later.
TEST_F(RolloutTailTest, UnfinishedLastLineIsReadWholeInALaterPass) {
  const std::string done = Lines({MetaLine(At(0), "sess-1"), UserMessage(At(1), "one")});
  const std::string last = UserMessage(At(2), "two, a long prompt");
  // The first 40 bytes of the last line are not yet valid JSON, so both offsets stop before it.
  Append(path, done + last.substr(0, 40));
  ASSERT_TRUE(Tail().ok());
  EXPECT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(state.offsets[p], int64_t(done.size()));
  EXPECT_EQ(state.files[p].activity_scanned_offset, int64_t(done.size()));

  Append(path, last.substr(40));  // complete JSON, still no line feed: consumed
  ASSERT_TRUE(Tail().ok());
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[1].Payload["text"], "two, a long prompt");
  EXPECT_EQ(state.offsets[p], Size());

  // A line feed alone after a consumed line produces no event.
  Append(path, "\n");
  ASSERT_TRUE(Tail().ok());
  EXPECT_EQ(rec.events.size(), 2u);
}

TEST_F(RolloutTailTest, MetadataScanStopsAtOneMebibyteButTheContextReachesTheOffset) {
  // A 1 MiB tool output pushes the metadata line past the metadata scan's limit. The context scan,
  // reading up to the given offset, still reaches it.
  Append(path, Lines({ToolOutput(At(0), 1 << 20), MetaLine(At(1), "late-session", "/w/late"),
                      UserMessage(At(2), "hi")}));
  EXPECT_EQ(collector->rolloutMetadata(p).SessionID, "");
  auto ctx = collector->rolloutContext(p, Size());
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx->SessionID, "late-session");
  EXPECT_EQ(ctx->CWD, "/w/late");

  ASSERT_TRUE(Tail().ok());
  EXPECT_EQ(state.files[p].session_id, "");  // step 3 saw no metadata
  ASSERT_EQ(rec.events.size(), 1u);
  // The event still takes its session from the context, and that session is recorded.
  EXPECT_EQ(rec.events[0].SessionID, "late-session");
  EXPECT_THAT(state.rollout_sessions, ElementsAre("late-session"));
}

// The context scan skips lines that cannot shape a context; the result must
// equal a scan of every line, including lines whose type is escaped.
TEST_F(RolloutTailTest, ContextScanMatchesAFullScan) {
  const std::string content = Lines({
      MetaLine(At(0), "sess-1", "/w/first"),
      ToolOutput(At(1), 5000),
      fmt::format(R"({{"timestamp":"{}","type":"turn_context","payload":{{"turn_id":"t1","cwd":"/w/second"}}}})",
                  Stamp(At(2))),
      fmt::format(R"({{"timestamp":"{}","type":"turn\u005fcontext","payload":{{"turn_id":"t2","cwd":"/w/third"}}}})",
                  Stamp(At(3))),
      UserMessage(At(4), "session_meta turn_context in a prompt"),
  });
  // The reference result comes from ScanRolloutContext over every line. The last turn_context,
  // written with an escaped underscore, supplies the working directory, and a prompt naming the
  // record types changes nothing.
  Append(path, content);
  capture::StringSource all(content);
  auto full = capture::ScanRolloutContext(&all);
  auto ctx = collector->rolloutContext(p, int64_t(content.size()));
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(*ctx, full.value);
  EXPECT_EQ(ctx->CWD, "/w/third");
  EXPECT_EQ(ctx->SessionID, "sess-1");

  // A limit of 0 reads nothing and yields an empty context.
  auto none = collector->rolloutContext(p, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, capture::RolloutContext{});
}

}  // namespace
}  // namespace varnel::collector
