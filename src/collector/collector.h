// The log collector: a background task that polls Codex's logs below the
// Codex home directory, tails them from the offsets kept in the collector
// state, hands the resulting events to the runtime's event handler, scans the
// git repositories that sessions work in and publishes a health summary.
//
// Threads: Start runs one watch task. The state record, the save-failure
// memory and every call of the event handler belong to that task alone.
// Other threads may call Health (reader lock) and Stop at any time.
//
// Ownership: the collector owns its watch task; Stop (or the destructor)
// waits for it. The logger passed to SetLogger must outlive the collector.
#ifndef VARNEL_COLLECTOR_COLLECTOR_H_
#define VARNEL_COLLECTOR_COLLECTOR_H_

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"
#include "capture/context.h"
#include "capture/activity.h"
#include "collector/git.h"
#include "collector/health.h"
#include "collector/state.h"
#include "event/event.h"

namespace varnel::collector {

// Takes one event; a non-ok error means the event was not accepted.
using EventHandler = std::function<Error(const event::Event&)>;

// Look-back window for rollout files, history events and the first git scan.
inline constexpr std::chrono::hours kLookBack{24 * 30};
// Pause between the end of one pass and the start of the next.
inline constexpr std::chrono::seconds kPollInterval{2};

// Rollout files below codexHome/sessions and codexHome/archived_sessions
// (name "rollout-*.jsonl", case-sensitive; not directories) modified no
// earlier than now - 30 days, each tree walked in lexical order. Unreadable
// directories and entries are skipped; the walk never fails.
std::vector<std::string> rolloutPaths(const std::filesystem::path& codexHome, Time now);
// The same walk with the metadata it queried for each file.
struct rolloutFile {
  std::string path;
  fileInfo info;
};
std::vector<rolloutFile> rolloutFiles(const std::filesystem::path& codexHome, Time now);

// True for a rollout file filed below sessions/YYYY/MM/DD/ under a date
// before the start of yesterday (in now's zone) that was modified within the
// last 24 hours.
bool isOldActiveRollout(const std::filesystem::path& codexHome, const std::string& path, Time mod_time,
                        Time now);

class LogFileCollector {
 public:
  struct Options {
    std::filesystem::path codexHome;
    std::filesystem::path statePath;
    CodexAppInfo codexAppInfo;
    Clock clock = SystemClock();
  };

  explicit LogFileCollector(Options options);
  ~LogFileCollector();  // stops the watch task if it runs
  LogFileCollector(const LogFileCollector&) = delete;
  LogFileCollector& operator=(const LogFileCollector&) = delete;

  // Attaches the log sink (null: silent). Call before Start.
  void SetLogger(Logger* logger);

  // Starts the watch task and returns at once; never fails. Meant to be
  // called once.
  void Start(EventHandler handler);
  // Cancels the watch task and waits for it: promptly while it waits between
  // passes, after the pass otherwise. Without Start it returns at once.
  void Stop();

  // The latest health summary; the zero snapshot before the first one.
  HealthSnapshot Health() const;

  // --- Steps of the watch task, exposed for tests and benchmarks. Call them
  // only while no watch task runs (before Start or after Stop).

  // Start-up: loads the state and prepares offsets and the backfill.
  void StartUpForTest();
  // One pass over all logs with `handler` (see the class comment).
  void RunPassForTest(const EventHandler& handler);
  // The state record of the steps above.
  State& StateForTest() { return state_; }

  // Tails the history file from its stored offset; events before `cutoff` and
  // those of sessions that have a rollout file are skipped.
  Error tailHistory(const std::string& path, Time cutoff, State& state, const EventHandler& handler);
  // Tails every recent rollout file, then emits the periodic activity
  // snapshot; failures of single files are counted, not returned.
  Error tailRollouts(Time now, State& state, const EventHandler& handler);
  // Brings one rollout file up to date; see rollout_tail.cc.
  Error tailOneRollout(const std::string& path, State& state, const EventHandler& handler);

  // Current-day backfill (backfill.cc).
  Error initializeExistingLogOffsets(Time now, const std::string& historyPath, State& state);
  // Returns whether a backfill is prepared or still under way.
  Result<bool> prepareCurrentDayBackfillIfNeeded(Time now, const std::string& historyPath, State& state);
  Error resetCurrentDayBackfillOffsets(Time now, const std::string& historyPath, State& state);

  // The session metadata in the first 1 MiB of a rollout file; empty when it
  // cannot be read.
  capture::RolloutContext rolloutMetadata(const std::string& path);
  // The context established by bytes [0, offset) of the file.
  Result<capture::RolloutContext> rolloutContext(const std::string& path, int64_t offset);
  // The activity updates of exactly bytes [start, start + length).
  Result<std::vector<capture::RolloutActivityUpdate>> rolloutActivity(const std::string& path, int64_t start,
                                                                      int64_t length,
                                                                      const capture::RolloutContext& context);
  // Replays the activity of bytes [0, offset) into `activity` when the file's
  // activity lags behind its parse offset (scanned < offset).
  Error hydrateRolloutActivity(const std::string& path, int64_t offset, int64_t scanned, activityState& activity);

  const std::filesystem::path& codexHome() const { return options_.codexHome; }
  StateFile& stateFile() { return state_file_; }

 private:
  void watch(EventHandler handler);
  void runPass(const EventHandler& handler);
  void saveState(const State& state) { state_file_.Save(state); }
  void updateHealth(const State& state);
  Time now() const { return options_.clock(); }

  // What the prefix scans of a rollout file found, reused while the file's
  // size and modification time stay the same: an idle pass then reads no
  // file from its start.
  struct prefixCache {
    int64_t size = -1;
    Time mod_time;
    std::optional<capture::RolloutContext> metadata;
    int64_t context_offset = -1;
    capture::RolloutContext context;
  };
  bool unchangedSinceLastTail(const std::string& path, const State& state,
                              const std::optional<fileInfo>& info) const;
  // Steps of a tail that happen in every pass, even when a later one fails:
  // session IDs, the file's session, repository candidates and runtime facts
  // from the file's metadata and from the context up to its offset.
  void recordSessionMetadata(const std::string& path, State& state, const capture::RolloutContext& meta);
  void recordSessionContext(State& state, const capture::RolloutContext& context);
  capture::RolloutContext cachedMetadata(const std::string& path, const std::optional<fileInfo>& info);
  Result<capture::RolloutContext> cachedContext(const std::string& path, int64_t offset,
                                                const std::optional<fileInfo>& info);

  Options options_;
  Logger* logger_ = nullptr;
  GitRepoDiscovery gitDiscovery_;
  std::map<std::string, prefixCache> prefixCache_;
  bool lastTailMoved_ = false;  // the last tailOneRollout moved or handed on
  StateFile state_file_;
  State state_;
  std::string historyPath_;

  std::unique_ptr<CancelToken> cancel_;
  std::thread task_;

  mutable std::shared_mutex mu_;  // guards health_ only
  HealthSnapshot health_;
};

// A collector for `codexHome` and `statePath`, with the desktop app detected
// now (slow: may start processes) and the system clock.
std::unique_ptr<LogFileCollector> NewLogFileCollector(const std::filesystem::path& codexHome,
                                                      const std::filesystem::path& statePath);

}  // namespace varnel::collector

#endif  // VARNEL_COLLECTOR_COLLECTOR_H_
