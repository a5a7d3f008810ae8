// The collector state: everything the log collector must keep across
// restarts, its JSON form ("collector-state.json") and the small record
// operations that the watch task applies to it.
//
// Ownership and threads: a State is a plain value owned by the collector's
// watch task; nothing here locks. StateFile (load/save) is used by that task
// only.
//
// JSON form: compact, no trailing newline; record members in the order of
// the structs below, map keys in ascending byte order; every time in UTC as
// RFC 3339 with up to nine fractional digits. Optional members are left out
// when they hold their "empty" value, as noted per field.
#ifndef VARNEL_COLLECTOR_STATE_H_
#define VARNEL_COLLECTOR_STATE_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/result.h"
#include "base/time.h"
#include "capture/context.h"

namespace varnel::collector {

inline constexpr int64_t kStateVersion = 2;
inline constexpr int64_t kActivityParserVersion = 2;
inline constexpr int64_t kCurrentDayBackfillVersion = 3;

inline constexpr const char* kKindHistory = "history";
inline constexpr const char* kKindRollout = "rollout";

// Scan record of one log file.
struct fileState {
  std::string kind;                      // "history" or "rollout"; always written
  int64_t size = 0;                      // always written
  Time mod_time;                         // always written (zero time if never set)
  Time last_scanned_at;                  // always written
  std::optional<Time> last_event_at;     // omitted when unset
  std::string last_error;                // omitted when empty
  std::string session_id;                // omitted when empty
  int64_t activity_scanned_offset = 0;   // omitted when zero
  int64_t activity_parser_version = 0;   // omitted when zero

  friend bool operator==(const fileState&, const fileState&) = default;
};

// One git repository found from a session's working directory.
struct gitRepoState {
  std::string root_path;                 // always written
  std::string root_hash;                 // always written; SHA-256 hex of root_path
  std::string repo_ref;                  // always written; "repo_" + root_hash[0:12]
  std::set<std::string> seen_shas;       // written as {sha: true}; omitted when empty
  std::optional<Time> last_scanned_at;
  std::optional<Time> last_commit_at;
  std::string cursor_sha;
  std::string user_email;
  bool recent_backfill = false;
  bool disabled = false;
  std::string disabled_reason;
  std::optional<Time> backoff_until;
  int64_t error_count = 0;
  std::string last_error;

  friend bool operator==(const gitRepoState&, const gitRepoState&) = default;
};

struct activitySession {
  Time last_seen_at;                     // always written
  bool active = false;
  std::string active_turn_id;
  std::vector<std::string> source_modes; // sorted set

  friend bool operator==(const activitySession&, const activitySession&) = default;
};

struct activityState {
  std::map<std::string, activitySession> sessions;  // omitted when empty
  std::optional<Time> last_snapshot_at;
  std::string last_snapshot_key;

  friend bool operator==(const activityState&, const activityState&) = default;
};

struct currentDayBackfillState {
  bool prepared = false;
  bool completed = false;
  int64_t version = 0;

  friend bool operator==(const currentDayBackfillState&, const currentDayBackfillState&) = default;
};

// The top-level record. Maps that the file format allows to be null are
// simply empty here; an empty map and an absent one mean the same.
struct State {
  int64_t version = kStateVersion;                    // always written
  std::map<std::string, int64_t> offsets;             // always written ({} when empty)
  std::map<std::string, fileState> files;             // omitted when empty
  std::map<std::string, gitRepoState> git_repos;      // key == root_hash; omitted when empty
  std::set<std::string> rollout_sessions;             // written as {id: true}; omitted when empty
  std::optional<Time> last_scan_at;
  std::optional<Time> last_event_at;
  int64_t parse_errors = 0;
  std::string last_error;
  int64_t recent_rollouts = 0;
  int64_t old_active_files = 0;
  std::string codex_cli_version;
  std::string codex_cli_source;
  std::string codex_originator;
  std::string codex_app_source;
  std::optional<Time> codex_runtime_at;
  activityState activity;                             // always written
  std::optional<currentDayBackfillState> current_day_backfill;

