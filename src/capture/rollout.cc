/*
 * Turns the lines of one rollout file into events. runLineLoop hands each line to a RolloutParser,
 * which skips lines by shape before decoding, folds session_meta and turn_context into its working
 * RolloutContext, and builds tool, capability, token, prompt, turn and file-change events from
 * response_item and event_msg lines. The session, cwd and repository stamped on events are copies
 * refreshed from the context after each context line. Identities combine the line's start offset
 * and digest, so re-reading the same bytes yields the same identifiers.
 */
#include "capture/rollout.h"

#include <set>
#include <string>
#include <utility>

#include "capture/capability.h"
#include "capture/line_loop.h"
#include "capture/paths.h"
#include "capture/row.h"
#include "capture/text.h"
#include "event/policy.h"

namespace varnel::capture {
namespace {

// Whether a line of this shape can produce an event or change the context;
// lines that cannot are skipped without being decoded (most of a rollout's
// bytes are tool outputs and reasoning that produce nothing).
bool mayProduceEvents(const LineShape& shape, std::string_view line) {
  // A line whose type could not be classified is decoded anyway, so unfamiliar shapes are not
  // skipped.
  if (!shape.type_known) return true;
  const std::string_view t = shape.type;
  if (t == "session_meta" || t == "turn_context") return true;
  // With the payload type unknown, response_item and event_msg lines are decoded so their payload
  // can decide.
  if (!shape.payload_type_known) return t == "response_item" || t == "event_msg";
  const std::string_view pt = shape.payload_type;
  if (t == "response_item") return pt == "web_search_call" || pt == "function_call";
  if (t == "event_msg") {
    // Any event_msg that may carry a collaboration mode kind is kept too, because eventMsg checks
    // plan mode for every type.
    return pt == "token_count" || pt == "user_message" || pt == "task_complete" ||
           pt == "patch_apply_end" || pt == "web_search_end" || mayHoldModeKind(line);
  }
  return false;
}

// A decoded "usage" record; nullopt when the member is absent or null.
struct TokenUsage {
  int64_t input = 0, cached_input = 0, output = 0, reasoning_output = 0, total = 0;
};
bool decodeUsage(const Json* raw, std::optional<TokenUsage>* out) {
  // Absent or null counts as success and leaves *out empty; a non-object or a bad member is a
  // failure that makes tokenCount drop the line.
  if (raw == nullptr || raw->is_null()) return true;
  if (!raw->is_object()) return false;
  Fields f(raw);
  TokenUsage u;
  u.input = f.integer("input_tokens");
  u.cached_input = f.integer("cached_input_tokens");
  u.output = f.integer("output_tokens");
  u.reasoning_output = f.integer("reasoning_output_tokens");
  u.total = f.integer("total_tokens");
  if (!f.ok()) return false;
  *out = u;
  return true;
}

// The state of one ParseRolloutAtWithContext call.
class RolloutParser {
 public:
  // The current session, cwd and repository start as the caller's context, so a parse resumed
  // mid-file keeps attributing events correctly.
  explicit RolloutParser(const RolloutContext& context) : ctx_(context) { refreshCurrent(); }

  void Line(std::string_view line, int64_t start) {
    // classifyLine looks only at the line's shape; decodeRolloutRow runs just for lines that can
    // matter.
    if (!mayProduceEvents(classifyLine(line), line)) return;
    auto row = decodeRolloutRow(line);
    if (!row) return;
    line_ = line;
    // The digest is reset for each line and computed lazily, since only some identities include
    // it.
    digest_.clear();
    start_ = start;
    offset_text_ = std::to_string(start);
    // Event times are converted to UTC, while applySessionMeta receives the timestamp in its
    // original zone.
    t_ = row->timestamp.UTC();
    const Json* payload = row->payload();
    if (row->type == "session_meta") {
      sessionMeta(*row, payload);
    } else if (row->type == "turn_context") {
      turnContext(payload);
    } else if (row->type == "response_item") {
      responseItem(payload);
    } else if (row->type == "event_msg") {
      eventMsg(payload);
    }
  }

