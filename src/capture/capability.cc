/*
 * Classifies Codex tool calls and session sources into capability payloads and wraps them as
 * events. toolCapability tries fixed tool names first, then update_plan, skill-doc reads, MCP tool
 * names, image tools and finally browser-style names, returning the first match; its helpers pull
 * plan step counts and labels, child session IDs and skill names out of decoded arguments.
 * capabilityPayload gives every result the same base shape, and buildCapabilityEvent turns a
 * payload into an event whose identity comes from the line offset, call ID and classification.
 */
#include "capture/capability.h"

#include <algorithm>
#include <array>

#include <re2/re2.h>

#include "base/strings.h"
#include "capture/text.h"
#include "redact/redact.h"

namespace varnel::capture {
namespace {

constexpr size_t kMaxPlanLabels = 12;
constexpr size_t kMaxPlanLabelCodePoints = 120;

// Member `key` of `m` when `m` is an object, else nullptr.
const Json* member(const Json* m, std::string_view key) {
  if (m == nullptr || !m->is_object()) return nullptr;
  return JsonMember(*m, key);
}

std::string stringMember(const Json* m, std::string_view key) {
  const Json* v = member(m, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

std::string trimmedStringMember(const Json* m, std::string_view key) {
  return std::string(trimSpace(stringMember(m, key)));
}

const Json* listMember(const Json* m, std::string_view key) {
  const Json* v = member(m, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

// Length in bytes of the first `n` code points of valid UTF-8 `s`.
size_t prefixBytesForCodePoints(std::string_view s, size_t n, size_t* count) {
  size_t i = 0, cps = 0;
  while (i < s.size() && cps < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The sequence length comes from the lead byte alone; a stray continuation or invalid byte
    // counts as one code point, and the min keeps a sequence cut short at the end from running
    // past the string.
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    i = std::min(s.size(), i + len);
    ++cps;
  }
  *count = cps;
  return i;
}

}  // namespace

Json capabilityPayload(std::string_view category, std::string_view name, std::string_view action,
                       const Json& details) {
  Json p = Json::object();
  p["category"] = category;
  p["name"] = name;
  p["action"] = action;
  p["confidence"] = "strong";
  if (details.is_object()) {
    for (const auto& [k, v] : details.items()) {
      if (v.is_null()) continue;
      if (v.is_string() && trimSpace(v.get_ref<const std::string&>()).empty()) continue;
      // Details are written after the base entries, so a detail named "confidence" or "name"
      // replaces that entry.
      p[k] = v;
    }
  }
  return p;
}

event::Event buildCapabilityEvent(Time occurred_at, std::string_view session_id,
                                  int64_t line_start_offset, std::string_view call_id,
                                  const Json& payload) {
  std::string category = stringMember(&payload, "category");
  std::string action = stringMember(&payload, "action");
  std::string name = stringMember(&payload, "name");
  std::string offset = std::to_string(line_start_offset);
  // Category, action and name are part of the identity, so different capabilities from one call on
  // one line get different identities.
  std::string identity = event::JoinIdentity({"rollout", "capability", offset, call_id, category, action, name});
  event::Event e;
  e.ID = event::NewDeterministicID(event::kCodexCapabilityUsed, occurred_at, identity);
  e.Type = event::kCodexCapabilityUsed;
  e.OccurredAt = occurred_at;
  e.SessionID = session_id;
  e.Payload = payload;
  return e;
}

std::optional<Json> sessionSourceCapability(const Json* source, std::string_view session_id) {
  const Json* subagent = member(source, "subagent");
  if (subagent == nullptr || !subagent->is_object()) return std::nullopt;
  const Json* spawn = JsonMember(*subagent, "thread_spawn");
  if (spawn == nullptr) return std::nullopt;
  // A thread_spawn that is an empty object or not an object leaves the details to be read from the
  // subagent object itself.
  const Json* details = spawn->is_object() && !spawn->empty() ? spawn : subagent;

  Json extra = Json::object();
  extra["child_session_id"] = session_id;
  if (std::string v = trimmedStringMember(details, "parent_session_id"); !v.empty()) extra["parent_session_id"] = v;
  if (std::string v = trimmedStringMember(details, "agent_role"); !v.empty()) extra["agent_role"] = v;
  if (const Json* d = member(details, "agent_depth")) {
    // An agent_depth that does not convert to an integer is left out.
    if (auto depth = JsonToInt64(*d)) extra["agent_depth"] = *depth;
  }
  return capabilityPayload("subagent", "subagent", "spawned", extra);
}

bool isPlanModeJSON(const Json* raw) {
  if (raw == nullptr || raw->is_null()) return false;
  if (raw->is_string()) return EqualFoldASCII(trimSpace(raw->get_ref<const std::string&>()), "plan");
  if (raw->is_object()) return EqualFoldASCII(trimmedStringMember(raw, "mode"), "plan");
  return false;
}

bool isImageTool(std::string_view l) {
  return l == "view_image" || l == "image_query" || l.find("imagegen") != std::string_view::npos ||
         l.find("generate_image") != std::string_view::npos;
}

std::tuple<int64_t, int64_t, int64_t> planStepCounts(const Json* args) {
  const Json* plan = listMember(args, "plan");
  if (plan == nullptr) return {0, 0, 0};
  int64_t total = 0, completed = 0, pending = 0;
  for (const Json& item : *plan) {
    ++total;
    // Any other status, such as "in_progress", or a non-object item counts only toward the total:
    // completed, in_progress, pending gives {3, 1, 1}.
    std::string status = ToLowerASCII(trimmedStringMember(&item, "status"));
    if (status == "completed") ++completed;
    if (status == "pending") ++pending;
  }
  return {total, completed, pending};
}

std::string sanitizePlanStepLabel(std::string_view s) {
  std::string collapsed = joinFields(s);
  if (collapsed.empty()) return "";
  // The length cut comes after redaction, so the 120-code-point limit applies to the redacted
  // text.
  std::string text = redact::Redact(collapsed).text;
  size_t cps = 0;
  size_t cut = prefixBytesForCodePoints(text, kMaxPlanLabelCodePoints, &cps);
  if (cut < text.size()) text.resize(cut);
  return text;
}

std::vector<std::string> planStepLabels(const Json* args) {
  std::vector<std::string> labels;
  const Json* plan = listMember(args, "plan");
  if (plan == nullptr) return labels;
  for (const Json& item : *plan) {
    std::string label = sanitizePlanStepLabel(trimmedStringMember(&item, "step"));
    // Duplicates are compared after sanitizing, so two steps that sanitize to the same text keep
    // only the first; blank labels are skipped and at most 12 are kept.
    if (label.empty() || std::find(labels.begin(), labels.end(), label) != labels.end()) continue;
    labels.push_back(std::move(label));
    if (labels.size() == kMaxPlanLabels) break;
  }
  return labels;
}

std::string firstChildSessionID(const Json* m) {
  if (m == nullptr || !m->is_object()) return "";
  // Single-ID keys are tried before ID lists, and lists before nested agents, which are searched
  // recursively in the same order; the first non-blank value wins.
  for (std::string_view key : {"child_session_id", "child_session", "session_id"}) {
    if (std::string v = trimmedStringMember(m, key); !v.empty()) return v;
  }
  for (std::string_view key : {"child_session_ids", "session_ids"}) {
    if (const Json* list = listMember(m, key)) {
      for (const Json& el : *list) {
        if (!el.is_string()) continue;
        std::string_view v = trimSpace(el.get_ref<const std::string&>());
        if (!v.empty()) return std::string(v);
      }
    }
  }
  if (const Json* agents = listMember(m, "agents")) {
    for (const Json& el : *agents) {
      if (!el.is_object()) continue;
      if (std::string v = firstChildSessionID(&el); !v.empty()) return v;
    }
  }
  return "";
}

Json subagentToolExtra(const Json* args) {
  Json extra = Json::object();
  if (const Json* n = member(args, "agent_count")) {
    if (auto count = JsonToInt64(*n)) extra["agent_count"] = *count;
  }
  if (std::string c = firstChildSessionID(args); !c.empty()) extra["child_session_id"] = c;
  // The list sizes are used only when agent_count is absent or does not convert to an integer;
  // child_session_ids takes precedence over agents.
  if (!extra.contains("agent_count")) {
    if (const Json* ids = listMember(args, "child_session_ids")) {
      extra["agent_count"] = static_cast<int64_t>(ids->size());
    } else if (const Json* agents = listMember(args, "agents")) {
      extra["agent_count"] = static_cast<int64_t>(agents->size());
    }
  }
  return extra;
}

std::string skillNameFromText(std::string_view s) {
  static const re2::RE2 kSkillDoc(R"re(/(?:superpowers/)?skills/([^/'"\s]+)/SKILL\.md)re");
  std::string text(s);
  // Backslashes become slashes so Windows-style paths match too: "C:\x\skills\foo\SKILL.md" yields
  // "foo".
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string name;
  if (!re2::RE2::PartialMatch(text, kSkillDoc, &name)) return "";
  return name;
}

std::string skillNameFromToolArgs(std::string_view l, const Json* args) {
  if (l != "exec_command" && l != "read_file") return "";
  std::string s = trimmedStringMember(args, "cmd");
  // The command text is checked first; the path is used only when cmd is missing or blank.
  if (s.empty()) s = trimmedStringMember(args, "path");
  return skillNameFromText(s);
}

std::optional<Json> toolCapability(std::string_view name, const Json* args) {
  std::string n(trimSpace(name));
  std::string l = ToLowerASCII(n);

  // Names are compared trimmed and lower-cased, so "Spawn_Agent " matches spawn_agent.
  if (l == "wait_agent") return capabilityPayload("subagent", "wait_agent", "waited");
  if (l == "close_agent") return capabilityPayload("subagent", "close_agent", "closed");
  if (l == "spawn_agent") return capabilityPayload("subagent", "spawn_agent", "spawned", subagentToolExtra(args));
  if (l == "update_plan") {
    Json extra = Json::object();
    auto [total, completed, pending] = planStepCounts(args);
    // Counts are added only for a non-empty plan; an empty or missing plan gives a payload without
    // step counts.
    if (total > 0) {
      extra["plan_total_steps"] = total;
      extra["plan_completed_steps"] = completed;
      extra["plan_pending_steps"] = pending;
    }
    if (auto labels = planStepLabels(args); !labels.empty()) extra["plan_steps"] = labels;
    return capabilityPayload("plan", "update_plan", "called", extra);
  }

  // Only exec_command and read_file calls whose cmd or path names a SKILL.md under a skills
  // directory become skill capabilities.
  if (std::string skill = skillNameFromToolArgs(l, args); !skill.empty()) {
    return capabilityPayload("skill", skill, "read_skill_doc");
  }

  if (l.starts_with("mcp__")) {
    std::vector<std::string_view> pieces;
    std::string_view rest = l;
    // Splits on every "__": "mcp__chrome__click" gives {"mcp", "chrome", "click"}, and the second
    // piece is the namespace.
    for (;;) {
      size_t at = rest.find("__");
      if (at == std::string_view::npos) {
        pieces.push_back(rest);
        break;
      }
      pieces.push_back(rest.substr(0, at));
      rest.remove_prefix(at + 2);
    }
    // A name with fewer than three pieces, such as "mcp__github", is not treated as MCP and falls
    // through to the later checks.
    if (pieces.size() >= 3) {
      std::string ns(pieces[1]);
      Json extra = {{"tool_namespace", ns}};
      // These namespaces get their own category; any other, such as "github", is reported under
      // "mcp" with the namespace as its name.
      if (ns == "chrome" || ns == "browser" || ns == "node_repl" || ns == "computer_use") {
        return capabilityPayload(ns, ns, "called", extra);
      }
      return capabilityPayload("mcp", ns, "called", extra);
    }
  }

  // The image capability keeps the call's trimmed original case as its name, unlike the
  // lower-cased names elsewhere.
  if (isImageTool(l)) return capabilityPayload("image", n, "called");

  for (std::string_view x : {"browser", "chrome", "computer_use", "node_repl"}) {
    // Matches a prefix such as "browser_navigate", or the family name followed by "__" anywhere in
    // the lower-cased name.
    if (l.starts_with(x) || l.find(std::string(x) + "__") != std::string::npos) {
      return capabilityPayload(x, x, "called");
    }
  }
  return std::nullopt;
}

}  // namespace varnel::capture
