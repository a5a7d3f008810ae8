/*
 * Checks the rollout parser, which turns a JSON-lines log into events. Each test feeds bytes
 * through a StringSource or ChunkedSource into ParseRollout or ParseRolloutAtWithContext, then
 * compares the events' kinds, payloads, sessions and deterministic identifiers. A RolloutContext
 * carries state from earlier lines, such as the session and the working directory, so a parse can
 * resume mid-file at a byte offset; ScanRolloutContext builds that context from a prefix. The
 * cases cover the sample fixture, resuming at every line, line skipping against full decoding,
 * CRLF and unfinished last lines, malformed lines, token-count duplicates, directory references,
 * patch and turn edge cases, and diff line counting.
 */
#include "capture/rollout.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/activity.h"
#include "capture/test_util.h"

namespace varnel::capture {
namespace {

using testutil::Line;

using testutil::Encoded;

// Session the fixture's events must all carry; it is also part of the identities built below.
constexpr const char* kSession = "019b1a2e-7c41-7d22-9a61-3f0c2b8e5d10";

// Parses data as though it began at byte offset start, with ctx holding the state of the bytes
// before it. A parse error fails the test without stopping it, so the events built so far are
// still returned.
std::vector<event::Event> ParseAll(std::string_view data, int64_t start = 0, const RolloutContext& ctx = {}) {
  StringSource src(data);
  auto out = ParseRolloutAtWithContext(&src, start, ctx);
  EXPECT_TRUE(out.error.ok());
  return out.value;
}


// Joins event types with commas so a whole run compares as one string. Capability events show as
// cap:category/action from their payload, so a plan update reads cap:plan/called.
std::string Kinds(const std::vector<event::Event>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += ",";
    out += e.Type == "codex_capability_used" ? "cap:" + e.Payload["category"].get<std::string>() + "/" +
                                                   e.Payload["action"].get<std::string>()
                                             : e.Type;
  }
  return out;
}

TEST(RolloutTest, FixtureGivesEachKindOfEvent) {
  std::string data = testutil::Fixture(testutil::kRolloutFixture);
  // Fixture returns empty when the file can't be read, so a missing fixture fails here rather than
  // as a confusing difference below.
  ASSERT_FALSE(data.empty());
  // Byte offset of each line start. A prompt's identity embeds its line's offset, so starts[3] is
  // the offset of the user message line.
  auto starts = testutil::LineStarts(data);
  auto events = ParseAll(data);
  // The expected order fixes which fixture lines produce events and in what sequence, so adding or
  // dropping a kind in the parser changes this string.
  ASSERT_EQ(Kinds(events),
            "cap:plan/mode_used,cap:plan/mode_used,prompt_submitted,tool_ran,cap:plan/called,tool_ran,"
            "cap:mcp/called,cap:web_search/search_started,cap:web_search/search_completed,token_usage,"
            "file_changed,file_changed,file_changed,turn_completed");
  for (const auto& e : events) {
    EXPECT_EQ(e.SessionID, kSession);
    // Every timestamp is expected back with a zero UTC offset.
    EXPECT_EQ(e.OccurredAt.utc_offset_seconds(), 0);
  }

  // Index 2, because the two plan mode capability events come first.
  const auto& prompt = events[2];
  EXPECT_EQ(prompt.Payload, (Json{{"text", "make the checkout tests pass"}}));
  // The raw line without its newline (hence the -1), which is what lineDigest receives for the
  // identity.
  std::string line3(testutil::Fixture(testutil::kRolloutFixture).substr(starts[3], starts[4] - starts[3] - 1));
  // The identifier comes from type, time and an identity of source, line kind, session, line
  // offset and line digest. Rereading the same bytes at the same offset therefore gives the same
  // ID.
  EXPECT_EQ(prompt.ID, event::NewDeterministicID(
                           "prompt_submitted", *ParseRFC3339("2026-12-10T10:00:01.200Z"),
                           event::JoinIdentity({"rollout", "user_message", kSession, std::to_string(starts[3]),
                                                lineDigest(line3)})));

  // The npm test call is kept, the ls call and the plan update are not.
  EXPECT_EQ(events[3].Payload,
            (Json{{"command_name", "exec_command"}, {"cmd", "npm test -- checkout"}, {"cwd_repo_ref", "shop-api"}}));
  // An MCP call yields a tool_ran carrying only its command name, followed by a separate mcp
  // capability event that names the server.
  EXPECT_EQ(events[5].Payload, (Json{{"command_name", "mcp__docs__search"}}));
  EXPECT_EQ(events[6].Payload,
            (Json{{"category", "mcp"}, {"name", "docs"}, {"action", "called"}, {"confidence", "strong"},
                  {"tool_namespace", "docs"}}));
  // Completed and pending steps are counted separately, so together they need not reach the total:
  // here 1 + 1 of 3.
  EXPECT_EQ(events[4].Payload["plan_steps"],
            (Json{"Find the failing test", "Fix the cart total", "Run the suite"}));
  EXPECT_EQ(events[4].Payload["plan_total_steps"], 3);
  EXPECT_EQ(events[4].Payload["plan_completed_steps"], 1);
  EXPECT_EQ(events[4].Payload["plan_pending_steps"], 1);

  // The repeated token count with identical figures is reported once.
  EXPECT_EQ(events[9].Payload, (Json{{"input_tokens", 5000},
                                     {"cached_input_tokens", 4000},
                                     {"output_tokens", 400},
                                     {"reasoning_output_tokens", 100},
                                     {"total_tokens", 5400},
                                     {"cumulative_total_tokens", 12900},
                                     {"model_context_window", 272000}}));
  // The token identity uses the six usage figures in place of a line offset and leaves the context
  // window out. Repeats with identical figures and time therefore share one ID.
  EXPECT_EQ(events[9].ID, event::NewDeterministicID(
                              "token_usage", *ParseRFC3339("2026-12-10T10:00:09Z"),
                              event::JoinIdentity({"rollout", "token_count", kSession, "5000", "4000", "400", "100",
                                                   "5400", "12900"})));

  // Changed files in ascending path order, relative to the session's directory.
  EXPECT_EQ(events[10].Payload["path_rel"], "docs/NOTES.md");
  // A file the patch adds is flagged as new.
  EXPECT_EQ(events[10].Payload["is_new_file"], true);
  EXPECT_EQ(events[11].Payload, (Json{{"path_rel", "web/cart.ts"},
                                      {"lines_added", 2},
                                      {"lines_removed", 1},
                                      {"patch_tool", "apply_patch"},
                                      {"patch_status", "completed"},
                                      {"is_new_file", false},
                                      {"repo_ref", "shop-api"}}));
  EXPECT_EQ(events[12].Payload["path_rel"], "tmp.txt");
  // The turn closes the sequence, carrying only its turn identifier.
  EXPECT_EQ(events[13].Payload, (Json{{"turn_id", "turn-1"}}));
}

// Resuming at any line with the context of the bytes before it yields the
// same events as one parse from the start (token counts aside: their
// duplicate check is per call).
TEST(RolloutTest, ResumingAtAnyLineGivesTheSameEvents) {
  std::string data = testutil::Fixture(testutil::kRolloutFixture);
  // Events are compared in encoded form, so every field must match, including the ID and the
  // session.
  auto without_tokens = [](std::vector<event::Event> v) {
    std::erase_if(v, [](const event::Event& e) { return e.Type == "token_usage"; });
    return Encoded(v);
  };
  auto full = without_tokens(ParseAll(data));
  // For each line start, the prefix supplies the context and the resumed parse gets the true start
  // offset, which keeps offset-based identities equal to those of the full run.
  for (int64_t start : testutil::LineStarts(data)) {
    StringSource prefix(std::string_view(data).substr(0, start));
    RolloutContext ctx = ScanRolloutContext(&prefix).value;
    auto resumed = without_tokens(ParseAll(std::string_view(data).substr(start), start, ctx));
    // A resumed parse may only lose the events of earlier lines, never gain any, so its events
    // must equal the tail of the full run.
    ASSERT_LE(resumed.size(), full.size());
    EXPECT_EQ(resumed, std::vector<std::string>(full.end() - resumed.size(), full.end())) << start;
  }
  // Two parses of the same bytes encode identically, so nothing in an event depends on the state
  // of a run.
  EXPECT_EQ(Encoded(ParseAll(data)), Encoded(ParseAll(data)));
}

// The readers skip lines they can tell are irrelevant from their leading
// members; with the members in another order every line is decoded. Both
// ways must agree.
TEST(RolloutTest, SkippingLinesAgreesWithDecodingEveryLine) {
  std::string data = testutil::Fixture(testutil::kRolloutFixture);
  std::string reordered;
  for (int64_t start : testutil::LineStarts(data)) {
    size_t end = data.find('\n', start);
    // Re-dumping a parsed line orders its keys alphabetically. That moves payload ahead of
    // timestamp and type, which defeats the leading-member skip.
    reordered += DumpJson(Json::parse(data.substr(start, end - start))) + "\n";  // sorted keys: payload first
  }
  // Guards that the reordering really happened; otherwise both parses would take the same path and
  // the test would prove nothing.
  ASSERT_TRUE(reordered.starts_with("{\"payload\":"));
  auto a = ParseAll(data), b = ParseAll(reordered);
  ASSERT_EQ(Kinds(a), Kinds(b));
  // Only payloads are compared. Identities include the line digest and offset, and both change
  // with the reordered bytes.
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].Payload, b[i].Payload) << i;

  StringSource sa(data), sb(reordered);
  // The activity and context scanners skip lines the same way, so they are held to the same
  // agreement.
  EXPECT_EQ(ScanRolloutActivityAt(&sa, 0, {}).value, ScanRolloutActivityAt(&sb, 0, {}).value);
  StringSource ca(data), cb(reordered);
  EXPECT_EQ(ScanRolloutContext(&ca).value, ScanRolloutContext(&cb).value);
}