  std::vector<event::Event> Take() { return std::move(events_); }

 private:
  void refreshCurrent() {
    session_ = ctx_.SessionID;
    cwd_ = ctx_.CWD;
    repo_ = ctx_.RepoRef;
  }

  const std::string& digest() {
    // An empty digest_ means it has not yet been computed for this line; lineDigest always returns
    // 16 characters, so each line is hashed at most once.
    if (digest_.empty()) digest_ = lineDigest(line_);
    return digest_;
  }

  event::Event newEvent(const char* kind, std::string_view identity, Json payload) const {
    event::Event e;
    e.ID = event::NewDeterministicID(kind, t_, identity);
    e.Type = kind;
    e.OccurredAt = t_;
    e.SessionID = session_;
    e.Payload = std::move(payload);
    return e;
  }

  void capability(std::string_view call_id, const Json& payload) {
    // Capability events take the line's time, session and start offset, plus the given call_id.
    events_.push_back(buildCapabilityEvent(t_, session_, start_, call_id, payload));
  }

  void planMode(std::string_view call_id) {
    capability(call_id, capabilityPayload("plan", "plan", "mode_used", Json{{"mode", "plan"}}));
  }

  void sessionMeta(const RolloutRow& row, const Json* payload) {
    Fields f(payload);
    std::string id = f.str("id"), cwd = f.str("cwd"), cli = f.str("cli_version"), orig = f.str("originator");
    const Json* source = f.raw("source");
    if (!f.ok()) return;
    applySessionMeta(&ctx_, id, cwd, cli, orig, sourceStringFromRaw(source), row.timestamp);
    // refreshCurrent replaces any cwd or repository that a function_call had filled in with the
    // context's values.
    refreshCurrent();
    if (auto cap = sessionSourceCapability(source, session_)) capability("", *cap);
  }

  void turnContext(const Json* payload) {
    Fields f(payload);
    std::string cwd = f.str("cwd");
    const Json* mode = f.raw("collaboration_mode");
    if (!f.ok()) return;
    applyCWD(&ctx_, cwd);
    refreshCurrent();
    if (isPlanModeJSON(mode)) planMode("");
  }

  void responseItem(const Json* payload) {
    Fields f(payload);
    std::string type = f.str("type");
    if (!f.ok()) return;
    if (type == "web_search_call") {
      Fields g(payload);
      std::string id = g.str("id"), call_id = g.str("call_id");
      // The item id is used when call_id is empty.
      capability(call_id.empty() ? id : call_id, capabilityPayload("web_search", "web_search", "search_started"));
    } else if (type == "function_call") {
      functionCall(payload);
    }
  }

  void functionCall(const Json* payload) {
    Fields f(payload);
    std::string name = f.str("name"), arguments = f.str("arguments"), call_id = f.str("call_id");
    // A function_call without a name produces neither the tool event nor a capability.
    if (!f.ok() || name.empty()) return;

    Json out = Json{{"command_name", name}};
    std::optional<Json> args;
    if (!arguments.empty()) {
      // Arguments that are not a JSON object are ignored; the tool event is still built, just
      // without cmd or cwd_repo_ref.
      if (auto parsed = ParseJson(arguments); parsed && parsed->is_object()) args = std::move(*parsed);
    }
    if (args) {
      if (const Json* cmd = JsonMember(*args, "cmd"); cmd && cmd->is_string() && !cmd->get_ref<const std::string&>().empty()) {
        out["cmd"] = *cmd;
      }
      if (const Json* wd = JsonMember(*args, "workdir"); wd && wd->is_string() && !wd->get_ref<const std::string&>().empty()) {
        std::string w = cleanLogPath(wd->get_ref<const std::string&>());
        std::string wr = repoRefFromPath(w);
        // A workdir below the current cwd reports the session's repository; any other workdir
        // reports its own last element. With cwd "/r/app", workdir "/r/app/sub" gives "app", while
        // "/tmp/x" gives "x".
        bool inside = !cwd_.empty() && !repo_.empty() && hasPathPrefix(w, cwd_);
        out["cwd_repo_ref"] = inside ? repo_ : wr;
        // Only an unknown cwd is filled from the workdir, and it lasts until the next context line
        // refreshes the values.
        if (cwd_.empty()) {
          cwd_ = w;
          repo_ = wr;
        }
      }
    }
    std::string identity = event::JoinIdentity({"rollout", "function_call", call_id, name, offset_text_, digest()});
    event::Event e = newEvent(event::kToolRan, identity, std::move(out));
    // The tool event is kept only when ShouldUpload accepts it; the capability below does not
    // depend on that.
    if (event::ShouldUpload(e)) events_.push_back(std::move(e));
    if (auto cap = toolCapability(name, args ? &*args : nullptr)) capability(call_id, *cap);
  }

