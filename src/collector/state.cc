/*
 * Encodes, decodes, loads and saves the collector's persistent State, and holds the helpers that
 * update its per-file records, error counters and Codex runtime facts. EncodeState writes the JSON
 * text by hand through Writer and leaves out zero, empty and unset members. DecodeState reads it
 * back through Decoder, which ignores unknown and null members and keeps the first type error it
 * meets. StateFile::Load falls back to a fresh state when the file is missing, unreadable,
 * malformed or of another version. Save writes through an atomic replace and logs a repeated
 * identical failure only once until a save succeeds.
 */
#include "collector/state.h"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "collector/health.h"

namespace varnel::collector {

namespace {

// Converts to UTC before formatting, so stored times share one zone; Writer::time passes this text
// to ascii without escaping.
std::string timeText(Time t) { return FormatRFC3339Nano(t.UTC()); }

// The state is written after every pass, so it is encoded straight into one
// string (the same text a JSON library would write for these records, member
// by member) rather than through a tree of JSON values.
class Writer {
 public:
  // The text built so far; EncodeState moves it out after the outermost close.
  std::string out;

  // Resets first_ so the new object's first member is written without a leading comma.
  void open() { out += '{'; first_ = true; }
  // Leaves first_ false so a member written after a nested object gets a comma: after "a":{...}
  // the next key starts with ','.
  void close() { out += '}'; first_ = false; }
  // Every key goes through JsonQuote because keys include file paths, session ids and hashes that
  // may hold quotes or backslashes.
  void key(std::string_view k) {
    if (!first_) out += ',';
    out += JsonQuote(k);
    out += ':';
    first_ = false;
  }
  void str(std::string_view k, std::string_view v) { key(k); out += JsonQuote(v); }
  void ascii(std::string_view k, std::string_view v) {  // texts known to need no escaping
    key(k);
    out += '"';
    out += v;
    out += '"';
  }
  void time(std::string_view k, Time t) { ascii(k, timeText(t)); }
  // Integers are written as bare decimal digits from std::to_string, with no quoting.
  void num(std::string_view k, int64_t v) { key(k); out += std::to_string(v); }
  // Only true is ever written; false booleans are expressed by leaving the member out.
  void yes(std::string_view k) { key(k); out += "true"; }
  // Opens a nested object as the value of `k`.
  void object(std::string_view k) { key(k); open(); }
  // An empty set would still give {}, so callers check for emptiness first and leave the member
  // out.
  void trueSet(std::string_view k, const std::set<std::string>& keys) {
    object(k);
    for (const auto& m : keys) yes(m);  // std::set iterates in byte order
    close();
  }
  // Writes a JSON array in list order; an empty list gives [].
  void strings(std::string_view k, const std::vector<std::string>& list) {
    key(k);
    out += '[';
    for (size_t i = 0; i < list.size(); i++) {
      if (i > 0) out += ',';
      out += JsonQuote(list[i]);
    }
    out += ']';
  }

