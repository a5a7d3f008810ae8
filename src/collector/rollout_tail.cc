// Tailing one rollout file: new lines become events, the same bytes become
// activity updates, and both offsets move together only when everything
// succeeded.

#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "capture/activity.h"
#include "capture/line_reader.h"
#include "capture/rollout.h"
#include "collector/activity.h"
#include "collector/collector.h"
#include "collector/git.h"

namespace varnel::collector {

namespace {

// How much of a file the session metadata scan reads.
constexpr int64_t kMetadataScanBytes = 1 << 20;

// Only session_meta and turn_context lines shape a rollout context. A line
// of either type holds its type name literally, unless the writer escaped
// characters with \u, so every other line can be left out of a context scan
// without changing its result. Most bytes of a rollout file are in large
// tool-output and reasoning lines, which this keeps from being decoded.
bool mayShapeContext(std::string_view line) {
  return line.find("session_meta") != std::string_view::npos ||
         line.find("turn_context") != std::string_view::npos || line.find("\\u") != std::string_view::npos;
}

// A source that yields only the lines of another source that may shape a
// context (see mayShapeContext), each whole.
class contextLineFilter final : public capture::ByteSource {
 public:
  explicit contextLineFilter(capture::ByteSource* inner) : lines_(inner) {}

  Result<size_t> Read(char* buf, size_t n) override {
    while (pending_.empty()) {
      if (done_) return size_t{0};
      capture::JSONLLine line = lines_.Next(&offset_);
      if (!line.error.ok()) return line.error;
      if (line.eof) done_ = true;
      if (!line.bytes.empty() && mayShapeContext(line.bytes)) pending_ = line.bytes;
    }
    size_t k = std::min(n, pending_.size());
    std::memcpy(buf, pending_.data(), k);
    pending_.remove_prefix(k);
    return k;
  }

