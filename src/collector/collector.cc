#include "collector/collector.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include "capture/codex_files.h"
#include "capture/history.h"
#include "collector/activity.h"
#include "collector/backfill.h"
#include "collector/git.h"

namespace varnel::collector {

namespace fs = std::filesystem;

namespace {

// Collects the rollout files below `dir`, entries in lexical order. What
// cannot be read is skipped. Directory links are not followed, so a link
// cycle cannot trap the walk.
void walkRollouts(const fs::path& dir, Time cutoff, std::vector<rolloutFile>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const fs::directory_entry& entry : entries) {
    std::error_code sec;
    fs::file_status link_status = entry.symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(link_status)) {
      walkRollouts(entry.path(), cutoff, out);
      continue;
    }
    if (!capture::IsRolloutFileName(entry.path().filename().string())) continue;
    auto info = statFile(entry.path());
    if (!info || info->is_dir) continue;
    if (info->mod_time < cutoff) continue;
    out.push_back({entry.path().string(), *info});
  }
}

}  // namespace

std::vector<rolloutFile> rolloutFiles(const fs::path& codexHome, Time now) {
  const Time cutoff = now.Add(-kLookBack);
  std::vector<rolloutFile> out;
  walkRollouts(capture::SessionsDir(codexHome), cutoff, out);
  walkRollouts(capture::ArchivedSessionsDir(codexHome), cutoff, out);
  return out;
}

std::vector<std::string> rolloutPaths(const fs::path& codexHome, Time now) {
  std::vector<std::string> out;
  for (rolloutFile& f : rolloutFiles(codexHome, now)) out.push_back(std::move(f.path));
  return out;
}

bool isOldActiveRollout(const fs::path& codexHome, const std::string& path, Time mod_time, Time now) {
  if (mod_time < now.Add(-std::chrono::hours(24))) return false;
  std::optional<Time> filed = capture::RolloutDirDate(capture::SessionsDir(codexHome), path);
  if (!filed) return false;
  // Midnight at the start of yesterday, local time. Stepping back from the
  // start of today by an hour and taking that day's start also holds on days
  // that are not 24 hours long.
  const Time yesterday = StartOfLocalDay(StartOfLocalDay(now).Add(-std::chrono::hours(1)));
  return *filed < yesterday;
}

LogFileCollector::LogFileCollector(Options options)
    : options_(std::move(options)),
      gitDiscovery_(options_.clock),
      state_file_(options_.statePath),
      historyPath_(capture::HistoryFilePath(options_.codexHome).string()) {}

LogFileCollector::~LogFileCollector() { Stop(); }

void LogFileCollector::SetLogger(Logger* logger) {
  logger_ = logger;
  state_file_.SetLogger(logger);
}

void LogFileCollector::Start(EventHandler handler) {
  if (task_.joinable()) return;  // meant to be called once
  cancel_ = std::make_unique<CancelToken>();
  task_ = std::thread([this, handler = std::move(handler)]() { watch(handler); });
}

void LogFileCollector::Stop() {
  if (cancel_ != nullptr) cancel_->Cancel();
  if (task_.joinable()) task_.join();
}

HealthSnapshot LogFileCollector::Health() const {
  std::shared_lock lock(mu_);
  return health_;
}

void LogFileCollector::updateHealth(const State& state) {
  HealthSnapshot snapshot = computeHealthSnapshot(state, options_.codexAppInfo);
  std::unique_lock lock(mu_);
  health_ = std::move(snapshot);
}

void LogFileCollector::watch(EventHandler handler) {
  StartUpForTest();
  while (!cancel_->Cancelled()) {
    runPass(handler);
    // Measured from the end of the pass; a cancellation ends the wait at once.
    if (cancel_->WaitFor(kPollInterval)) break;
  }
}

void LogFileCollector::StartUpForTest() {
  StateFile::Loaded loaded = state_file_.Load();
  state_ = std::move(loaded.state);
  if (loaded.fresh) {
    if (Error err = initializeExistingLogOffsets(now(), historyPath_, state_); !err.ok()) {
      recordStateError(state_, err);
    }
    state_.last_scan_at = now().UTC();
    updateHealth(state_);
    saveState(state_);
  }
  auto prepared = prepareCurrentDayBackfillIfNeeded(now(), historyPath_, state_);
  if (!prepared.ok()) {
    recordStateError(state_, prepared.error());
    updateHealth(state_);
    saveState(state_);
  } else if (*prepared) {
    updateHealth(state_);
    saveState(state_);
  }
}

