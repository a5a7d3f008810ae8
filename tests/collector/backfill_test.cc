/*
 * Tests the current-day backfill helpers: the local-midnight cutoff, finding the first JSONL line
 * at or after that cutoff in history and rollout files, the handler wrapper that marks events as
 * backfill, and the start-up decision that resets stored offsets. Each offset case runs twice,
 * once over an in-memory source and once over a real file through the path-taking wrappers, and
 * both must give the same offset. The start-up tests build a Codex home with the fixture and
 * inspect the State that the collector changes in place.
 */
#include "collector/backfill.h"

#include <ctime>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "codex_home_fixture.h"

namespace varnel::collector {
namespace {

using namespace testfix;  // NOLINT
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Sets the local zone for the test's lifetime.
class ScopedZone {
 public:
  // tzset runs after env_ has set TZ because the C library rereads the zone only when tzset is
  // called.
  explicit ScopedZone(const char* tz) : env_("TZ", tz) { tzset(); }
  ~ScopedZone() { tzset(); }

 private:
  varnel::testing::ScopedEnv env_;
};

TEST(BackfillTest, DayStartFollowsTheLocalZone) {
  // 03:00 UTC on 6 January is 22:00 on 5 January in EST5, so the local day began at 5 January
  // 00:00 local, which is 05:00 UTC.
  ScopedZone zone("EST5");  // five hours behind UTC, no daylight saving
  EXPECT_EQ(startOfLocalDay(Time::FromCivil(2025, 1, 6, 3, 0, 0)), Time::FromCivil(2025, 1, 5, 5, 0, 0));
}

// The cutoff is midnight, and the lines sit one minute or one second on either side of it, so an
// off-by-one comparison would move the offset.
TEST(BackfillTest, FirstLineAtOrAfterCutoff) {
  const Time day = Time::FromCivil(2026, 1, 5, 0, 0, 0);
  const std::string old_h = HistoryLine("s", day.Add(-minutes(1)), "old");
  const std::string new_h = HistoryLine("s", day, "new");
  const std::string old_r = UserMessage(day.Add(-seconds(1)), "old");
  const std::string new_r = UserMessage(day.Add(seconds(1)), "new");
  struct Case {
    const char* name;
    bool history;
    std::string content;
    // The byte offset where reading should start: the first qualifying line's start, or the
    // content size when no line qualifies.
    int64_t offset;
    bool found;
  };
  // In the third case the "ts":0 line and the line with no "ts" are both passed over; {"text":"b"}
  // is 12 bytes plus its line feed, hence the extra 13. "\n\nnot json\n" adds up to 1+1+8+1 = 11.
  // {"type":"session_meta"} is 23 bytes plus a line feed, giving 24. With CRLF, the carriage
  // return counts with the line it ends.
  const std::vector<Case> cases = {
      {"yesterday 23:59 then today 00:00", true, old_h + "\n" + new_h + "\n", int64_t(old_h.size() + 1), true},
      {"all older: the size", true, old_h + "\n" + old_h + "\n", int64_t(2 * old_h.size() + 2), false},
      {"ts 0 and missing ts passed over", true,
       std::string(R"({"session_id":"s","ts":0,"text":"a"})") + "\n" + R"({"text":"b"})" + "\n" + new_h + "\n",
       int64_t(std::string(R"({"session_id":"s","ts":0,"text":"a"})").size() + 1 + 13), true},
      {"crlf lines", true, old_h + "\r\n" + new_h + "\r\n", int64_t(old_h.size() + 2), true},
      {"empty lines and garbage", true, "\n\nnot json\n" + new_h, 11, true},
      {"rollout last line today without line feed", false, old_r + "\n" + new_r, int64_t(old_r.size() + 1), true},
      {"rollout without timestamp", false, R"({"type":"session_meta"})" "\n", 24, false},
      // The first "timestamp" is old but a later duplicate key decides.
      {"rollout duplicate timestamp key", false,
       R"({"timestamp":"2026-01-04T10:00:00Z","timestamp":"2026-01-05T10:00:00Z"})" "\n", 0, true},
  };
  // Checks the stream search and the file wrapper against the same expected offset.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture::StringSource src(c.content);
    auto r = firstJSONLOffsetAtOrAfter(&src, c.history ? lineTimeReader(historyLineTime) : lineTimeReader(rolloutLineTime),
                                       day);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->offset, c.offset);
    EXPECT_EQ(r->found, c.found);

    varnel::testing::TempDir dir;
    auto path = dir.WriteFile("f.jsonl", c.content);
    // The file wrappers give only the offset; when nothing qualifies, that offset equals the file
    // size.
    auto off = c.history ? historyBackfillOffset(path, day) : rolloutBackfillOffset(path, day);
    ASSERT_TRUE(off.ok());
    EXPECT_EQ(*off, c.offset);
  }
}

// A missing rollout file is reported as kErrNotExist and not as offset zero.
TEST(BackfillTest, MissingFileIsAnError) {
  varnel::testing::TempDir dir;
  auto off = rolloutBackfillOffset(dir.path() / "nope.jsonl", Time::Now());
  ASSERT_FALSE(off.ok());
  EXPECT_TRUE(off.error().Is(kErrNotExist));
}

