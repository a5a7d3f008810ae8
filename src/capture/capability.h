// Capability events: which Codex capabilities a session uses (sub-agents,
// plan mode and plans, web search, skills, MCP servers, browser, computer-use
// and JavaScript tools, images), classified into category, name and action.
//
// All functions are pure and thread-safe.
#ifndef VARNEL_CAPTURE_CAPABILITY_H_
#define VARNEL_CAPTURE_CAPABILITY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "event/event.h"

namespace varnel::capture {

// {category, name, action, confidence: "strong"} plus every entry of
// `details` (an object or null) except null values and strings that are
// blank; a detail may replace a base entry.
Json capabilityPayload(std::string_view category, std::string_view name, std::string_view action,
                       const Json& details = Json());

// The codex_capability_used event. Identity: "rollout", "capability",
// offset, call ID, category, action, name (joined by one zero byte).
event::Event buildCapabilityEvent(Time occurred_at, std::string_view session_id,
                                  int64_t line_start_offset, std::string_view call_id,
                                  const Json& payload);

// The sub-agent capability of a session_meta `source` value (nullptr when
// absent) that holds {"subagent": {"thread_spawn": ...}}.
std::optional<Json> sessionSourceCapability(const Json* source, std::string_view session_id);

// Whether a raw collaboration mode value (nullptr when absent) names plan
// mode: the string "plan" or an object whose "mode" is "plan" (trimmed,
// case-insensitive).
bool isPlanModeJSON(const Json* raw);

// The capability of a tool call `name` with its decoded arguments (nullptr
// when absent or not an object).
std::optional<Json> toolCapability(std::string_view name, const Json* args);

// Helpers of toolCapability, exposed for tests.
bool isImageTool(std::string_view lower_name);
std::tuple<int64_t, int64_t, int64_t> planStepCounts(const Json* args);  // total, completed, pending
std::vector<std::string> planStepLabels(const Json* args);
std::string sanitizePlanStepLabel(std::string_view s);
Json subagentToolExtra(const Json* args);
std::string firstChildSessionID(const Json* m);
std::string skillNameFromToolArgs(std::string_view lower_name, const Json* args);
std::string skillNameFromText(std::string_view s);

}  // namespace varnel::capture

#endif  // VARNEL_CAPTURE_CAPABILITY_H_