 private:
  bool first_ = true;  // no member written yet in the innermost open object
};

// kind, size and both scan times are always written; every other member only when it is set or
// non-zero. Decoder leaves a member that is absent at the record's fresh value.
void encodeFile(Writer& w, const fileState& f) {
  w.str("kind", f.kind);
  w.num("size", f.size);
  w.time("mod_time", f.mod_time);
  w.time("last_scanned_at", f.last_scanned_at);
  if (f.last_event_at) w.time("last_event_at", *f.last_event_at);
  if (!f.last_error.empty()) w.str("last_error", f.last_error);
  if (!f.session_id.empty()) w.str("session_id", f.session_id);
  if (f.activity_scanned_offset != 0) w.num("activity_scanned_offset", f.activity_scanned_offset);
  if (f.activity_parser_version != 0) w.num("activity_parser_version", f.activity_parser_version);
}

// Follows the same pattern as encodeFile: seen_shas becomes a {sha: true} object, and the flags
// appear only when true.
void encodeRepo(Writer& w, const gitRepoState& r) {
  w.str("root_path", r.root_path);
  w.str("root_hash", r.root_hash);
  w.str("repo_ref", r.repo_ref);
  if (!r.seen_shas.empty()) w.trueSet("seen_shas", r.seen_shas);
  if (r.last_scanned_at) w.time("last_scanned_at", *r.last_scanned_at);
  if (r.last_commit_at) w.time("last_commit_at", *r.last_commit_at);
  if (!r.cursor_sha.empty()) w.str("cursor_sha", r.cursor_sha);
  if (!r.user_email.empty()) w.str("user_email", r.user_email);
  if (r.recent_backfill) w.yes("recent_backfill");
  if (r.disabled) w.yes("disabled");
  if (!r.disabled_reason.empty()) w.str("disabled_reason", r.disabled_reason);
  if (r.backoff_until) w.time("backoff_until", *r.backoff_until);
  if (r.error_count != 0) w.num("error_count", r.error_count);
  if (!r.last_error.empty()) w.str("last_error", r.last_error);
}

// Each session is an object keyed by its id, and last_seen_at is always written. An empty session
// map leaves out the whole "sessions" member.
void encodeActivity(Writer& w, const activityState& a) {
  if (!a.sessions.empty()) {
    w.object("sessions");
    for (const auto& [id, s] : a.sessions) {
      w.object(id);
      w.time("last_seen_at", s.last_seen_at);
      if (s.active) w.yes("active");
      if (!s.active_turn_id.empty()) w.str("active_turn_id", s.active_turn_id);
      if (!s.source_modes.empty()) w.strings("source_modes", s.source_modes);
      w.close();
    }
    w.close();
  }
  if (a.last_snapshot_at) w.time("last_snapshot_at", *a.last_snapshot_at);
  if (!a.last_snapshot_key.empty()) w.str("last_snapshot_key", a.last_snapshot_key);
}

// Decoding follows the usual rules of JSON into typed records: unknown
// members are ignored, null leaves the (fresh) value as it is, a member of
// the wrong type is an error naming its key.
class Decoder {
 public:
  // Holds the first failure only; decoding continues after it, but later failures do not replace
  // it.
  Error err;

  // Returns false so that timeValue can hand failure back to optTime; the message names only the
  // member's own key, not its parent.
  bool fail(std::string_view key, std::string_view what) {
    if (err.ok()) err = Error::New(fmt::format("decode collector state: {}: {}", key, what));
    return false;
  }

  // An absent or null member leaves `out` unchanged, which is how defaults survive members that
  // encoding left out.
  void str(const Json& o, const char* key, std::string& out) {
    const Json* v = JsonMember(o, key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_string()) return void(fail(key, "expected a string"));
    out = v->get<std::string>();
  }
  // Booleans are rejected by the explicit check whatever JsonToInt64 returns for them.
  void int64(const Json& o, const char* key, int64_t& out) {
    const Json* v = JsonMember(o, key);
    if (v == nullptr || v->is_null()) return;
    auto n = JsonToInt64(*v);
    if (!n || v->is_boolean()) return void(fail(key, "expected an integer"));
    out = *n;
  }
  void boolean(const Json& o, const char* key, bool& out) {
    const Json* v = JsonMember(o, key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_boolean()) return void(fail(key, "expected a boolean"));
    out = v->get<bool>();
  }
  // Stores the parsed time in UTC and returns whether it succeeded; a parse failure reports the
  // parser's message under the key.
  bool timeValue(const Json& v, const char* key, Time& out) {
    if (!v.is_string()) return fail(key, "expected a time string");
    auto t = ParseRFC3339(v.get_ref<const std::string&>());
    if (!t.ok()) return fail(key, t.error().message());
    out = t->UTC();
    return true;
  }
  void time(const Json& o, const char* key, Time& out) {
    const Json* v = JsonMember(o, key);
    if (v == nullptr || v->is_null()) return;
    timeValue(*v, key, out);
  }
  // Assigns only on success, so a malformed time leaves `out` unset and also records the error.
  void optTime(const Json& o, const char* key, std::optional<Time>& out) {
    const Json* v = JsonMember(o, key);
    if (v == nullptr || v->is_null()) return;
    Time t;
    if (timeValue(*v, key, t)) out = t;
  }
  // An object member; null when absent or null, nullptr after an error.
  const Json* object(const Json& o, const char* key) {
    const Json* v = JsonMember(o, key);
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_object()) {
      fail(key, "expected an object");
      return nullptr;
    }
    return v;
  }
  // {key: true} sets; entries whose value is false are not members.
  void set(const Json& o, const char* key, std::set<std::string>& out) {
    // Null member values are skipped and false values are not added: {"a":true,"b":false,"c":null}
    // gives {"a"}.
    const Json* v = object(o, key);
    if (v == nullptr) return;
    for (const auto& [k, b] : v->items()) {
      if (b.is_null()) continue;
      if (!b.is_boolean()) return void(fail(key, "expected boolean members"));
      if (b.get<bool>()) out.insert(k);
    }
  }

