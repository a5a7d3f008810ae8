/*
 * Tests the collector state store through its public functions: loading a state file falls back to
 * a fresh state with one log line naming why, encoding writes a fixed field order, omits some
 * defaults, writes times in UTC and round-trips, saving writes a private file with nothing else
 * left in its directory, and repeated save failures are logged once per kind of failure with one
 * recovery line. The record helpers that update a State in memory are checked for their reset,
 * ordering and error-keeping rules. Log lines are caught through a Logger whose callback fills a
 * vector.
 */
#include "collector/state.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace varnel::collector {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Collects every logged line with its "varnel <date> <time> " prefix and trailing line feed cut
// off, so tests can compare message text alone.
struct LogLines {
  std::vector<std::string> lines;
  Logger logger{[this](std::string_view line) {
    // Drop the "varnel <date> <time> " prefix and the line feed.
    std::string text(line.substr(0, line.size() - 1));
    // Searching from index 7 skips "varnel " and finds the space after the date; the next space
    // ends the time, and the text after it is kept, so "varnel D T msg" becomes "msg".
    lines.push_back(text.substr(text.find(' ', text.find(' ', 7) + 1) + 1));
  }};
};

// Each case writes a file (or none), loads it, and checks the fresh flag, the resulting state and
// the single expected log line.
TEST(StateFileTest, LoadFallsBackToAFreshStateWithTheRightMessage) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool fresh;
    std::string log;  // expected log line prefix; "" for none
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, true, ""},
      {"empty object", "{}", false, ""},
      {"version 1", R"({"version":1,"offsets":{"/h":5}})", true,
       "collector state load ignored unsupported version: got=1 want=2"},
      {"cut off", R"({"version":2,"offsets":{"/h":5)", true, "collector state load invalid: "},
      {"wrong member type", R"({"version":2,"offsets":{"/h":"5"}})", true, "collector state load invalid: "},
      {"bad time", R"({"version":2,"offsets":{},"last_scan_at":"yesterday"})", true,
       "collector state load invalid: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    varnel::testing::TempDir dir;
    fs::path path = dir.path() / "collector-state.json";
    if (c.content) dir.WriteFile("collector-state.json", *c.content);
    LogLines log;
    StateFile file(path);
    file.SetLogger(&log.logger);
    StateFile::Loaded loaded = file.Load();
    EXPECT_EQ(loaded.fresh, c.fresh);
    // Every case expects newState(), including the non-fresh "{}" case, so an empty object must
    // decode to the same defaults as a new state.
    EXPECT_EQ(loaded.state, newState());
    EXPECT_EQ(loaded.state.version, 2);
    if (c.log.empty()) {
      EXPECT_THAT(log.lines, IsEmpty());
    } else {
      // ASSERT here ends the whole test at the first case with the wrong line count, not just that
      // case.
      ASSERT_EQ(log.lines.size(), 1u);
      EXPECT_THAT(log.lines[0], ::testing::StartsWith(c.log));
    }
  }
}

TEST(StateFileTest, UnreadableFileIsLoggedAsLoadFailure) {
  varnel::testing::TempDir dir;
  // With a directory at the state path the read itself fails, which must be logged as "load
  // failed" rather than "invalid".
  fs::create_directories(dir.path() / "collector-state.json");  // a directory cannot be read as a file
  LogLines log;
  StateFile file(dir.path() / "collector-state.json");
  file.SetLogger(&log.logger);
  EXPECT_TRUE(file.Load().fresh);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_THAT(log.lines[0], ::testing::StartsWith("collector state load failed: "));
}

// Builds a state with every encoded field set, shared by the encoding and save tests; the time
// carries a +02:00 offset so the encoder's UTC conversion is visible.
State FullState() {
  const Time t = Time::FromCivil(2026, 1, 5, 16, 56, 14, 982000000, 2 * 3600);  // +02:00
  State s = newState();
  // Inserted out of order; the encoding must list "/c/a.jsonl" first.
  s.offsets = {{"/c/history.jsonl", 120}, {"/c/a.jsonl", 7}};
  fileState f;
  f.kind = "rollout";
  f.size = 99;
  f.mod_time = t;
  f.last_scanned_at = t;
  f.session_id = "s1";
  f.activity_scanned_offset = 7;
  f.activity_parser_version = 2;
  s.files["/c/a.jsonl"] = f;
  // The history entry leaves size and mod_time unset; the encoding still writes size 0 and the
  // zero time for them, while its empty session_id is left out.
  fileState h;
  h.kind = "history";
  h.last_scanned_at = t;
  h.last_event_at = t;
  h.last_error = "boom";
  s.files["/c/history.jsonl"] = h;
  gitRepoState r;
  r.root_path = "/w/demo";
  r.root_hash = "ab";
  r.repo_ref = "repo_ab";
  r.seen_shas = {"f00", "bar"};
  r.backoff_until = t;
  r.disabled = true;
  r.error_count = 3;
  s.git_repos["ab"] = r;
  // Inserted as s2, s1; the set is encoded as an object of true values sorted by key, s1 first.
  s.rollout_sessions = {"s2", "s1"};
  s.last_scan_at = t;
  s.parse_errors = 1;
  s.last_error = "x";
  s.recent_rollouts = 4;
  s.codex_cli_version = "0.98.0";
  s.codex_cli_source = "rollout_meta";
  s.codex_runtime_at = t;
  // Aggregate order is last_seen_at, active, active_turn_id, source_modes, matching the encoded
  // session object.
  s.activity.sessions["s1"] = activitySession{t, true, "turn1", {"cli", "default"}};
  s.activity.last_snapshot_key = "1|1|false|cli,default,log_file";
  // The false middle member does not appear in the expected JSON, which has only "prepared":true
  // and "version":3.
  s.current_day_backfill = currentDayBackfillState{true, false, 3};
  return s;
}