  void eventMsg(const Json* payload) {
    Fields f(payload);
    std::string type = f.str("type"), call_id = f.str("call_id");
    const Json* mode_kind = f.raw("collaboration_mode_kind");
    if (!f.ok()) return;
    // Plan mode is checked before the type dispatch, so an event_msg of any type can report it in
    // addition to its own event.
    if (isPlanModeJSON(mode_kind)) planMode(call_id);
    if (type == "token_count") {
      tokenCount(payload);
    } else if (type == "user_message") {
      userMessage(payload);
    } else if (type == "task_complete") {
      taskComplete(payload);
    } else if (type == "patch_apply_end") {
      patchApplyEnd(payload);
    } else if (type == "web_search_end") {
      capability(call_id, capabilityPayload("web_search", "web_search", "search_completed"));
    }
  }

  void tokenCount(const Json* payload) {
    const Json* info = Fields(payload).raw("info");
    // A token_count without an info object produces nothing.
    if (info == nullptr || info->is_null() || !info->is_object()) return;
    Fields fi(info);
    int64_t window = fi.integer("model_context_window");
    std::optional<TokenUsage> total, last;
    if (!fi.ok() || !decodeUsage(fi.raw("total_token_usage"), &total) ||
        !decodeUsage(fi.raw("last_token_usage"), &last)) {
      return;
    }
    // Only the last usage is reported; without it, or with a total of zero or less, there is
    // nothing to report.
    if (!last || last->total <= 0) return;
    int64_t cumulative = total ? total->total : 0;
    std::string identity = event::JoinIdentity(
        {"rollout", "token_count", session_, std::to_string(last->input), std::to_string(last->cached_input),
         std::to_string(last->output), std::to_string(last->reasoning_output), std::to_string(last->total),
         std::to_string(cumulative)});
    // Usage figures already seen in this call are dropped, so a repeated token_count is reported
    // once; the set does not survive between calls.
    if (!seen_token_counts_.insert(identity).second) return;
    events_.push_back(newEvent(event::kTokenUsage, identity,
                               Json{{"input_tokens", last->input},
                                    {"cached_input_tokens", last->cached_input},
                                    {"output_tokens", last->output},
                                    {"reasoning_output_tokens", last->reasoning_output},
                                    {"total_tokens", last->total},
                                    {"cumulative_total_tokens", cumulative},
                                    {"model_context_window", window}}));
  }

  void userMessage(const Json* payload) {
    Fields f(payload);
    std::string message = f.str("message");
    if (!f.ok()) return;
    std::string_view text = trimSpace(message);
    // Whitespace-only messages are dropped; the event carries the trimmed text.
    if (text.empty()) return;
    std::string identity = event::JoinIdentity({"rollout", "user_message", session_, offset_text_, digest()});
    events_.push_back(newEvent(event::kPromptSubmitted, identity, Json{{"text", text}}));
  }

  void taskComplete(const Json* payload) {
    Fields f(payload);
    std::string turn_id = f.str("turn_id"), summary = f.str("summary");
    if (!f.ok()) return;
    Json out = Json::object();
    if (!turn_id.empty()) out["turn_id"] = turn_id;
    // An empty turn id and a blank summary are left out of the payload, but the event is still
    // emitted.
    if (std::string_view s = trimSpace(summary); !s.empty()) out["summary"] = s;
    std::string identity = event::JoinIdentity({"rollout", "task_complete", session_, turn_id, offset_text_, digest()});
    events_.push_back(newEvent(event::kTurnCompleted, identity, std::move(out)));
  }

