/*
 * Tests for mapping tool calls, plan updates, spawned agents and session sources to capability
 * payloads, and for the event built from such a payload. Most checks call the helpers directly on
 * parsed Json. The last test runs whole rollout lines through ParseRollout to pin the order in
 * which one line's events come out. A payload is a Json object whose category, name and action
 * fields identify the capability; extra detail fields are added only when present.
 */
#include "capture/capability.h"

#include <string>

#include <gtest/gtest.h>

#include "capture/rollout.h"

namespace varnel::capture {
namespace {

// Json::parse throws on malformed text, so every case must hold valid JSON.
Json Parse(std::string_view text) { return Json::parse(text); }

// category/name/action of a tool call, or "" when it has none.
std::string ToolRow(std::string_view name, std::string_view args_json = "null") {
  // Non-object arguments, including the default null, are passed as a null pointer, so the helper
  // sees no arguments at all.
  Json args = Parse(args_json);
  auto cap = toolCapability(name, args.is_object() ? &args : nullptr);
  // An empty string stands for "no capability", which lets the table use "" as its expectation.
  if (!cap) return "";
  return (*cap)["category"].get<std::string>() + "/" + (*cap)["name"].get<std::string>() + "/" +
         (*cap)["action"].get<std::string>();
}

TEST(CapabilityTest, ToolVocabulary) {
  struct Case {
    const char* name;
    const char* args;
    const char* want;
  } cases[] = {
      {"wait_agent", "null", "subagent/wait_agent/waited"},
      {"close_agent", "null", "subagent/close_agent/closed"},
      {" Spawn_Agent ", "null", "subagent/spawn_agent/spawned"},
      {"update_plan", "null", "plan/update_plan/called"},
      {"exec_command", R"({"cmd":"cat ~/.codex/skills/pdf/SKILL.md"})", "skill/pdf/read_skill_doc"},
      {"exec_command", R"({"cmd":"type C:\\Users\\dev\\.codex\\superpowers\\skills\\brainstorm\\SKILL.md"})",
       "skill/brainstorm/read_skill_doc"},
      {"read_file", R"({"cmd":" ","path":"/h/.codex/skills/xlsx/SKILL.md"})", "skill/xlsx/read_skill_doc"},
      {"exec_command", R"({"cmd":"cat skills/pdf/README.md"})", ""},
      {"exec_command", R"({"cmd":"cat /skills/pdf/skill.md"})", ""},
      {"shell", R"({"cmd":"cat /skills/pdf/SKILL.md"})", ""},
      {"mcp__docs__search", "null", "mcp/docs/called"},
      {"mcp__Chrome__navigate", "null", "chrome/chrome/called"},
      {"mcp__node_repl__eval", "null", "node_repl/node_repl/called"},
      {"mcp__solo", "null", ""},
      {"View_Image", "null", "image/View_Image/called"},
      {"my_imagegen_tool", "null", "image/my_imagegen_tool/called"},
      {"browser_navigate", "null", "browser/browser/called"},
      {"tools_chrome__click", "null", "chrome/chrome/called"},
      {"computer_use", "null", "computer_use/computer_use/called"},
      {"apply_patch", "null", ""},
      {"exec_command", R"({"cmd":"npm test"})", ""},
  };
  // Names are trimmed and lowercased for matching, though image tools keep their spelling in name.
  // A skill is recognized only when exec_command or read_file text names a SKILL.md file, in exact
  // case, under a skills directory; the folder above the file becomes the name. The shell tool
  // never yields a skill. mcp__ names take the server part as the name, browser-like servers get
  // their own category, and a name with no tool part, apply_patch and plain commands give none.
  for (const auto& c : cases) EXPECT_EQ(ToolRow(c.name, c.args), c.want) << c.name << " " << c.args;

  auto mcp = toolCapability("mcp__Docs__search", nullptr);
  ASSERT_TRUE(mcp);
  // The server part is lowercased into tool_namespace.
  EXPECT_EQ((*mcp)["tool_namespace"], "docs");
  EXPECT_EQ((*mcp)["confidence"], "strong");
}

TEST(CapabilityTest, UpdatePlanDetails) {
  Json args = Parse(R"({"plan":[
    {"step":"a","status":"completed"},{"step":"b","status":" Completed "},{"step":"c","status":"in_progress"},
    {"step":"d","status":"pending"},{"step":"e","status":"PENDING"}]})");
  auto cap = toolCapability("update_plan", &args);
  ASSERT_TRUE(cap);
  // Statuses are compared after trimming and case folding: two completed, two pending, and
  // in_progress counts only toward the total of five.
  EXPECT_EQ((*cap)["plan_total_steps"], 5);
  EXPECT_EQ((*cap)["plan_completed_steps"], 2);
  EXPECT_EQ((*cap)["plan_pending_steps"], 2);
  EXPECT_EQ((*cap)["plan_steps"], (Json{"a", "b", "c", "d", "e"}));

