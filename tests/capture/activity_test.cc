/*
 * Tests for the rollout activity scan and the rollout context scan. Each test builds JSONL rollout
 * text, runs it through the Scan helper or ScanRolloutContext, and checks the resulting updates or
 * context fields. Scan reads a whole string from offset 0 and flags any scan error, so cases only
 * need to assert on the returned updates. A session ID comes either from a session_meta line
 * earlier in the text or from a RolloutContext passed in by the caller.
 */
#include "capture/activity.h"

#include <string>

#include <gtest/gtest.h>

#include "capture/test_util.h"

namespace varnel::capture {
namespace {

using testutil::Line;


// Wraps the text in a StringSource and scans it from offset 0 with the given starting context. A
// default context has no session ID, so lines before any session_meta give nothing.
std::vector<RolloutActivityUpdate> Scan(std::string_view data, const RolloutContext& ctx = {}) {
  StringSource src(data);
  auto out = ScanRolloutActivityAt(&src, 0, ctx);
  // EXPECT rather than ASSERT, so a failing scan still hands back its partial updates for
  // comparison.
  EXPECT_TRUE(out.error.ok());
  return out.value;
}

TEST(ActivityTest, FixtureTurnsAndModes) {
  std::string data = testutil::Fixture(testutil::kRolloutFixture);
  auto updates = Scan(data);
  // Four updates: the session_meta's own source-mode update, a turn start for turn-1, then
  // finishes for turn-1 and turn-2.
  ASSERT_EQ(updates.size(), 4u);
  const std::string sid = "019b1a2e-7c41-7d22-9a61-3f0c2b8e5d10";
  EXPECT_EQ(updates[0], (RolloutActivityUpdate{sid, *ParseRFC3339("2026-12-10T10:00:00.1Z"), "", false, false, {"vscode"}}));
  EXPECT_EQ(updates[1], (RolloutActivityUpdate{sid, *ParseRFC3339("2026-12-10T10:00:01.05Z"), "turn-1", true, false, {}}));
  EXPECT_EQ(updates[2], (RolloutActivityUpdate{sid, *ParseRFC3339("2026-12-10T10:00:11Z"), "turn-1", false, true, {}}));
  EXPECT_EQ(updates[3], (RolloutActivityUpdate{sid, *ParseRFC3339("2026-12-10T10:00:11.1Z"), "turn-2", false, true, {}}));

  // The context scan reads the same fixture on its own. The temporary source lives until the end
  // of the full expression, which covers the call.
  auto ctx = ScanRolloutContext(std::make_unique<StringSource>(data).get());
  EXPECT_EQ(ctx.value.SessionID, sid);
  EXPECT_EQ(ctx.value.CWD, "C:/Users/dev/shop-api");
  // RepoRef is the last element of the cleaned CWD.
  EXPECT_EQ(ctx.value.RepoRef, "shop-api");
  EXPECT_EQ(ctx.value.CLIVersion, "0.98.0");
  EXPECT_EQ(ctx.value.Originator, "codex_cli_rs");
  EXPECT_EQ(ctx.value.Source, "vscode");
  EXPECT_EQ(ctx.value.RuntimeAt, *ParseRFC3339("2026-12-10T10:00:00.1Z"));
  // An end_offset equal to data.size() shows that every line, including the last, was consumed.
  EXPECT_EQ(ctx.end_offset, static_cast<int64_t>(data.size()));
}

TEST(ActivityTest, SessionMetaSourcesAndSessionSwitch) {
  std::string started = Line("2026-12-10T10:00:01Z", "event_msg", Json{{"type", "task_started"}, {"turn_id", "t1"}});
  struct Case {
    Json source;
    size_t updates;  // the session_meta's own update (0 or 1) plus the task_started
  } cases[] = {
      {"vscode", 2}, {" CLI ", 2}, {"exec", 1}, {Json{{"subagent", "review"}}, 1}, {nullptr, 1},
  };
  for (const auto& c : cases) {
    // Each case puts a session_meta with the given source ahead of the same task_started line.
    // Only sources that normalize to an allowed mode, such as vscode or the trimmed and lowercased
    // cli, give the session_meta an update of its own. exec, a subagent object and null do not.
    auto updates = Scan(Line("2026-12-10T10:00:00Z", "session_meta", Json{{"id", "s9"}, {"source", c.source}}) + started);
    ASSERT_EQ(updates.size(), c.updates) << c.source;
    EXPECT_EQ(updates.back().SessionID, "s9");
    EXPECT_TRUE(updates.back().Started);
  }
  // Source text is trimmed and lowercased before it becomes a mode.
  EXPECT_EQ(Scan(Line("2026-12-10T10:00:00Z", "session_meta", Json{{"id", "s9"}, {"source", " CLI "}}))[0].SourceModes,
            std::vector<std::string>{"cli"});
  // Before any session_meta and with no session from the caller: nothing.
  EXPECT_TRUE(Scan(started).empty());
  // A caller-supplied session ID stands in for a session_meta seen earlier, as when a scan starts
  // partway into a file.
  RolloutContext ctx;
  ctx.SessionID = "from-prefix";
  EXPECT_EQ(Scan(started, ctx).at(0).SessionID, "from-prefix");
}

TEST(ActivityTest, ModeRules) {
  struct Case {
    std::string line;
    bool update;
    bool started;
    std::vector<std::string> modes;
  } cases[] = {
      {Line("2026-12-10T10:00:00Z", "event_msg", Json{{"type", "agent_message"}, {"collaboration_mode_kind", "default"}}),
       true, false, {"default"}},
      {Line("2026-12-10T10:00:00Z", "event_msg", Json{{"type", "agent_message"}, {"collaboration_mode_kind", "plan"}}),
       false, false, {}},
      {Line("2026-12-10T10:00:00Z", "event_msg", Json{{"type", "agent_message"}}), false, false, {}},
      {Line("2026-12-10T10:00:00Z", "turn_context",
            Json{{"turn_id", "t"}, {"collaboration_mode", {{"mode", "Default"}, {"settings", Json::object()}}}}),
       true, true, {"default"}},
      {Line("2026-12-10T10:00:00Z", "turn_context", Json{{"collaboration_mode", "auto"}}), true, false, {"auto"}},
      {Line("2026-12-10T10:00:00Z", "turn_context", Json{{"turn_id", "t"}}), false, false, {}},
      {DumpJson(Json{{"type", "event_msg"}, {"payload", {{"type", "task_started"}}}}) + "\n", false, false, {}},
      {Line("2026-12-10T10:00:00Z", "event_msg", Json{{"type", "task_started"}, {"turn_id", 5}}), false, false, {}},
  };
  // Every case starts with a known session, so each line is judged only on its own content.
  RolloutContext ctx;
  ctx.SessionID = "s";
  for (const auto& c : cases) {
    auto updates = Scan(c.line, ctx);
    // No update comes from a plan-mode or mode-less agent_message, a turn_context with only a
    // turn_id, a line without a timestamp, or a numeric turn_id. A turn_context with a
    // collaboration_mode object takes its mode field and also counts as a start.
    ASSERT_EQ(updates.size(), c.update ? 1u : 0u) << c.line;
    if (!c.update) continue;
    EXPECT_EQ(updates[0].Started, c.started) << c.line;
    EXPECT_EQ(updates[0].SourceModes, c.modes) << c.line;
  }
  // The helper trims and lowercases each value, drops empty, duplicate and non-allowed values such
  // as plan, and returns the rest sorted. So " Hook" and "hook" collapse to one "hook", which
  // follows "cli".
  EXPECT_EQ(safeSourceModes({" Hook", "hook", "cli", "plan", ""}), (std::vector<std::string>{"cli", "hook"}));
}

// The fast skipping of lines that cannot matter must agree with decoding
// every line: lines whose members are in an unusual order, or that spell a
// key with an escape, are still read.
TEST(ActivityTest, UnusualLineLayoutsAreStillRead) {
  std::string lines =
      R"({"payload":{"id":"s1","cwd":"/w/a"},"type":"session_meta","timestamp":"2026-12-10T10:00:00Z"})" "\n"
      R"({"timestamp":"2026-12-10T10:00:01Z","type":"event_msg","payload":{"turn_id":"t","type":"task_started"}})" "\n"
      R"({"timestamp":"2026-12-10T10:00:02Z","type":"event_msg","payload":{"type":"agent_message","collaboration\u005fmode_kind":"manual"}})" "\n"
      R"({"timestamp":"2026-12-10T10:00:03Z","type":"response_item","type":"turn_context","payload":{"cwd":"/w/b"}})" "\n"
      R"({"timestamp":"2026-12-10T10:00:04Z", "type" : "event_msg" , "payload" : { "type" : "task_complete" }})" "\n";
  auto updates = Scan(lines);
  // Three updates: the task start, the manual mode read through the escaped key, and the task
  // completion. The session_meta has no source, so it gives none.
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_TRUE(updates[0].Started);
  EXPECT_EQ(updates[1].SourceModes, std::vector<std::string>{"manual"});
  EXPECT_TRUE(updates[2].Finished);
  StringSource src(lines);
  // /w/b shows that the later of the two type keys won, so the line was read as turn_context and
  // its CWD replaced the session_meta's.
  EXPECT_EQ(ScanRolloutContext(&src).value.CWD, "/w/b");
}

TEST(ActivityTest, ContextScanOfEmptyAndLimitedStretches) {
  StringSource empty("");
  auto out = ScanRolloutContext(&empty);
  EXPECT_TRUE(out.error.ok());
  // Empty input is not an error and gives a default context.
  EXPECT_EQ(out.value, RolloutContext{});

  std::string data = Line("2026-12-10T10:00:00Z", "turn_context", Json{{"cwd", "/w/one"}}) +
                     Line("2026-12-10T10:00:01Z", "turn_context", Json{{"cwd", "/w/two"}});
  StringSource all(data);
  EXPECT_EQ(ScanRolloutContext(&all).value.CWD, "/w/two");
  // A stretch that ends inside the second line sees only the first.
  StringSource inner(data);
  // The limit cuts five bytes off, which lands inside the second line, so that partial line is not
  // applied.
  LimitedSource limited(&inner, static_cast<int64_t>(data.size() - 5));
  EXPECT_EQ(ScanRolloutContext(&limited).value.CWD, "/w/one");
}

}  // namespace
}  // namespace varnel::capture