  // The caller's s.files[path] has already created the entry, so a non-object entry still leaves a
  // default record in the result map, even though the error makes DecodeState discard it.
  void file(const Json& o, fileState& f) {
    if (!o.is_object()) return void(fail("files", "expected objects"));
    str(o, "kind", f.kind);
    int64(o, "size", f.size);
    time(o, "mod_time", f.mod_time);
    time(o, "last_scanned_at", f.last_scanned_at);
    optTime(o, "last_event_at", f.last_event_at);
    str(o, "last_error", f.last_error);
    str(o, "session_id", f.session_id);
    int64(o, "activity_scanned_offset", f.activity_scanned_offset);
    int64(o, "activity_parser_version", f.activity_parser_version);
  }

  void repo(const Json& o, gitRepoState& r) {
    if (!o.is_object()) return void(fail("git_repos", "expected objects"));
    str(o, "root_path", r.root_path);
    str(o, "root_hash", r.root_hash);
    str(o, "repo_ref", r.repo_ref);
    set(o, "seen_shas", r.seen_shas);
    optTime(o, "last_scanned_at", r.last_scanned_at);
    optTime(o, "last_commit_at", r.last_commit_at);
    str(o, "cursor_sha", r.cursor_sha);
    str(o, "user_email", r.user_email);
    boolean(o, "recent_backfill", r.recent_backfill);
    boolean(o, "disabled", r.disabled);
    str(o, "disabled_reason", r.disabled_reason);
    optTime(o, "backoff_until", r.backoff_until);
    int64(o, "error_count", r.error_count);
    str(o, "last_error", r.last_error);
  }

  // Modes are appended in list order; a non-string entry stops the loop, keeping the strings
  // before it.
  void session(const Json& o, activitySession& s) {
    if (!o.is_object()) return void(fail("sessions", "expected objects"));
    time(o, "last_seen_at", s.last_seen_at);
    boolean(o, "active", s.active);
    str(o, "active_turn_id", s.active_turn_id);
    const Json* modes = JsonMember(o, "source_modes");
    if (modes == nullptr || modes->is_null()) return;
    if (!modes->is_array()) return void(fail("source_modes", "expected a list"));
    for (const auto& m : *modes) {
      if (!m.is_string()) return void(fail("source_modes", "expected strings"));
      s.source_modes.push_back(m.get<std::string>());
    }
  }

  void activity(const Json& o, activityState& a) {
    if (const Json* sessions = object(o, "sessions")) {
      for (const auto& [id, so] : sessions->items()) session(so, a.sessions[id]);
    }
    optTime(o, "last_snapshot_at", a.last_snapshot_at);
    str(o, "last_snapshot_key", a.last_snapshot_key);
  }