TEST(RolloutTest, CRLFLinesAndAnUnfinishedLastLine) {
  std::string data = testutil::Fixture(testutil::kRolloutFixture);
  std::string crlf;
  for (char c : data) {
    // Puts \r before each \n, so every line ends in CRLF and each later offset shifts by one per
    // line.
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // Same events (offsets shift, so only the payloads are compared).
  auto a = ParseAll(data), b = ParseAll(crlf);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].Payload, b[i].Payload);

  // A last line with no newline that is not complete JSON is left unconsumed.
  std::string partial = R"({"timestamp":"2026-12-10T10:00:20Z","type":"event_msg","payload":{"type":"user_mess)";
  std::string with_partial = data + partial;
  StringSource src(with_partial);
  auto out = ParseRollout(&src);
  // end_offset stops just after the last newline, and no event comes from the partial line.
  EXPECT_EQ(out.end_offset, static_cast<int64_t>(data.size()));
  EXPECT_EQ(out.value.size(), a.size());

  std::string complete = Line("2026-12-10T10:00:20Z", "event_msg", Json{{"type", "user_message"}, {"message", "hi"}});
  // Drops the newline that Line appends, leaving a last line that is complete JSON but
  // unterminated.
  complete.pop_back();
  std::string with_complete = data + complete;
  StringSource src2(with_complete);
  out = ParseRollout(&src2);
  // A complete last line is consumed even without its newline, and its prompt counts as one more
  // event.
  EXPECT_EQ(out.end_offset, static_cast<int64_t>(with_complete.size()));
  EXPECT_EQ(out.value.size(), a.size() + 1);

  // An unfinished line of a kind that is never decoded is not consumed either.
  std::string big_partial = data + R"({"timestamp":"2026-12-10T10:00:20Z","type":"response_item","payload":{"type":"reasoning","encrypted_content":"abc)";
  StringSource src3(big_partial);
  EXPECT_EQ(ParseRollout(&src3).end_offset, static_cast<int64_t>(data.size()));
}