// The wrapper passes a changed copy downstream. The copy's upload reason is overwritten with
// "backfill", a payload object is created when there is none, and the ID stays the same.
TEST(BackfillTest, HandlerMarksACopyAndKeepsTheIdentifier) {
  Recorder rec;
  EventHandler marked = backfillEventHandler(rec.Handler());
  event::Event e;
  e.ID = "evt_1";
  e.Type = "prompt_submitted";
  e.Payload = Json{{"text", "hi"}, {"_varnel_upload_reason", "other"}};
  ASSERT_TRUE(marked(e).ok());
  event::Event bare;
  bare.ID = "evt_2";
  bare.Type = "turn_completed";  // no payload at all
  ASSERT_TRUE(marked(bare).ok());

  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[0].ID, "evt_1");
  EXPECT_EQ(rec.events[0].Payload, (Json{{"text", "hi"}, {"_varnel_upload_reason", "backfill"}}));
  EXPECT_EQ(rec.events[1].Payload, (Json{{"_varnel_upload_reason", "backfill"}}));
  EXPECT_EQ(e.Payload["_varnel_upload_reason"], "other");  // the caller's event is untouched

  // Two calls have been made (indexes 0 and 1), so the third call has index 2 and is refused; the
  // wrapper passes the downstream error back unchanged.
  rec.refuse_at = 2;
  EXPECT_EQ(marked(e).message(), "buffer is full");
}

// Start-up decisions on the marker, over a Codex home with yesterday's and
// today's lines.
TEST(BackfillTest, PrepareResetsOffsetsUnlessACurrentMarkerSaysOtherwise) {
  CodexHome home;
  const Time day = startOfLocalDay(*home.now);
  const std::string old_h = HistoryLine("", day.Add(-hours(2)), "yesterday");
  Append(home.History(), Lines({old_h, HistoryLine("", day.Add(seconds(1)), "today")}));
  const fs::path rollout = home.Rollout(day.Add(seconds(1)), "r1");
  const std::string meta = MetaLine(day.Add(-hours(3)), "sess-1");
  const std::string old_r = UserMessage(day.Add(-hours(3)), "yesterday");
  Append(rollout, Lines({meta, old_r, UserMessage(day.Add(seconds(2)), "today")}));
  // The history line for today starts just after yesterday's line and its line feed; the rollout
  // line for today starts after the meta line and yesterday's prompt, each with its own line feed.
  const int64_t history_today = int64_t(old_h.size() + 1);
  const int64_t rollout_today = int64_t(meta.size() + old_r.size() + 2);

  struct Case {
    const char* name;
    std::optional<currentDayBackfillState> marker;
    bool prepared;
    bool reset;
  };
  // Fields are {prepared, completed, version}. Any marker from version 2 causes a reset. At
  // version 3, a prepared but unfinished marker keeps its offsets but still reports work to do. A
  // completed marker needs nothing. A marker with neither flag set is reset.
  const std::vector<Case> cases = {
      {"no marker", std::nullopt, true, true},
      {"completed at version 2", currentDayBackfillState{true, true, 2}, true, true},
      {"prepared at version 2", currentDayBackfillState{true, false, 2}, true, true},
      {"under way at version 3", currentDayBackfillState{true, false, 3}, true, false},
      {"completed at version 3", currentDayBackfillState{true, true, 3}, false, false},
      {"neither at version 3", currentDayBackfillState{false, false, 3}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto collector = home.Collector();
    State s = newState();
    // Sentinel offsets make it possible to tell a reset apart from a marker that was kept.
    s.offsets[home.History()] = 1;
    s.offsets[rollout.string()] = 2;
    s.current_day_backfill = c.marker;
    auto r = collector->prepareCurrentDayBackfillIfNeeded(*home.now, home.History(), s);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.prepared);
    // A reset also reparses the rollout's meta line: session id, activity scan position, parser
    // version and the CLI version written by MetaLine.
    if (c.reset) {
      EXPECT_EQ(s.offsets[home.History()], history_today);
      EXPECT_EQ(s.offsets[rollout.string()], rollout_today);
      EXPECT_EQ(s.files[rollout.string()].activity_scanned_offset, rollout_today);
      EXPECT_EQ(s.files[rollout.string()].activity_parser_version, 2);
      EXPECT_EQ(s.files[rollout.string()].session_id, "sess-1");
      EXPECT_EQ(s.rollout_sessions.count("sess-1"), 1u);
      EXPECT_EQ(s.recent_rollouts, 1);
      EXPECT_EQ(s.codex_cli_version, "0.98.0");
      EXPECT_EQ(s.current_day_backfill, (currentDayBackfillState{true, false, 3}));
    } else {
      EXPECT_EQ(s.offsets[home.History()], 1);
      EXPECT_EQ(s.offsets[rollout.string()], 2);
      EXPECT_EQ(s.current_day_backfill, c.marker);
    }
  }
}

// A failed reset must leave the old marker in place so that the next start-up tries the reset
// again.
TEST(BackfillTest, FailedResetLeavesTheMarkerForTheNextStartUp) {
  CodexHome home;
  fs::create_directories(home.codex);
  // A history path below a regular file cannot be queried.
  Append(home.codex / "blocker", "x");
  // Stat on a path under a regular file fails with an error other than "does not exist".
  const std::string history = (home.codex / "blocker" / "history.jsonl").string();
  auto collector = home.Collector();
  State s = newState();
  s.current_day_backfill = currentDayBackfillState{true, true, 2};
  auto r = collector->prepareCurrentDayBackfillIfNeeded(*home.now, history, s);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("stat history " + history + ": "));
  EXPECT_EQ(s.current_day_backfill, (currentDayBackfillState{true, true, 2}));
}

}  // namespace
}  // namespace varnel::collector