  // The version is only read here; Load compares it against kStateVersion.
  void state(const Json& o, State& s) {
    int64(o, "version", s.version);
    if (const Json* offsets = object(o, "offsets")) {
      // Null offsets are skipped; the first non-integer stops the loop and records one error for
      // the whole map.
      for (const auto& [path, v] : offsets->items()) {
        if (v.is_null()) continue;
        auto n = JsonToInt64(v);
        if (!n || v.is_boolean()) return void(fail("offsets", "expected integers"));
        s.offsets[path] = *n;
      }
    }
    if (const Json* files = object(o, "files")) {
      for (const auto& [path, fo] : files->items()) file(fo, s.files[path]);
    }
    if (const Json* repos = object(o, "git_repos")) {
      for (const auto& [hash, ro] : repos->items()) repo(ro, s.git_repos[hash]);
    }
    set(o, "rollout_sessions", s.rollout_sessions);
    optTime(o, "last_scan_at", s.last_scan_at);
    optTime(o, "last_event_at", s.last_event_at);
    int64(o, "parse_errors", s.parse_errors);
    str(o, "last_error", s.last_error);
    int64(o, "recent_rollouts", s.recent_rollouts);
    int64(o, "old_active_files", s.old_active_files);
    str(o, "codex_cli_version", s.codex_cli_version);
    str(o, "codex_cli_source", s.codex_cli_source);
    str(o, "codex_originator", s.codex_originator);
    str(o, "codex_app_source", s.codex_app_source);
    optTime(o, "codex_runtime_at", s.codex_runtime_at);
    if (const Json* a = object(o, "activity")) activity(*a, s.activity);
    // Any object, even {}, yields a present record with default fields, mirroring EncodeState,
    // which writes the object whenever the optional is set.
    if (const Json* b = object(o, "current_day_backfill")) {
      currentDayBackfillState m;
      boolean(*b, "prepared", m.prepared);
      boolean(*b, "completed", m.completed);
      int64(*b, "version", m.version);
      s.current_day_backfill = m;
    }
  }
};

}  // namespace

// Value-initialised State; Load and DecodeState both start from it.
State newState() { return State{}; }

// Member order is fixed by this code. version, offsets and activity are always written, offsets as
// {} when empty; every other top-level member appears only when set.
std::string EncodeState(const State& s) {
  Writer w;
  w.open();
  w.num("version", s.version);
  w.object("offsets");
  for (const auto& [path, off] : s.offsets) w.num(path, off);
  w.close();
  if (!s.files.empty()) {
    w.object("files");
    for (const auto& [path, f] : s.files) {
      w.object(path);
      encodeFile(w, f);
      w.close();
    }
    w.close();
  }
  if (!s.git_repos.empty()) {
    w.object("git_repos");
    for (const auto& [hash, r] : s.git_repos) {
      w.object(hash);
      encodeRepo(w, r);
      w.close();
    }
    w.close();
  }
  if (!s.rollout_sessions.empty()) w.trueSet("rollout_sessions", s.rollout_sessions);
  if (s.last_scan_at) w.time("last_scan_at", *s.last_scan_at);
  if (s.last_event_at) w.time("last_event_at", *s.last_event_at);
  if (s.parse_errors != 0) w.num("parse_errors", s.parse_errors);
  if (!s.last_error.empty()) w.str("last_error", s.last_error);
  if (s.recent_rollouts != 0) w.num("recent_rollouts", s.recent_rollouts);
  if (s.old_active_files != 0) w.num("old_active_files", s.old_active_files);
  if (!s.codex_cli_version.empty()) w.str("codex_cli_version", s.codex_cli_version);
  if (!s.codex_cli_source.empty()) w.str("codex_cli_source", s.codex_cli_source);
  if (!s.codex_originator.empty()) w.str("codex_originator", s.codex_originator);
  if (!s.codex_app_source.empty()) w.str("codex_app_source", s.codex_app_source);
  if (s.codex_runtime_at) w.time("codex_runtime_at", *s.codex_runtime_at);
  // Written even when empty, as {}.
  w.object("activity");
  encodeActivity(w, s.activity);
  w.close();
  if (s.current_day_backfill) {
    w.object("current_day_backfill");
    if (s.current_day_backfill->prepared) w.yes("prepared");
    if (s.current_day_backfill->completed) w.yes("completed");
    if (s.current_day_backfill->version != 0) w.num("version", s.current_day_backfill->version);
    w.close();
  }
  w.close();
  return std::move(w.out);
}

// A top-level null decodes to a fresh state, and any other non-object is an error. Any member
// error rejects the whole state, never a partial one.
Result<State> DecodeState(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return Error::New("decode collector state: malformed json");
  if (!parsed->is_object()) {
    if (parsed->is_null()) return newState();  // null decodes to nothing
    return Error::New("decode collector state: expected an object");
  }
  State s = newState();
  Decoder d;
  d.state(*parsed, s);
  if (!d.err.ok()) return d.err;
  return s;
}