TEST(RolloutTest, BadLinesNeverStopTheParse) {
  std::string good = Line("2026-12-10T10:00:00Z", "event_msg", Json{{"type", "user_message"}, {"message", "x"}});
  // Lines that must neither stop the parse nor add an event: text that isn't JSON, raw bytes, a
  // timestamp that can't be parsed or isn't a string, a non-string type, bad message contents, a
  // fractional token count, a payload that is text or missing, an unnamed function call, a very
  // long call output, and a line that is an array.
  std::string bad[] = {
      "garbage\n",
      std::string("\xff\xfe\x00\x01\n", 5),
      Line("yesterday", "event_msg", Json{{"type", "user_message"}, {"message", "x"}}),
      R"({"timestamp":5,"type":"event_msg","payload":{"type":"user_message","message":"x"}})" "\n",
      R"({"timestamp":"2026-12-10T10:00:00Z","type":7,"payload":{}})" "\n",
      R"({"timestamp":"2026-12-10T10:00:00Z","type":"event_msg","payload":{"type":"user_message","message":"bad \xc3\x28"}})" "\n",
      R"({"timestamp":"2026-12-10T10:00:00Z","type":"event_msg","payload":{"type":"user_message","message":5}})" "\n",
      R"({"timestamp":"2026-12-10T10:00:00Z","type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"total_tokens":1.5}}}})" "\n",
      R"({"timestamp":"2026-12-10T10:00:00Z","type":"event_msg","payload":"text"})" "\n",
      R"({"timestamp":"2026-12-10T10:00:00Z","type":"event_msg"})" "\n",
      R"({"timestamp":"2026-12-10T10:00:00Z","type":"response_item","payload":{"type":"function_call","name":"","arguments":"{}"}})" "\n",
      "{\"timestamp\":\"2026-12-10T10:00:00Z\",\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\",\"output\":\"" +
          std::string(600000, 'o') + "\"}}\n",
      "[]\n",
  };
  std::string data = good;
  for (const auto& b : bad) data += b;
  data += good;
  auto events = ParseAll(data);
  // Only the two good lines count: the first one and the one after all the bad lines.
  ASSERT_EQ(events.size(), 2u);
  // With the default context and no session_meta, the session part of the identity is empty. The
  // offset is that of the last good line, data.size() minus its length.
  EXPECT_EQ(events[1].ID, event::NewDeterministicID("prompt_submitted", events[1].OccurredAt,
                                                    event::JoinIdentity({"rollout", "user_message", "",
                                                                         std::to_string(data.size() - good.size()),
                                                                         lineDigest(good.substr(0, good.size() - 1))})));
}