 private:
  capture::LineReader lines_;
  std::string_view pending_;  // valid until the next lines_.Next
  int64_t offset_ = 0;
  bool done_ = false;
};

// ScanRolloutContext over at most `limit` bytes from the start of `path`.
Result<capture::RolloutContext> scanContextPrefix(const std::string& path, int64_t limit) {
  auto file = capture::FileSource::Open(path);
  if (!file.ok()) return file.error();
  capture::LimitedSource limited(file->get(), limit);
  contextLineFilter filtered(&limited);
  capture::ParseOutput<capture::RolloutContext> out = capture::ScanRolloutContext(&filtered);
  if (!out.error.ok()) return out.error;
  return std::move(out.value);
}

}  // namespace

capture::RolloutContext LogFileCollector::rolloutMetadata(const std::string& path) {
  auto ctx = scanContextPrefix(path, kMetadataScanBytes);
  if (!ctx.ok()) return capture::RolloutContext{};
  return *ctx;
}

Result<capture::RolloutContext> LogFileCollector::rolloutContext(const std::string& path, int64_t offset) {
  if (offset <= 0) return capture::RolloutContext{};
  return scanContextPrefix(path, offset);
}

capture::RolloutContext LogFileCollector::cachedMetadata(const std::string& path,
                                                        const std::optional<fileInfo>& info) {
  if (!info) return rolloutMetadata(path);
  prefixCache& c = prefixCache_[path];
  if (c.size != info->size || c.mod_time != info->mod_time) c = prefixCache{info->size, info->mod_time};
  if (!c.metadata) c.metadata = rolloutMetadata(path);
  return *c.metadata;
}

Result<capture::RolloutContext> LogFileCollector::cachedContext(const std::string& path, int64_t offset,
                                                                const std::optional<fileInfo>& info) {
  if (!info) return rolloutContext(path, offset);
  prefixCache& c = prefixCache_[path];
  if (c.size != info->size || c.mod_time != info->mod_time) c = prefixCache{info->size, info->mod_time};
  if (c.context_offset != offset) {
    auto ctx = rolloutContext(path, offset);
    if (!ctx.ok()) return ctx.error();
    c.context = *ctx;
    c.context_offset = offset;
  }
  return c.context;
}

Result<std::vector<capture::RolloutActivityUpdate>> LogFileCollector::rolloutActivity(
    const std::string& path, int64_t start, int64_t length, const capture::RolloutContext& context) {
  if (length <= 0) return std::vector<capture::RolloutActivityUpdate>{};
  auto file = capture::FileSource::Open(path);
  if (!file.ok()) return file.error();
  if (Error err = (*file)->Seek(start); !err.ok()) return err;
  capture::LimitedSource limited(file->get(), length);
  auto out = capture::ScanRolloutActivityAt(&limited, start, context);
  if (!out.error.ok()) return out.error;
  return std::move(out.value);
}

Error LogFileCollector::hydrateRolloutActivity(const std::string& path, int64_t offset, int64_t scanned,
                                               activityState& activity) {
  if (offset <= 0 || scanned >= offset) return Error();
  auto updates = rolloutActivity(path, 0, offset, capture::RolloutContext{});
  if (!updates.ok()) return updates.error();
  for (const auto& u : *updates) applyActivityUpdate(activity, u);
  return Error();
}

bool LogFileCollector::unchangedSinceLastTail(const std::string& path, const State& state,
                                              const std::optional<fileInfo>& info) const {
  if (!info || info->is_dir) return false;
  auto c = prefixCache_.find(path);
  if (c == prefixCache_.end() || !c->second.metadata || c->second.size != info->size ||
      c->second.mod_time != info->mod_time) {
    return false;
  }
  auto off = state.offsets.find(path);
  if (off == state.offsets.end() || off->second != info->size || c->second.context_offset != off->second) {
    return false;
  }
  auto f = state.files.find(path);
  return f != state.files.end() && f->second.activity_parser_version >= kActivityParserVersion &&
         f->second.activity_scanned_offset >= off->second;
}

void LogFileCollector::recordSessionMetadata(const std::string& path, State& state,
                                             const capture::RolloutContext& meta) {
  if (meta.SessionID.empty()) return;
  state.rollout_sessions.insert(meta.SessionID);
  state.files[path].session_id = meta.SessionID;
  registerGitRepoCandidate(state, meta.CWD, gitDiscovery_);
  recordCodexRuntime(state, meta);
}

void LogFileCollector::recordSessionContext(State& state, const capture::RolloutContext& context) {
  if (!context.SessionID.empty()) state.rollout_sessions.insert(context.SessionID);
  registerGitRepoCandidate(state, context.CWD, gitDiscovery_);
  recordCodexRuntime(state, context);
}

Error LogFileCollector::tailOneRollout(const std::string& path, State& state, const EventHandler& handler) {
  lastTailMoved_ = false;
  // A file whose size and modification time are those of its last complete
  // tail, read to its end, has nothing new: the pass records what it always
  // records (session facts and the scan) from the remembered prefix scans
  // and reads nothing. This keeps an idle pass over hundreds of files cheap.
  if (std::optional<fileInfo> info = statFile(path); unchangedSinceLastTail(path, state, info)) {
    const prefixCache& c = prefixCache_.at(path);
    recordSessionMetadata(path, state, *c.metadata);
    recordSessionContext(state, c.context);
    recordFileScanWithInfo(state, path, kKindRollout, info, now());
    return Error();
  }

  auto opened = capture::FileSource::Open(path);
  if (!opened.ok()) return Error();  // gone or unreadable: tried again next pass
  capture::FileSource& file = **opened;
  const std::optional<fileInfo> info = statFile(path);
  resetOffsetIfFileRewound(state, path, info);

  auto fail = [&](const Error& err, std::string_view format_prefix) {
    recordFileError(state, path, kKindRollout, err, now());
    return Error::Wrap(err, fmt::format("{} {}", format_prefix, path));
  };

  // The session metadata is recorded in every pass, even when a later step
  // fails.
  recordSessionMetadata(path, state, cachedMetadata(path, info));

  if (auto it = state.offsets.find(path); it != state.offsets.end()) {
    if (!file.Seek(it->second).ok()) file.Seek(0).IgnoreError();
  }
  const int64_t start = file.Position();

  auto context = cachedContext(path, start, info);
  if (!context.ok()) return fail(context.error(), "scan rollout context");
  recordSessionContext(state, *context);

  // All activity changes go to a copy that replaces the state's record only
  // when every step succeeded.
  activityState activity = cloneActivityState(state.activity);
  int64_t scanned = 0;
  if (auto it = state.files.find(path);
      it != state.files.end() && it->second.activity_parser_version >= kActivityParserVersion) {
    scanned = it->second.activity_scanned_offset;
  }
  if (Error err = hydrateRolloutActivity(path, start, scanned, activity); !err.ok()) {
    return fail(err, "hydrate rollout activity");
  }

  // Nothing was appended since the last pass: the parse would read no byte,
  // so it is not started (it would set up its 256 KiB line buffer for
  // nothing, which dominates an idle pass over hundreds of files).
  capture::ParseOutput<std::vector<event::Event>> parsed;
  parsed.end_offset = start;
  if (!info || info->size != start) {
    parsed = capture::ParseRolloutAtWithContext(&file, start, *context);
    if (!parsed.error.ok()) return fail(parsed.error, "parse rollout");
  }
  // The parser stops before a final line that has no line feed and does not
  // decode yet (Codex is still writing it), so `end` never passes it and the
  // whole line is read in a later pass.
  const int64_t end = parsed.end_offset;

  auto updates = rolloutActivity(path, start, end - start, *context);
  if (!updates.ok()) return fail(updates.error(), "scan rollout activity");

  bool handed_on = false;
  for (const event::Event& e : parsed.value) {
    if (!e.SessionID.empty()) state.rollout_sessions.insert(e.SessionID);
    if (Error err = handler(e); !err.ok()) {
      // The file's record keeps the whole text, which names the event.
      Error wrapped = Error::Wrap(err, fmt::format("handle rollout event {} from {}", e.ID, path));
      if (handed_on) recordFileSize(state, path);
      recordFileError(state, path, kKindRollout, wrapped, now());
      return wrapped;
    }
    recordFileEventDeferred(state, path, kKindRollout, e.OccurredAt, now());
    handed_on = true;
  }

  activityHandleResult snapshots = handleActivityUpdates(activity, *updates, handler);
  if (!snapshots.error.ok()) {
    Error wrapped = Error::Wrap(snapshots.error, fmt::format("handle activity snapshot from {}", path));
    if (handed_on || !snapshots.events.empty()) recordFileSize(state, path);
    recordFileError(state, path, kKindRollout, wrapped, now());
    return wrapped;
  }

  state.activity = std::move(activity);
  fileState& f = state.files[path];
  f.activity_scanned_offset = end;
  f.activity_parser_version = kActivityParserVersion;
  for (const event::Event& e : snapshots.events) {
    f.last_event_at = e.OccurredAt.UTC();
    recordStateEvent(state, e.OccurredAt);
  }
  state.offsets[path] = end;
  if (!info && (handed_on || !snapshots.events.empty())) recordFileSize(state, path);
  recordFileScanWithInfo(state, path, kKindRollout, info, now());
  lastTailMoved_ = end != start || handed_on || !snapshots.events.empty();
  return Error();
}

}  // namespace varnel::collector