// A missing path is wrapped as kErrNotExist so callers can test for it with Is(). Directories skip
// the size lookup, and their modification time is still read.
Result<fileInfo> statFileOrError(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec) {
    std::string msg = "stat " + path.string() + ": " + ec.message();
    if (ec == std::errc::no_such_file_or_directory) return Error::WrapAs(kErrNotExist, msg);
    return Error::New(msg);
  }
  fileInfo info;
  info.is_dir = std::filesystem::is_directory(st);
  if (!info.is_dir) {
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return Error::New("stat " + path.string() + ": " + ec.message());
    info.size = static_cast<int64_t>(size);
  }
  auto mtime = std::filesystem::last_write_time(path, ec);
  if (ec) return Error::New("stat " + path.string() + ": " + ec.message());
  // file_clock has its own epoch, so it is converted to system_clock before taking Unix
  // nanoseconds.
  auto sys = std::chrono::file_clock::to_sys(mtime);
  info.mod_time = Time::FromUnixNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count());
  return info;
}

// Every failure, a missing file included, collapses to nullopt, so callers cannot tell why.
std::optional<fileInfo> statFile(const std::filesystem::path& path) {
  auto r = statFileOrError(path);
  if (!r.ok()) return std::nullopt;
  return *r;
}

// Only moves forward: with 10:00 stored, an event at 09:00 leaves it at 10:00, and one at 10:05
// replaces it.
void recordStateEvent(State& state, Time t) {
  t = t.UTC();
  if (!state.last_event_at || t > *state.last_event_at) state.last_event_at = t;
}

// parse_errors counts every recorded error, while last_error keeps only the newest message.
void recordStateError(State& state, const Error& err) {
  state.parse_errors++;
  state.last_error = err.message();
}

void recordFileScan(State& state, const std::string& path, std::string_view kind, Time now) {
  recordFileScanWithInfo(state, path, kind, statFile(path), now);
}

// Clears last_error, so a successful scan erases the file's earlier error. Without info, size and
// mod_time keep their previous values.
void recordFileScanWithInfo(State& state, const std::string& path, std::string_view kind,
                            const std::optional<fileInfo>& info, Time now) {
  fileState& f = state.files[path];
  f.kind = std::string(kind);
  f.last_scanned_at = now.UTC();
  f.last_error.clear();
  if (info) {
    f.size = info->size;
    f.mod_time = info->mod_time.UTC();
  }
}

// A file now shorter than its offset was truncated or rewritten, so reading restarts at 0: offset
// 500 with size 120 becomes 0. An equal or larger size, or no info, leaves the offset as it is.
void resetOffsetIfFileRewound(State& state, const std::string& path, const std::optional<fileInfo>& info) {
  if (!info) return;
  auto it = state.offsets.find(path);
  if (it == state.offsets.end()) return;
  if (info->size < it->second) it->second = 0;
}

// Stats the file now, unlike recordFileEventDeferred.
void recordFileEvent(State& state, const std::string& path, std::string_view kind, Time t, Time now) {
  recordFileScan(state, path, kind, now);
  state.files[path].last_event_at = t.UTC();
  recordStateEvent(state, t);
}

// Skips the stat so a run of events does not stat the file once per event; size and mod_time wait
// for recordFileSize or the final scan record.
void recordFileEventDeferred(State& state, const std::string& path, std::string_view kind, Time t, Time now) {
  recordFileScanWithInfo(state, path, kind, std::nullopt, now);
  state.files[path].last_event_at = t.UTC();
  recordStateEvent(state, t);
}

// Updates only size and mod_time; if the stat fails, nothing changes.
void recordFileSize(State& state, const std::string& path) {
  if (auto info = statFile(path)) {
    fileState& f = state.files[path];
    f.size = info->size;
    f.mod_time = info->mod_time.UTC();
  }
}

