/*
 * Checks the upload filter and the sanitizer. ShouldUpload passes every event except routine
 * tool_ran events: bookkeeping tools with no failure, slowness or stderr, and exec_command runs
 * whose normalized command is read-only. The command helpers normalize text and classify it as
 * read-only or significant, truncateStringBytes cuts strings on UTF-8 boundaries, and
 * SanitizeForUpload shortens long strings with that marker and replaces the whole payload with
 * markers when the event is still too large.
 */
#include "event/policy.h"

#include <gtest/gtest.h>

namespace varnel::event {
namespace {

// Only the payload varies between cases; the id, time and session are fixed.
Event toolRan(Json payload) { return Event{"evt_1", kToolRan, Time::FromUnix(1700000000), "s", std::move(payload)}; }

// Non-tool_ran events always upload, even with a bookkeeping tool name. For bookkeeping tools, a
// non-zero exit code, at least 60000 ms, or stderr with text left after trimming makes the event
// upload; exit_code counts only as a whole number, so 2.0 counts while 2.5 or "2" count as absent.
TEST(ShouldUploadTest, RulesInOrder) {
  struct Case {
    const char* name;
    Event e;
    bool want;
  };
  // Other tools, tool events without a name or payload, and exec_command runs with no or a blank
  // command all upload; otherwise the command is normalized, so "  LS   -la " becomes the
  // read-only "ls -la" and is dropped, while redirection into a file, cd then npm test, and cat of
  // a Makefile keep the event.
  const Case cases[] = {
      {"other kind, any payload", Event{"evt_1", kTokenUsage, Time(), "", Json{{"command_name", "update_plan"}}}, true},
      {"bookkeeping tool", toolRan({{"command_name", "update_plan"}}), false},
      {"bookkeeping tool that failed", toolRan({{"command_name", "update_plan"}, {"exit_code", 1}}), true},
      {"bookkeeping tool with exit 0", toolRan({{"command_name", "update_plan"}, {"exit_code", 0}}), false},
      {"exit code as whole double", toolRan({{"command_name", "get_goal"}, {"exit_code", 2.0}}), true},
      {"exit code as fraction is absent", toolRan({{"command_name", "get_goal"}, {"exit_code", 2.5}}), false},
      {"exit code as string is absent", toolRan({{"command_name", "get_goal"}, {"exit_code", "2"}}), false},
      {"just under slow", toolRan({{"command_name", "get_goal"}, {"duration_ms", 59999}}), false},
      {"slow", toolRan({{"command_name", "get_goal"}, {"duration_ms", 60000}}), true},
      {"blank stderr", toolRan({{"command_name", "get_goal"}, {"stderr_redacted", " \n\t"}}), false},
      {"stderr", toolRan({{"command_name", "get_goal"}, {"stderr_redacted", " boom "}}), true},
      {"stderr not a string", toolRan({{"command_name", "get_goal"}, {"stderr_redacted", 5}}), false},
      {"other tool", toolRan({{"command_name", "apply_patch"}}), true},
      {"no tool name", toolRan(Json::object()), true},
      {"no payload", toolRan(Json()), true},
      {"exec without cmd", toolRan({{"command_name", "exec_command"}}), true},
      {"exec with blank cmd", toolRan({{"command_name", "exec_command"}, {"cmd", "   "}}), true},
      {"ls in capitals with extra blanks", toolRan({{"command_name", "exec_command"}, {"cmd", "  LS   -la "}}), false},
      {"cat redirected", toolRan({{"command_name", "exec_command"}, {"cmd", "cat a.txt > b.txt"}}), true},
      {"git status", toolRan({{"command_name", "exec_command"}, {"cmd", "git status"}}), false},
      {"git status with options", toolRan({{"command_name", "exec_command"}, {"cmd", "git status --short"}}), false},
      {"cd then npm test", toolRan({{"command_name", "exec_command"}, {"cmd", "cd web && npm test"}}), true},
      {"pwd", toolRan({{"command_name", "exec_command"}, {"cmd", "pwd"}}), false},
      {"cat of Makefile is significant", toolRan({{"command_name", "exec_command"}, {"cmd", "cat Makefile"}}), true},
      {"unknown command", toolRan({{"command_name", "exec_command"}, {"cmd", "python3 x.py"}}), true},
      {"prefix needs its blank", toolRan({{"command_name", "exec_command"}, {"cmd", "lsof -i"}}), true},
  };
  // A read-only prefix needs its following blank, so "lsof -i" is not taken for ls and still
  // uploads.
  for (const Case& c : cases) EXPECT_EQ(ShouldUpload(c.e), c.want) << c.name;
}

TEST(CommandTest, NormalizeAndClassify) {
  // Normalizing trims, lowercases and folds runs of blanks, tabs and newlines into one space;
  // whitespace alone gives "".
  EXPECT_EQ(normalizeCommand("\t Git   STATUS\n -s "), "git status -s");
  EXPECT_EQ(normalizeCommand(" \n"), "");
  struct Case {
    const char* cmd;
    bool read_only;
  };
  // sed counts as read-only only with -n, tee or >> make a command writing, git log and docker
  // compose logs are read-only while git stash is not, and an empty command is not read-only.
  const Case cases[] = {
      {"rg foo", true},          {"grep -n x f", true},    {"sed -n 1,5p f", true}, {"sed -i s/a/b/ f", false},
      {"cat f | tee out", false}, {"cat f >> out", false}, {"cat f>out", true},     {"pwd", true},
      {"pwd -p", true},         {"git log --oneline", true}, {"git stash", false}, {"docker compose logs web", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isReadOnlyCommand(c.cmd), c.read_only) << c.cmd;
  // Significance looks past the cd prefix to cargo test; cargo check is not significant.
  EXPECT_TRUE(isSignificantCommand("cd x && cargo test --all"));
  EXPECT_FALSE(isSignificantCommand("cargo check"));
}

TEST(TruncateTest, CutsOnCharacterBoundaries) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* name;
    std::string in;
    int64_t limit;
    std::string want;
    bool cut;
  };
  // A cut keeps the limit minus 14 bytes and appends the 14-byte "...[truncated]", so limit 16
  // keeps "ab". A limit at or below zero gives "", still flagged as cut, and a limit below the
  // marker's length cuts with no marker, as "abcd" for 4.
  const Case cases[] = {
      {"fits", "abc", 3, "abc", false},
      {"ascii", "abcdefghijklmnopq", 16, "ab...[truncated]", true},
      {"zero limit", "abc", 0, "", true},
      {"negative limit", "abc", -1, "", true},
      {"limit below marker", "abcdef", 4, "abcd", true},
      // keep = 2 would split the euro sign; backs off to its first byte.
      {"split character", "a" + euro + "xyzxyzxyzxyzxyz", 16, "a...[truncated]", true},
      {"split below marker", euro + euro, 4, euro, true},
      {"invalid byte early", "a\xFF" "bcdefghijklmnopqr", 16, "a...[truncated]", true},
  };
  // The cut backs off to a character start: limit 16 on "a" plus the euro sign would keep the
  // euro's first byte, so only "a" stays; two euro signs at limit 4 keep one whole sign; an
  // invalid byte at the cut is dropped the same way.
  for (const Case& c : cases) {
    bool cut = false;
    std::string got = truncateStringBytes(c.in, c.limit, &cut);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(cut, c.cut) << c.name;
    // The result never exceeds the limit, with a negative limit taken as 0.
    EXPECT_LE(static_cast<int64_t>(got.size()), std::max<int64_t>(c.limit, 0)) << c.name;
  }
}

TEST(SanitizeTest, CutsLongStringsEverywhereAndMarksPayload) {
  // One byte over kStringLimit forces a cut at the top level, in a nested object and inside an
  // array element.
  const std::string longer(kStringLimit + 1, 'y');
  Event e = toolRan({{"long", longer}, {"nested", {{"inner", longer}}}, {"list", Json::array({Json{{"deep", longer}}, 7})}});
  const Json original = e.Payload;

  Result<Sanitized> got = SanitizeForUpload(e);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->changed);
  const Json& p = got->event.Payload;
  // Each cut string is exactly kStringLimit bytes: the limit minus 14 y's plus the 14-byte marker.
  const std::string want = std::string(kStringLimit - 14, 'y') + "...[truncated]";
  // Compared with == so that a failure does not print 64 KiB strings.
  EXPECT_TRUE(p["long"] == want);
  EXPECT_TRUE(p["nested"]["inner"] == want);
  EXPECT_TRUE(p["list"][0]["deep"] == want);
  EXPECT_EQ(p["list"][1], 7);
  EXPECT_EQ(p["_client_truncated"], true);
  EXPECT_FALSE(p.contains("_client_payload_dropped"));
  EXPECT_TRUE(e.Payload == original);  // the input is untouched
}