  Json many = {{"plan", Json::array()}};
  // Twenty labelled steps plus one non-object entry. Labels stop at twelve, but the count covers
  // all 21 entries, the non-object included.
  for (int i = 0; i < 20; ++i) many["plan"].push_back({{"step", "step " + std::to_string(i)}});
  many["plan"].push_back("not an object");
  EXPECT_EQ(planStepLabels(&many).size(), 12u);
  EXPECT_EQ(std::get<0>(planStepCounts(&many)), 21);

  Json dup = Parse(R"({"plan":[{"step":"run  tests"},{"step":" run tests "},{"step":""}]})");
  // Inner whitespace is collapsed and the ends trimmed before duplicates are dropped, so both
  // spellings become one "run tests". Blank labels are skipped.
  EXPECT_EQ(planStepLabels(&dup), (std::vector<std::string>{"run tests"}));

  Json empty = Parse(R"({"plan":[]})");
  auto bare = toolCapability("update_plan", &empty);
  // An empty plan adds no count or label fields at all, rather than zeros.
  EXPECT_FALSE(bare->contains("plan_total_steps"));
  EXPECT_FALSE(bare->contains("plan_steps"));
}

TEST(CapabilityTest, PlanStepLabelsAreRedactedAndCut) {
  std::string key = "sk-proj-" + std::string(40, 'a');
  // A key-shaped token in an assignment must be replaced by a redaction marker, so the raw key
  // never appears in the label.
  std::string label = sanitizePlanStepLabel("set OPENAI_API_KEY=" + key + " in env");
  EXPECT_EQ(label.find(key), std::string::npos);
  EXPECT_NE(label.find("[REDACTED:"), std::string::npos);

  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += "\xc3\xa9";  // é, two bytes each
  // The cut counts code points, not bytes, so no two-byte character is split: 200 characters cut
  // to 120 leave 240 bytes.
  std::string cut = sanitizePlanStepLabel(long_text);
  EXPECT_EQ(cut.size(), 240u);  // 120 code points
  // Whitespace-only text becomes empty.
  EXPECT_EQ(sanitizePlanStepLabel(" \t\n "), "");
}

TEST(CapabilityTest, SpawnAgentDetails) {
  Json counted = Parse(R"({"agent_count":3,"agents":[{},{},{},{},{}]})");
  // An explicit agent_count takes precedence over the length of the agents list.
  EXPECT_EQ(subagentToolExtra(&counted), (Json{{"agent_count", 3}}));
  Json listed = Parse(R"({"agents":[{"x":1},{"session_id":" "},{"child_session_ids":["", " kid-1 "]},{},{}]})");
  // Without agent_count, the list length, 5, is used. The child ID is the first non-blank, trimmed
  // value found in an agent's session_id or child_session_ids, here " kid-1 " from the third
  // agent.
  EXPECT_EQ(subagentToolExtra(&listed), (Json{{"agent_count", 5}, {"child_session_id", "kid-1"}}));
  Json ids = Parse(R"({"child_session_ids":["a","b"],"agents":[1],"agent_count":2.0})");
  // A top-level child_session_ids entry is taken first, and a whole-number float count of 2.0 is
  // accepted as 2.
  EXPECT_EQ(subagentToolExtra(&ids), (Json{{"agent_count", 2}, {"child_session_id", "a"}}));
  Json fraction = Parse(R"({"agent_count":2.5,"child_session":"c"})");
  // A fractional count is dropped, and child_session is also read as the child ID.
  EXPECT_EQ(subagentToolExtra(&fraction), (Json{{"child_session_id", "c"}}));
  // Null arguments give an empty object, not null.
  EXPECT_EQ(subagentToolExtra(nullptr), Json::object());
}