TEST(RolloutTest, ReadErrorReturnsEventsBuiltSoFar) {
  std::string line = Line("2026-12-10T10:00:00Z", "event_msg", Json{{"type", "user_message"}, {"message", "x"}});
  // Serves one full line and the first 10 bytes of the next in reads of at most 16 bytes, then
  // fails with an I/O error.
  testutil::ChunkedSource src(line + line.substr(0, 10), 16, Error::New("i/o error"));
  auto out = ParseRollout(&src);
  EXPECT_EQ(out.error.message(), "i/o error");
  // The complete line's event survives the failure, and end_offset stops at its end, so a later
  // parse can start at the unfinished line.
  EXPECT_EQ(out.value.size(), 1u);
  EXPECT_EQ(out.end_offset, static_cast<int64_t>(line.size()));
}

TEST(RolloutTest, TokenCounts) {
  Json usage = {{"input_tokens", 10}, {"cached_input_tokens", 0}, {"output_tokens", 5}, {"reasoning_output_tokens", 0},
                {"total_tokens", 15}};
  auto tokens = [&](std::string_view ts, const Json& info) {
    return Line(ts, "event_msg", Json{{"type", "token_count"}, {"info", info}});
  };
  Json info = {{"last_token_usage", usage}, {"total_token_usage", usage}};
  std::string first = tokens("2026-12-10T10:00:00Z", info);
  // Same figures and time as first; repeat_later differs only in its time.
  std::string repeat_same_time = tokens("2026-12-10T10:00:00Z", info);
  std::string repeat_later = tokens("2026-12-10T10:00:05Z", info);

  // Within one call, a repeat with the same figures is dropped even when its time differs.
  EXPECT_EQ(ParseAll(first + repeat_later).size(), 1u);  // once per call
  // In a later call the repeat is an event again; its identifier matches the
  // first only when the time does.
  auto a = ParseAll(first);
  // The start offset makes this look like a later chunk of the same file, but the duplicate state
  // does not carry over between calls.
  auto b = ParseAll(repeat_same_time, static_cast<int64_t>(first.size()));
  auto c = ParseAll(repeat_later, static_cast<int64_t>(first.size()));
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(c.size(), 1u);
  // The identity has no offset, so equal time and figures give equal IDs across calls, while a
  // different time gives a different ID.
  EXPECT_EQ(a[0].ID, b[0].ID);
  EXPECT_NE(a[0].ID, c[0].ID);

  // A missing last_token_usage, or a last total of zero, gives no event. A last total alone is
  // enough, and every figure left out is reported as 0.
  Json no_last = {{"total_token_usage", usage}};
  Json zero_last = {{"last_token_usage", {{"total_tokens", 0}}}};
  Json only_total = {{"last_token_usage", {{"total_tokens", 7}}}};
  EXPECT_TRUE(ParseAll(tokens("2026-12-10T10:00:00Z", no_last)).empty());
  EXPECT_TRUE(ParseAll(tokens("2026-12-10T10:00:00Z", zero_last)).empty());
  auto partial = ParseAll(tokens("2026-12-10T10:00:00Z", only_total));
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].Payload["cumulative_total_tokens"], 0);
  EXPECT_EQ(partial[0].Payload["model_context_window"], 0);
}