TEST(StateCodingTest, WritesFieldOrderOmissionsAndUTCTimes) {
  // The +02:00 time from FullState, written two hours earlier in UTC with milliseconds and a Z
  // suffix.
  const std::string t = "2026-01-05T14:56:14.982Z";
  const std::string want =
      R"({"version":2,"offsets":{"/c/a.jsonl":7,"/c/history.jsonl":120},)"
      R"("files":{"/c/a.jsonl":{"kind":"rollout","size":99,"mod_time":")" + t + R"(","last_scanned_at":")" + t +
      R"(","session_id":"s1","activity_scanned_offset":7,"activity_parser_version":2},)"
      R"("/c/history.jsonl":{"kind":"history","size":0,"mod_time":"0001-01-01T00:00:00Z","last_scanned_at":")" +
      t + R"(","last_event_at":")" + t + R"(","last_error":"boom"}},)"
      R"("git_repos":{"ab":{"root_path":"/w/demo","root_hash":"ab","repo_ref":"repo_ab",)"
      R"("seen_shas":{"bar":true,"f00":true},"disabled":true,"backoff_until":")" + t + R"(","error_count":3}},)"
      R"("rollout_sessions":{"s1":true,"s2":true},"last_scan_at":")" + t +
      R"(","parse_errors":1,"last_error":"x","recent_rollouts":4,)"
      R"("codex_cli_version":"0.98.0","codex_cli_source":"rollout_meta","codex_runtime_at":")" + t + R"(",)"
      R"("activity":{"sessions":{"s1":{"last_seen_at":")" + t +
      R"(","active":true,"active_turn_id":"turn1","source_modes":["cli","default"]}},)"
      R"("last_snapshot_key":"1|1|false|cli,default,log_file"},)"
      R"("current_day_backfill":{"prepared":true,"version":3}})";
  EXPECT_EQ(EncodeState(FullState()), want);
  // A new state encodes only version, offsets and activity; every other empty field is omitted.
  EXPECT_EQ(EncodeState(newState()), R"({"version":2,"offsets":{},"activity":{}})");

  // Decoding the full text and encoding again must reproduce it byte for byte.
  auto back = DecodeState(want);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(EncodeState(*back), want);
}

TEST(StateFileTest, SaveWritesPrivateFileAtomicallyAndLoadReadsItBack) {
  varnel::testing::TempDir dir;
  fs::path path = dir.path() / "nested" / ".varnel" / "collector-state.json";
  StateFile file(path);
  // The second save replaces an existing file, which the permission and listing checks then cover.
  file.Save(FullState());
  file.Save(FullState());
  // The file must be 0600 and the created directory 0700, even through the two missing parent
  // levels.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(path.parent_path())) names.push_back(e.path().filename());
  EXPECT_THAT(names, ElementsAre("collector-state.json"));  // no temporary file left behind

  StateFile::Loaded loaded = StateFile(path).Load();
  EXPECT_FALSE(loaded.fresh);
  // Compares encoded forms, so only what the encoding keeps has to survive the round trip.
  EXPECT_EQ(EncodeState(loaded.state), EncodeState(FullState()));
}