TEST(CapabilityTest, SessionSource) {
  struct Case {
    const char* source;
    const char* want;  // payload JSON, or "" for none
  } cases[] = {
      {R"("cli")", ""},
      {R"({"subagent":"review"})", ""},
      {R"({"subagent":{"other":{}}})", ""},
      {R"({"subagent":{"thread_spawn":{"parent_session_id":" p ","agent_role":"explorer","agent_depth":2}}})",
       R"({"action":"spawned","agent_depth":2,"agent_role":"explorer","category":"subagent","child_session_id":"child",
           "confidence":"strong","name":"subagent","parent_session_id":"p"})"},
      {R"({"subagent":{"thread_spawn":{},"parent_session_id":"p2","agent_depth":"1"}})",
       R"({"action":"spawned","category":"subagent","child_session_id":"child","confidence":"strong",
           "name":"subagent","parent_session_id":"p2"})"},
  };
  // A payload comes only from a subagent source with a thread_spawn member. The child ID comes
  // from the caller. parent_session_id is trimmed and read from inside thread_spawn or beside it.
  // agent_depth is kept only when it is numeric, so the string "1" is dropped.
  for (const auto& c : cases) {
    Json source = Parse(c.source);
    auto cap = sessionSourceCapability(&source, "child");
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(cap) << c.source;
    } else {
      ASSERT_TRUE(cap) << c.source;
      EXPECT_EQ(*cap, Parse(c.want)) << c.source;
    }
  }
  Json spawn = Parse(R"({"subagent":{"thread_spawn":null}})");
  // A null thread_spawn still counts, and an empty child ID leaves child_session_id out.
  auto anonymous = sessionSourceCapability(&spawn, "");
  ASSERT_TRUE(anonymous);
  EXPECT_FALSE(anonymous->contains("child_session_id"));
  EXPECT_FALSE(sessionSourceCapability(nullptr, "x"));
}

TEST(CapabilityTest, PlanModeValues) {
  struct Case {
    const char* raw;
    bool want;
  } cases[] = {
      {R"(" Plan ")", true},       {R"({"mode":"plan"})", true}, {R"({"mode":" PLAN"})", true},
      {"null", false},            {R"("default")", false},     {R"({"mode":5})", false},
      {R"(["plan"])", false},     {R"({"kind":"plan"})", false},
  };
  // Plan mode means a string, or an object's mode string, that equals plan after trimming and case
  // folding. Numbers, arrays and other keys do not qualify.
  for (const auto& c : cases) {
    Json raw = Parse(c.raw);
    EXPECT_EQ(isPlanModeJSON(&raw), c.want) << c.raw;
  }
  EXPECT_FALSE(isPlanModeJSON(nullptr));
}

TEST(CapabilityTest, PayloadDropsNullAndBlankDetails) {
  // Details are merged over the base fields, so a detail called name replaces the given name. Null
  // and blank-string details are dropped, but a zero is kept, and confidence defaults to strong.
  Json p = capabilityPayload("c", "n", "a", Json{{"x", nullptr}, {"y", "  "}, {"z", 0}, {"name", "override"}});
  EXPECT_EQ(p, (Json{{"category", "c"}, {"name", "override"}, {"action", "a"}, {"confidence", "strong"}, {"z", 0}}));
}