// Unlike a scan record, this leaves size and mod_time as they were, so the next pass compares
// against the last good stat.
void recordFileError(State& state, const std::string& path, std::string_view kind, const Error& err,
                     Time now) {
  fileState& f = state.files[path];
  f.kind = std::string(kind);
  f.last_scanned_at = now.UTC();
  f.last_error = err.message();
}

// A context must carry at least one runtime fact. It wins when it has no time or the state has
// none; otherwise its time must not be earlier. With 10:00 stored, a context at 09:59 is rejected
// and one at exactly 10:00 is accepted.
bool shouldRecordCodexRuntime(const State& state, const capture::RolloutContext& ctx) {
  if (ctx.CLIVersion.empty() && ctx.Originator.empty() && ctx.Source.empty()) return false;
  if (ctx.RuntimeAt.IsZero() || !state.codex_runtime_at) return true;
  return !(ctx.RuntimeAt < *state.codex_runtime_at);
}

// Each field is replaced only when the context has it, so the stored facts can come from different
// contexts. Source is normalised, and an unrecognised name is stored as "".
void recordCodexRuntime(State& state, const capture::RolloutContext& ctx) {
  if (!shouldRecordCodexRuntime(state, ctx)) return;
  if (!ctx.CLIVersion.empty()) {
    state.codex_cli_version = ctx.CLIVersion;
    state.codex_cli_source = "rollout_meta";
  }
  if (!ctx.Originator.empty()) state.codex_originator = ctx.Originator;
  if (!ctx.Source.empty()) state.codex_app_source = runtimeAppSourceFromSession(ctx.Source);
  if (!ctx.RuntimeAt.IsZero()) state.codex_runtime_at = ctx.RuntimeAt.UTC();
}

// Every failure returns a fresh state with the flag set. A missing file is the expected first-run
// case and is not logged; other read errors, decode errors and a version mismatch are.
StateFile::Loaded StateFile::Load() {
  auto data = ReadFile(path_);
  if (!data.ok()) {
    if (!data.error().Is(kErrNotExist)) LogIf(logger_, "collector state load failed: {}", data.error().message());
    return {newState(), true};
  }
  auto decoded = DecodeState(*data);
  if (!decoded.ok()) {
    LogIf(logger_, "collector state load invalid: {}", decoded.error().message());
    return {newState(), true};
  }
  if (decoded->version != kStateVersion) {
    LogIf(logger_, "collector state load ignored unsupported version: got={} want={}", decoded->version,
          kStateVersion);
    return {newState(), true};
  }
  return {std::move(decoded).value(), false};
}

// The counters move and recovery is logged only after a complete write; each failing step logs
// under its own step name and leaves the previous file in place.
void StateFile::Save(const State& state) {
  std::string data;
  try {
    data = EncodeState(state);
  } catch (const std::exception& e) {
    logStateSaveFailure("marshal", Error::New(e.what()));
    return;
  }
  // A bare file name has no parent path, so no directory is created for it.
  if (Error err = path_.has_parent_path() ? EnsurePrivateDir(path_.parent_path()) : Error();
      !err.ok()) {
    logStateSaveFailure("mkdir", err);
    return;
  }
  // Written through a temporary file and a rename, so a crash mid-save never
  // leaves a cut-off file and readers (status, doctor) never see half of one.
  if (Error err = WriteFileAtomic(path_, data, kPrivateFileMode); !err.ok()) {
    logStateSaveFailure("write", err);
    return;
  }
  save_count_++;
  bytes_written_ += static_cast<int64_t>(data.size());
  if (state_save_failed_) {
    LogIf(logger_, "collector state save recovered");
    state_save_failed_ = false;
    last_state_save_error_.clear();
  }
}

// Logs when the previous save succeeded or the message differs from the last failure: three
// identical write errors in a row give one log line, while a different message logs again.
void StateFile::logStateSaveFailure(std::string_view step, const Error& err) {
  const std::string& text = err.message();
  if (!(state_save_failed_ && last_state_save_error_ == text)) {
    LogIf(logger_, "collector state save {} failed: {}", step, text);
  }
  state_save_failed_ = true;
  last_state_save_error_ = text;
}

}  // namespace varnel::collector