TEST(RolloutTest, ToolCallWorkingDirectory) {
  auto call = [](std::string_view workdir) {
    Json args = {{"cmd", "npm test"}};
    // An empty workdir leaves the argument out altogether.
    if (!workdir.empty()) args["workdir"] = workdir;
    return Line("2026-12-10T10:00:00Z", "response_item",
                Json{{"type", "function_call"}, {"name", "exec_command"}, {"arguments", DumpJson(args)},
                     {"call_id", "c1"}});
  };
  RolloutContext ctx;
  // Gives the context the session directory /w/shop, against which each call's workdir is judged.
  applySessionMeta(&ctx, "s", "/w/shop", "", "", "", Time());
  // A workdir at or inside /w/shop reports shop. /w/shopping shares a string prefix but is not
  // inside, so it reports its own last part, shopping. The root reports an empty reference, and a
  // call without a workdir carries no member.
  struct Case {
    const char* workdir;
    const char* want;  // cwd_repo_ref, or "-" for none
  } cases[] = {
      {"/w/shop", "shop"}, {"/w/shop/sub/dir", "shop"}, {"/w/shopping", "shopping"}, {"/", ""}, {"", "-"},
  };
  for (const auto& c : cases) {
    auto events = ParseAll(call(c.workdir), 0, ctx);
    ASSERT_EQ(events.size(), 1u);
    if (std::string(c.want) == "-") {
      EXPECT_FALSE(events[0].Payload.contains("cwd_repo_ref"));
    } else {
      EXPECT_EQ(events[0].Payload["cwd_repo_ref"], c.want) << c.workdir;
    }
  }

  // Without a session directory the first tool call's directory stands in
  // for it, until the next context line.
  std::string patch = Line("2026-12-10T10:00:01Z", "event_msg",
                           Json{{"type", "patch_apply_end"}, {"success", true}, {"call_id", "p"},
                                {"changes", {{"/w/other/src/a.go", {{"type", "update"}, {"unified_diff", ""}}}}}});
  // With no session directory, the call's /w/other serves as the base: the patch path becomes
  // src/a.go and the repo reference becomes other.
  auto events = ParseAll(call("/w/other") + patch);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Payload["path_rel"], "src/a.go");
  EXPECT_EQ(events[1].Payload["repo_ref"], "other");
  // A turn_context with a null cwd clears the directory taken from the call, so only a.go remains
  // and repo_ref is absent.
  std::string reset = Line("2026-12-10T10:00:00.5Z", "turn_context", Json{{"cwd", nullptr}});
  events = ParseAll(call("/w/other") + reset + patch);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Payload["path_rel"], "a.go");
  EXPECT_FALSE(events[1].Payload.contains("repo_ref"));
}