TEST(StateFileTest, RepeatedSaveFailureIsLoggedOnceAndRecoveryOnce) {
  varnel::testing::TempDir dir;
  // A regular file where a directory is needed makes the save's directory creation fail.
  dir.WriteFile("blocker", "a file where the state directory should be");
  LogLines log;
  StateFile blocked(dir.path() / "blocker" / "collector-state.json");
  blocked.SetLogger(&log.logger);
  // Three identical failures must produce a single log line.
  for (int i = 0; i < 3; i++) blocked.Save(newState());
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_THAT(log.lines[0], ::testing::StartsWith("collector state save mkdir failed: "));
  EXPECT_TRUE(blocked.save_failed());

  // The same object meeting a different failure logs again; a success logs
  // the recovery once.
  StateFile file(dir.path() / "state" / "collector-state.json");
  file.SetLogger(&log.logger);
  // A directory at the final path lets the directory and temporary file be created but makes the
  // final step fail, reported as "write failed".
  fs::create_directories(dir.path() / "state" / "collector-state.json");  // rename over a directory fails
  file.Save(newState());
  file.Save(newState());
  fs::remove(dir.path() / "state" / "collector-state.json");
  file.Save(newState());
  file.Save(newState());
  // One mkdir line, one write line for two failed saves, and one recovery line for two successful
  // saves.
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_THAT(log.lines[1], ::testing::StartsWith("collector state save write failed: "));
  EXPECT_EQ(log.lines[2], "collector state save recovered");
  EXPECT_FALSE(file.save_failed());
  // A successful save clears both the failed flag and the stored error text.
  EXPECT_EQ(file.last_save_error(), "");
}

// An offset is reset to 0 only when the file is now smaller than the offset: equal size keeps 100,
// missing info keeps it, 99 resets it, and an unknown path gets no entry.
TEST(StateRecordTest, RewoundFileResetsOffsetOnlyWhenShorter) {
  State s = newState();
  s.offsets["/f"] = 100;
  resetOffsetIfFileRewound(s, "/f", fileInfo{100, Time(), false});
  EXPECT_EQ(s.offsets["/f"], 100);
  resetOffsetIfFileRewound(s, "/f", std::nullopt);
  EXPECT_EQ(s.offsets["/f"], 100);
  resetOffsetIfFileRewound(s, "/f", fileInfo{99, Time(), false});
  EXPECT_EQ(s.offsets["/f"], 0);
  resetOffsetIfFileRewound(s, "/other", fileInfo{0, Time(), false});
  EXPECT_EQ(s.offsets.count("/other"), 0u);
}

// Runtime metadata replaces the stored values when its RuntimeAt is equal or newer; older metadata
// is ignored, and empty fields in accepted metadata keep the stored values.
TEST(StateRecordTest, CodexRuntimeIsRecordedFromNewerOrEqualMetadataOnly) {
  const Time t = Time::FromCivil(2026, 1, 5, 10, 0, 0);
  State s = newState();
  capture::RolloutContext ctx;
  ctx.CLIVersion = "0.98.0";
  ctx.Originator = "codex_cli_rs";
  ctx.Source = "vscode";
  ctx.RuntimeAt = t;
  recordCodexRuntime(s, ctx);
  EXPECT_EQ(s.codex_cli_version, "0.98.0");
  // The source of the CLI version is recorded as "rollout_meta", while the context's Source goes
  // to codex_app_source.
  EXPECT_EQ(s.codex_cli_source, "rollout_meta");
  EXPECT_EQ(s.codex_app_source, "vscode");
  EXPECT_EQ(s.codex_runtime_at, t);

  capture::RolloutContext older = ctx;
  older.CLIVersion = "0.90.0";
  older.RuntimeAt = t.Add(-std::chrono::seconds(1));
  recordCodexRuntime(s, older);
  EXPECT_EQ(s.codex_cli_version, "0.98.0");

  capture::RolloutContext same = ctx;
  same.CLIVersion = "0.99.0";
  same.Originator = "";  // empty values leave the stored ones
  recordCodexRuntime(s, same);
  EXPECT_EQ(s.codex_cli_version, "0.99.0");
  EXPECT_EQ(s.codex_originator, "codex_cli_rs");

  capture::RolloutContext empty;
  empty.SessionID = "s";
  // A context with only a session id carries nothing to record.
  EXPECT_FALSE(shouldRecordCodexRuntime(s, empty));
}

// Checks that an error keeps the last known size, that scan times are stored in UTC, and that a
// later scan clears the error even without file info.
TEST(StateRecordTest, FileErrorKeepsSizeAndScanClearsError) {
  State s = newState();
  const Time t1 = Time::FromCivil(2026, 1, 5, 10, 0, 0, 0, -5 * 3600);
  recordFileScanWithInfo(s, "/f", "rollout", fileInfo{10, t1, false}, t1);
  recordFileError(s, "/f", "rollout", Error::New("parse rollout /f: bad"), t1.Add(std::chrono::seconds(1)));
  EXPECT_EQ(s.files["/f"].size, 10);
  EXPECT_EQ(s.files["/f"].last_error, "parse rollout /f: bad");
  // The -05:00 input time is stored with offset 0.
  EXPECT_EQ(s.files["/f"].last_scanned_at.utc_offset_seconds(), 0);
  recordFileScanWithInfo(s, "/f", "rollout", std::nullopt, t1);
  EXPECT_EQ(s.files["/f"].last_error, "");
  EXPECT_EQ(s.files["/f"].size, 10);
}

}  // namespace
}  // namespace varnel::collector