  void patchApplyEnd(const Json* payload) {
    Fields f(payload);
    std::string call_id = f.str("call_id");
    bool success = f.boolean("success");
    const Json* changes = f.raw("changes");
    // Only a successful patch with at least one change yields events.
    if (!f.ok() || !success || changes == nullptr || !changes->is_object() || changes->empty()) return;
    struct Change {
      std::string path, type, diff;
    };
    std::vector<Change> list;
    for (const auto& [path, value] : changes->items()) {  // keys come in ascending byte order
      // One malformed change rejects the whole patch before any event is emitted, which is why the
      // changes are collected into list first.
      if (!value.is_object() && !value.is_null()) return;
      Fields c(&value);
      Change ch{path, c.str("type"), c.str("unified_diff")};
      // move_path is read only so that its check feeds c.ok(); its value is not kept.
      c.str("move_path");
      if (!c.ok()) return;
      list.push_back(std::move(ch));
    }
    int64_t index = 0;
    for (const Change& ch : list) {
      // Paths are made relative to the current cwd; a path that reduces to nothing, such as the
      // cwd itself, becomes "<unknown>".
      std::string rel = normalizeRepoRelativePath(ch.path, cwd_);
      if (rel.empty()) rel = "<unknown>";
      DiffLineCounts counts = countUnifiedDiffLines(ch.diff);
      // index keeps identities distinct for the changes of one patch, in the order of the changes
      // object's keys.
      std::string identity = event::JoinIdentity({"rollout", "patch_apply_end", call_id, ch.type, offset_text_,
                                                  std::to_string(index), rel, digest()});
      Json out = Json{{"path_rel", rel},
                      {"lines_added", counts.added},
                      {"lines_removed", counts.removed},
                      {"patch_tool", "apply_patch"},
                      {"patch_status", "completed"},
                      {"is_new_file", ch.type == "add"}};
      if (!repo_.empty()) out["repo_ref"] = repo_;
      events_.push_back(newEvent(event::kFileChanged, identity, std::move(out)));
      ++index;
    }
  }

  RolloutContext ctx_;  // the working copy
  std::string session_, cwd_, repo_;
  std::set<std::string> seen_token_counts_;
  std::vector<event::Event> events_;

  // The line being handled.
  std::string_view line_;
  std::string digest_;
  int64_t start_ = 0;
  std::string offset_text_;
  Time t_;
};

}  // namespace

ParseOutput<std::vector<event::Event>> ParseRolloutAtWithContext(ByteSource* source, int64_t start_offset,
                                                                 const RolloutContext& context) {
  ParseOutput<std::vector<event::Event>> out;
  RolloutParser parser(context);
  runLineLoop(source, start_offset, &out, [&](std::string_view line, int64_t start) { parser.Line(line, start); });
  // Events are taken after the loop, so those built before a read error are kept.
  out.value = parser.Take();
  return out;
}

ParseOutput<std::vector<event::Event>> ParseRollout(ByteSource* source) {
  // A full parse starts at offset 0 with an empty context.
  return ParseRolloutAtWithContext(source, 0, RolloutContext{});
}

DiffLineCounts countUnifiedDiffLines(std::string_view diff) {
  DiffLineCounts counts;
  size_t i = 0;
  // The loop runs until i passes the size, so a diff ending in a line feed ends with one empty
  // piece, which counts nothing.
  while (i <= diff.size()) {
    size_t j = diff.find('\n', i);
    if (j == std::string_view::npos) j = diff.size();
    std::string_view piece = diff.substr(i, j - i);
    i = j + 1;
    // File headers are skipped, so "--- a\n+++ b\n+x\n-y" counts one added and one removed line.
    if (piece.starts_with("+++") || piece.starts_with("---")) continue;
    if (piece.starts_with('+')) ++counts.added;
    if (piece.starts_with('-')) ++counts.removed;
  }
  return counts;
}

}  // namespace varnel::capture