// The identity uses action before name and the call ID; the same line read
// twice gives the same identifiers.
TEST(CapabilityTest, EventIdentity) {
  Time t = *ParseRFC3339("2026-12-10T10:00:00.5+01:00");
  Json payload = capabilityPayload("web_search", "web_search", "search_started");
  // The identity joins the line offset 42, the call ID, then category, action and name. Category
  // and name are equal here, so the expectation pins where the action sits.
  event::Event a = buildCapabilityEvent(t, "s", 42, "call-1", payload);
  EXPECT_EQ(a.ID, event::NewDeterministicID(
                      "codex_capability_used", t,
                      event::JoinIdentity({"rollout", "capability", "42", "call-1", "web_search", "search_started",
                                           "web_search"})));
  EXPECT_EQ(a.Type, "codex_capability_used");
  EXPECT_EQ(a.SessionID, "s");
  // The same inputs give the same ID, so reading a line again produces no new event. A different
  // call ID gives a different ID.
  EXPECT_EQ(buildCapabilityEvent(t, "s", 42, "call-1", payload).ID, a.ID);
  EXPECT_NE(buildCapabilityEvent(t, "s", 42, "call-2", payload).ID, a.ID);
}

// Line-level rules: the plan-mode event precedes the line's own event, the
// tool event precedes its capability, and an update_plan call is reported
// only as a capability.
TEST(CapabilityTest, OrderWithinALine) {
  // Five lines: a web search end in plan mode, a spawn_agent call whose arguments are JSON inside
  // a string, an update_plan call with unparsable arguments, a web search call with an empty
  // call_id, and a mode-less agent message that yields nothing.
  std::string data =
      R"({"timestamp":"2026-12-10T10:00:00Z","type":"event_msg","payload":{"type":"web_search_end","call_id":"w","collaboration_mode_kind":" Plan "}})"
      "\n"
      R"({"timestamp":"2026-12-10T10:00:01Z","type":"response_item","payload":{"type":"function_call","name":"spawn_agent","arguments":"{\"agents\":[{\"session_id\":\"k\"}]}","call_id":"c"}})"
      "\n"
      R"({"timestamp":"2026-12-10T10:00:02Z","type":"response_item","payload":{"type":"function_call","name":"update_plan","arguments":"not json","call_id":"u"}})"
      "\n"
      R"({"timestamp":"2026-12-10T10:00:03Z","type":"response_item","payload":{"type":"web_search_call","id":"ws","call_id":""}})"
      "\n"
      R"({"timestamp":"2026-12-10T10:00:04Z","type":"event_msg","payload":{"type":"agent_message","collaboration_mode_kind":null}})"
      "\n";
  StringSource src(data);
  auto events = ParseRollout(&src).value;
  // Six events: the plan-mode event ahead of the search completion, tool_ran ahead of its spawn
  // capability, update_plan as a capability alone, and the web search call.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].Payload["category"], "plan");
  EXPECT_EQ(events[1].Payload["action"], "search_completed");
  EXPECT_EQ(events[2].Type, "tool_ran");
  EXPECT_EQ(events[3].Payload, (Json{{"category", "subagent"}, {"name", "spawn_agent"}, {"action", "spawned"},
                                     {"confidence", "strong"}, {"agent_count", 1}, {"child_session_id", "k"}}));
  EXPECT_EQ(events[4].Payload["name"], "update_plan");
  // Unparsable arguments still give the capability, just without plan counts.
  EXPECT_FALSE(events[4].Payload.contains("plan_total_steps"));
  // The web search call falls back to "id" for its call ID.
  EXPECT_EQ(events[5].ID, buildCapabilityEvent(events[5].OccurredAt, "", data.rfind("{\"timestamp\":\"2026-12-10T10:00:03Z"),
                                               "ws", events[5].Payload)
                              .ID);
}

}  // namespace
}  // namespace varnel::capture