  friend bool operator==(const State&, const State&) = default;
};

// A fresh state: version 2 and nothing else set.
State newState();

// The compact JSON text of the state. Never fails.
std::string EncodeState(const State& state);
// Decodes `text` over a fresh state: members present overwrite, absent ones
// keep the fresh value (so a document without "version" is version 2).
// Members of the wrong type, bad times and malformed JSON are errors. The
// version is not checked here.
Result<State> DecodeState(std::string_view text);

// Size and modification time of a file, as one metadata query returns them.
struct fileInfo {
  int64_t size = 0;
  Time mod_time;
  bool is_dir = false;
};
// Queries the metadata of `path`; nullopt when the query fails.
std::optional<fileInfo> statFile(const std::filesystem::path& path);
// Like statFile, but tells "does not exist" (kErrNotExist) from other errors.
Result<fileInfo> statFileOrError(const std::filesystem::path& path);

// Record operations. `now` is the current time of the caller's clock; all
// times are stored in UTC.
void recordStateEvent(State& state, Time t);
void recordStateError(State& state, const Error& err);
// Queries the file's metadata now and calls recordFileScanWithInfo.
void recordFileScan(State& state, const std::string& path, std::string_view kind, Time now);
void recordFileScanWithInfo(State& state, const std::string& path, std::string_view kind,
                            const std::optional<fileInfo>& info, Time now);
// Sets the stored offset to 0 when the file is now shorter than it.
void resetOffsetIfFileRewound(State& state, const std::string& path, const std::optional<fileInfo>& info);
void recordFileEvent(State& state, const std::string& path, std::string_view kind, Time t, Time now);
// recordFileEvent without its metadata query: the caller records the size
// later with recordFileSize or recordFileScanWithInfo.
void recordFileEventDeferred(State& state, const std::string& path, std::string_view kind, Time t, Time now);
// Queries the file's metadata now and stores its size and modification time
// in the file's entry (nothing on failure). Tailing calls it once after a run
// of accepted events instead of a query per event (recordFileEvent), since
// only the last query's figures can be seen.
void recordFileSize(State& state, const std::string& path);
void recordFileError(State& state, const std::string& path, std::string_view kind, const Error& err,
                     Time now);

// Whether `ctx` carries runtime facts at least as new as the stored ones
// (an equal timestamp records again; a context without a time always does).
bool shouldRecordCodexRuntime(const State& state, const capture::RolloutContext& ctx);
// Copies the non-empty runtime facts of `ctx` (CLI version, originator,
// surface, time) into the state when shouldRecordCodexRuntime holds.
void recordCodexRuntime(State& state, const capture::RolloutContext& ctx);

// Reads and writes the state file and keeps the save-failure memory, so a
// failure that repeats on every save is logged once. Used by one thread.
class StateFile {
 public:
  explicit StateFile(std::filesystem::path path) : path_(std::move(path)) {}

  // Null keeps the state file silent.
  void SetLogger(Logger* logger) { logger_ = logger; }
  const std::filesystem::path& path() const { return path_; }

  struct Loaded {
    State state;
    bool fresh = true;  // true when `state` is new rather than read from the file
  };
  // Never fails: a missing, unreadable, invalid or other-version file gives
  // a fresh state (all but the missing file are logged).
  Loaded Load();
  // Writes the state atomically (temporary file and rename) with mode 0600,
  // creating the parent directory with 0700. Failures are logged, never
  // returned; the in-memory state is untouched either way.
  void Save(const State& state);

  bool save_failed() const { return state_save_failed_; }
  const std::string& last_save_error() const { return last_state_save_error_; }
  // Number of successful saves (for tests and benchmarks).
  int64_t save_count() const { return save_count_; }
  int64_t bytes_written() const { return bytes_written_; }

 private:
  void logStateSaveFailure(std::string_view step, const Error& err);

  std::filesystem::path path_;
  Logger* logger_ = nullptr;
  bool state_save_failed_ = false;
  std::string last_state_save_error_;
  int64_t save_count_ = 0;
  int64_t bytes_written_ = 0;
};

}  // namespace varnel::collector

#endif  // VARNEL_COLLECTOR_STATE_H_