void LogFileCollector::RunPassForTest(const EventHandler& handler) { runPass(handler); }

void LogFileCollector::runPass(const EventHandler& handler) {
  State& state = state_;
  const Time pass_now = now();
  const int64_t errors_before = state.parse_errors;
  const bool backfill = currentDayBackfillPending(state);
  const EventHandler log_handler = backfill ? backfillEventHandler(handler) : handler;

  if (Error err = tailRollouts(pass_now, state, log_handler); !err.ok()) recordStateError(state, err);
  if (Error err = tailHistory(historyPath_, pass_now.Add(-kLookBack), state, log_handler); !err.ok()) {
    recordStateError(state, err);
  }
  // Commits are never part of a backfill: they have their own look-back.
  if (Error err = scanGitCommits(state, handler, pass_now); !err.ok()) recordStateError(state, err);

  if (state.parse_errors == errors_before) {
    if (backfill) completeCurrentDayBackfill(state);
    state.parse_errors = 0;
    state.last_error.clear();
  }
  state.last_scan_at = now().UTC();
  updateHealth(state);
  saveState(state);
}

Error LogFileCollector::tailHistory(const std::string& path, Time cutoff, State& state,
                                   const EventHandler& handler) {
  auto opened = capture::FileSource::Open(path);
  if (!opened.ok()) return Error();  // not there yet: nothing to do
  capture::FileSource& file = **opened;
  const std::optional<fileInfo> info = statFile(path);
  resetOffsetIfFileRewound(state, path, info);
  if (auto it = state.offsets.find(path); it != state.offsets.end()) {
    if (!file.Seek(it->second).ok()) file.Seek(0).IgnoreError();
  }
  const int64_t start = file.Position();

  auto parsed = capture::ParseHistoryAt(&file, start);
  if (!parsed.error.ok()) {
    recordFileError(state, path, kKindHistory, parsed.error, now());
    return Error::Wrap(parsed.error, fmt::format("parse history {}", path));
  }

  bool handed_on = false;
  for (const event::Event& e : parsed.value) {
    if (e.OccurredAt < cutoff) continue;
    // A session with a rollout file is reported from that file.
    if (!e.SessionID.empty() && state.rollout_sessions.count(e.SessionID) > 0) continue;
    if (Error err = handler(e); !err.ok()) {
      if (handed_on) recordFileSize(state, path);
      recordFileError(state, path, kKindHistory, err, now());
      return Error::Wrap(err, fmt::format("handle history event {} from {}", e.ID, path));
    }
    recordFileEventDeferred(state, path, kKindHistory, e.OccurredAt, now());
    handed_on = true;
  }

  // The parser's end never passes a final line that is still being written
  // (no line feed, not yet decodable); that line is read whole next time.
  state.offsets[path] = parsed.end_offset;
  if (!info && handed_on) recordFileSize(state, path);
  recordFileScanWithInfo(state, path, kKindHistory, info, now());
  return Error();
}

Error LogFileCollector::tailRollouts(Time pass_now, State& state, const EventHandler& handler) {
  std::vector<rolloutFile> files = rolloutFiles(options_.codexHome, pass_now);
  std::sort(files.begin(), files.end(), [](const rolloutFile& a, const rolloutFile& b) { return a.path < b.path; });
  state.recent_rollouts = static_cast<int64_t>(files.size());
  state.old_active_files = 0;
  for (const rolloutFile& file : files) {
    const std::string& path = file.path;
    // The walk has just queried the file's metadata; that answer serves.
    if (isOldActiveRollout(options_.codexHome, path, file.info.mod_time, pass_now)) state.old_active_files++;
    if (Error err = tailOneRollout(path, state, handler); !err.ok()) {
      recordStateError(state, err);
      continue;
    }
    state.last_scan_at = now().UTC();
    // A file that neither moved nor handed anything on changed nothing that
    // must survive a crash; the end of the pass saves the rest.
    if (lastTailMoved_) {
      updateHealth(state);
      saveState(state);
    }
  }
  return emitPeriodicActivitySnapshot(pass_now, state, handler);
}

std::unique_ptr<LogFileCollector> NewLogFileCollector(const fs::path& codexHome, const fs::path& statePath) {
  LogFileCollector::Options options;
  options.codexHome = codexHome;
  options.statePath = statePath;
  options.codexAppInfo = detectCodexAppInfo();
  return std::make_unique<LogFileCollector>(std::move(options));
}

}  // namespace varnel::collector