TEST(RolloutTest, PatchAndTurnEdgeCases) {
  auto patch = [](bool success, const Json& changes) {
    return Line("2026-12-10T10:00:00Z", "event_msg",
                Json{{"type", "patch_apply_end"}, {"success", success}, {"call_id", "p"}, {"changes", changes}});
  };
  Json one = {{"a.txt", {{"type", "add"}, {"unified_diff", "+x\n"}}}};
  // A failed patch, or a successful one with no changes, yields no event.
  EXPECT_TRUE(ParseAll(patch(false, one)).empty());
  EXPECT_TRUE(ParseAll(patch(true, Json::object())).empty());
  // A path that reduces to nothing after being made relative is reported as <unknown>.
  auto unknown = ParseAll(patch(true, Json{{"/", {{"type", "update"}}}}));
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].Payload["path_rel"], "<unknown>");
  // Same line, three files: indices make their identifiers differ.
  auto three = ParseAll(patch(true, Json{{"c", nullptr}, {"a", nullptr}, {"b", nullptr}}));
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].Payload["path_rel"], "a");
  EXPECT_EQ(three[2].Payload["path_rel"], "c");
  EXPECT_NE(three[0].ID, three[1].ID);

  // A task_complete without turn_id or summary gives an empty payload. The summary is trimmed, and
  // a whitespace-only message gives no prompt at all.
  auto turn = ParseAll(Line("2026-12-10T10:00:00Z", "event_msg", Json{{"type", "task_complete"}}) +
                       Line("2026-12-10T10:00:00Z", "event_msg",
                            Json{{"type", "task_complete"}, {"turn_id", "t"}, {"summary", "  did it \n"}}) +
                       Line("2026-12-10T10:00:00Z", "event_msg", Json{{"type", "user_message"}, {"message", " \t"}}));
  ASSERT_EQ(turn.size(), 2u);
  EXPECT_EQ(turn[0].Payload, Json::object());
  EXPECT_EQ(turn[1].Payload, (Json{{"turn_id", "t"}, {"summary", "did it"}}));

  // No timestamp: zero time, ULID time part all zeros.
  std::string no_ts = DumpJson(Json{{"type", "event_msg"}, {"payload", {{"type", "task_complete"}}}}) + "\n";
  auto zero = ParseAll(no_ts);
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_TRUE(zero[0].OccurredAt.IsZero());
  // The ten characters after a four-character prefix are the ULID time field.
  EXPECT_EQ(zero[0].ID.substr(4, 10), "0000000000");
}

// Lines before the first session_meta carry the caller's session; every
// session_meta switches it.
TEST(RolloutTest, SessionOfEachLine) {
  std::string msg = Line("2026-12-10T10:00:00Z", "event_msg", Json{{"type", "user_message"}, {"message", "x"}});
  std::string meta = Line("2026-12-10T10:00:00Z", "session_meta", Json{{"id", "s2"}});
  RolloutContext ctx;
  ctx.SessionID = "s1";
  // The first msg precedes meta and takes s1 from the caller's context; the second follows meta
  // and takes s2.
  auto events = ParseAll(msg + meta + msg, 0, ctx);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].SessionID, "s1");
  EXPECT_EQ(events[1].SessionID, "s2");
  // With a default context the session is empty.
  EXPECT_EQ(ParseAll(msg)[0].SessionID, "");
}

TEST(RolloutTest, CountUnifiedDiffLines) {
  // Only lines opening with a single + or - count. Lines opening with --- or +++ are skipped as
  // headers, even the four-dash removed line, while a CRLF ending and a lone + still count.
  struct Case {
    const char* diff;
    int64_t added, removed;
  } cases[] = {
      {"", 0, 0},
      {"--- a/x\n+++ b/x\n@@ -1 +1 @@\n-old\n+new\n+more\r\n context", 2, 1},
      {"---- removed line starting with dashes\n-x", 0, 1},
      {"+", 1, 0},
  };
  for (const auto& c : cases) {
    DiffLineCounts n = countUnifiedDiffLines(c.diff);
    EXPECT_EQ(n.added, c.added) << c.diff;
    EXPECT_EQ(n.removed, c.removed) << c.diff;
  }
}

}  // namespace
}  // namespace varnel::capture