TEST(SanitizeTest, StringAtTheLimitAndLongKeysStayWhole) {
  // A string of exactly kStringLimit bytes is not cut and a key longer than the limit stays whole,
  // so nothing changes.
  const std::string exact(kStringLimit, 'x');
  const std::string long_key(kStringLimit + 10, 'k');
  Event e = toolRan({{"exact", exact}, {long_key, 1}});
  Result<Sanitized> got = SanitizeForUpload(e);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->changed);
  EXPECT_TRUE(got->event.Payload == e.Payload);
}

TEST(SanitizeTest, SmallEventsPassUnchanged) {
  // A null payload and a small object both pass through byte for byte.
  for (Json payload : {Json(), Json{{"a", "b"}, {"n", 1}}}) {
    Event e = toolRan(payload);
    Result<Sanitized> got = SanitizeForUpload(e);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->changed);
    EXPECT_EQ(EncodeEvent(got->event), EncodeEvent(e));
  }
}

TEST(SanitizeTest, OversizedEventKeepsOnlyMarkers) {
  Json payload = Json::object();
  // None of the five strings is cut, but together they make the event too large, so the payload
  // gives way to the two markers while the id, type, session and time stay.
  for (int i = 0; i < 5; ++i) payload["k" + std::to_string(i)] = std::string(60000, 'z');  // none cut, 300 KB total
  Event e{"evt_big", kPromptSubmitted, Time::FromUnix(1700000000), "sess-7", payload};
  Result<Sanitized> got = SanitizeForUpload(e);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->changed);
  EXPECT_EQ(got->event.Payload, (Json{{"_client_payload_dropped", true}, {"_client_truncated", true}}));
  EXPECT_EQ(got->event.ID, "evt_big");
  EXPECT_EQ(got->event.Type, kPromptSubmitted);
  EXPECT_EQ(got->event.SessionID, "sess-7");
  EXPECT_EQ(got->event.OccurredAt, e.OccurredAt);
  EXPECT_EQ(e.Payload, payload);
}

TEST(SanitizeTest, Errors) {
  // Sanitizing validates first and returns Validate's message.
  EXPECT_EQ(SanitizeForUpload(Event{"evt_1", "", Time(), "", Json()}).error().message(), "event missing id or type");
  // Even without its payload the event is too large: its session id alone.
  Event huge{"evt_1", kToolRan, Time(), std::string(kEventSizeLimit, 's'), Json()};
  // A session id of kEventSizeLimit bytes makes even the marker-only event too large, and the
  // message reports that encoding's size.
  Result<Sanitized> got = SanitizeForUpload(huge);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "event payload too large after dropping payload: " +
                std::to_string(EncodeEvent(Event{huge.ID, huge.Type, huge.OccurredAt, huge.SessionID,
                                                 Json{{"_client_payload_dropped", true}, {"_client_truncated", true}}})
                                   .size()) +
                " bytes");
}

}  // namespace
}  // namespace varnel::event
