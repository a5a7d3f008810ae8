/*
 * Finds, for history and rollout logs, the byte offset of the first line timed at or after the
 * start of the local day. Those offsets position the collector's state for a current-day catch-up.
 * Each log type supplies a line-time reader that firstJSONLOffsetAtOrAfter scans with, falling
 * back to the file size when no line qualifies. prepareCurrentDayBackfillIfNeeded reads the marker
 * to decide whether resetCurrentDayBackfillOffsets must run again, and backfillEventHandler tags
 * the events of a pending pass.
 */
#include "collector/backfill.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "collector/git.h"

namespace varnel::collector {

Time startOfLocalDay(Time t) { return StartOfLocalDay(t); }

std::optional<Time> historyLineTime(std::string_view line) {
  auto v = ParseJson(line);
  // Lines that do not decode, or are not objects, carry no time and are passed over by the search.
  if (!v || !v->is_object()) return std::nullopt;
  const Json* ts = JsonMember(*v, "ts");
  if (ts == nullptr || ts->is_null()) return std::nullopt;
  if (!ts->is_number_integer()) return std::nullopt;  // a line of another shape
  auto n = JsonToInt64(*ts);
  // Zero or negative seconds do not count, so such a line never stops the search.
  if (!n || *n <= 0) return std::nullopt;
  return Time::FromUnix(*n);
}

namespace {

std::optional<Time> timestampMember(const Json& object) {
  const Json* ts = JsonMember(object, "timestamp");
  if (ts == nullptr || ts->is_null()) return std::nullopt;
  if (!ts->is_string()) return std::nullopt;
  auto t = ParseRFC3339(ts->get_ref<const std::string&>());
  if (!t.ok() || t->IsZero()) return std::nullopt;
  return *t;
}

}  // namespace

std::optional<Time> rolloutLineTime(std::string_view line) {
  auto v = ParseJson(line);
  if (!v || !v->is_object()) return std::nullopt;
  return timestampMember(*v);
}

namespace {

// The rollout search decodes only lines that may qualify. Codex writes the
// timestamp as the first member; when it is the only "timestamp" key in the
// line and plainly before the cut-off, the line cannot qualify whether or not
// the rest of it decodes, so the (often many KiB long) line is passed over
// without decoding it.
bool plainlyBefore(std::string_view line, Time cutoff) {
  static constexpr std::string_view kPrefix = "{\"timestamp\":\"";
  // Any line that does not start exactly with the timestamp member falls back to decoding the
  // whole line.
  if (line.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view rest = line.substr(kPrefix.size());
  size_t quote = rest.find('"');
  if (quote == std::string_view::npos) return false;
  std::string_view text = rest.substr(0, quote);
  // An escaped timestamp cannot be read as raw text, so the line is decoded instead.
  if (text.find('\\') != std::string_view::npos) return false;
  // The search starts after the value's closing quote; a second "timestamp" key means the decoded
  // value may differ, so the line is decoded.
  if (line.find("\"timestamp\"", kPrefix.size() + quote) != std::string_view::npos) return false;
  auto t = ParseRFC3339(text);
  // An unparsable timestamp also leads to decoding; only a time strictly before the cut-off skips
  // the line.
  return t.ok() && *t < cutoff;
}

Result<int64_t> backfillOffset(const std::filesystem::path& path, Time day_start, const lineTimeReader& reader) {
  auto file = capture::FileSource::Open(path);
  if (!file.ok()) return file.error();
  auto r = firstJSONLOffsetAtOrAfter(file->get(), reader, day_start);
  if (!r.ok()) return r.error();
  if (r->found) return r->offset;
  // With no qualifying line the offset becomes the file's size, read after the scan, so tailing
  // starts at the end.
  auto info = statFileOrError(path);
  if (!info.ok()) return info.error();
  return info->size;
}

}  // namespace

Result<firstLineResult> firstJSONLOffsetAtOrAfter(capture::ByteSource* reader, const lineTimeReader& line_time,
                                                  Time cutoff) {
  std::unique_ptr<capture::LineReader> owned;
  capture::LineReader* lines = capture::bufferedReader(reader, &owned);
  int64_t offset = 0;
  while (true) {
    capture::JSONLLine line = lines->Next(&offset);
    if (!line.error.ok()) return line.error;
    // Empty lines are skipped; Next keeps advancing offset, so it ends at the total bytes read.
    if (!line.bytes.empty()) {
      std::string_view text = capture::trimLineEnd(line.bytes);
      if (auto t = line_time(text); t && !(*t < cutoff)) return firstLineResult{line.start, true};
    }
    // eof is checked after the line's bytes, so a final line without a line feed is still tested.
    if (line.eof) break;
  }
  return firstLineResult{offset, false};
}

Result<int64_t> historyBackfillOffset(const std::filesystem::path& path, Time day_start) {
  return backfillOffset(path, day_start, historyLineTime);
}

Result<int64_t> rolloutBackfillOffset(const std::filesystem::path& path, Time day_start) {
  return backfillOffset(path, day_start, [day_start](std::string_view line) -> std::optional<Time> {
    if (plainlyBefore(line, day_start)) return std::nullopt;
    return rolloutLineTime(line);
  });
}

bool currentDayBackfillPending(const State& state) {
  return state.current_day_backfill && state.current_day_backfill->prepared &&
         !state.current_day_backfill->completed;
}

void completeCurrentDayBackfill(State& state) {
  state.current_day_backfill = currentDayBackfillState{true, true, kCurrentDayBackfillVersion};
}

EventHandler backfillEventHandler(EventHandler handler) {
  return [handler = std::move(handler)](const event::Event& e) -> Error {
    event::Event marked = e;
    if (!marked.Payload.is_object()) marked.Payload = Json::object();
    marked.Payload[kUploadReasonKey] = kUploadReasonBackfill;
    return handler(marked);
  };
}

Error LogFileCollector::initializeExistingLogOffsets(Time now_time, const std::string& historyPath, State& state) {
  return resetCurrentDayBackfillOffsets(now_time, historyPath, state);
}

Result<bool> LogFileCollector::prepareCurrentDayBackfillIfNeeded(Time now_time, const std::string& historyPath,
                                                                 State& state) {
  // A missing marker or one of version 2 or lower is reset and prepared again; a current completed
  // marker means no backfill, and a current prepared one means it is still pending.
  if (const auto& m = state.current_day_backfill; m && m->version > 2) {
    if (m->completed) return false;
    if (m->prepared) return true;
  }
  if (Error err = resetCurrentDayBackfillOffsets(now_time, historyPath, state); !err.ok()) return err;
  // Prepared but not completed: runPass marks its events as backfill until a pass ends without new
  // parse errors.
  state.current_day_backfill = currentDayBackfillState{true, false, kCurrentDayBackfillVersion};
  return true;
}

Error LogFileCollector::resetCurrentDayBackfillOffsets(Time now_time, const std::string& historyPath,
                                                       State& state) {
  const Time day_start = startOfLocalDay(now_time);

  auto history = statFileOrError(historyPath);
  if (history.ok()) {
    // A directory at the history path is skipped without error, and a missing history file is not
    // an error either.
    if (!history->is_dir) {
      auto off = historyBackfillOffset(historyPath, day_start);
      if (!off.ok()) return Error::Wrap(off.error(), fmt::format("scan history backfill offset {}", historyPath));
      state.offsets[historyPath] = *off;
      recordFileScanWithInfo(state, historyPath, kKindHistory, *history, now());
    }
  } else if (!history.error().Is(kErrNotExist)) {
    return Error::Wrap(history.error(), fmt::format("stat history {}", historyPath));
  }

  std::vector<std::string> paths = rolloutPaths(options_.codexHome, now_time);
  std::sort(paths.begin(), paths.end());
  state.recent_rollouts = static_cast<int64_t>(paths.size());
  state.old_active_files = 0;
  for (const std::string& path : paths) {
    auto info = statFileOrError(path);
    if (!info.ok()) {
      if (info.error().Is(kErrNotExist)) continue;
      return Error::Wrap(info.error(), fmt::format("stat rollout {}", path));
    }
    if (info->is_dir) continue;
    if (isOldActiveRollout(options_.codexHome, path, info->mod_time, now_time)) state.old_active_files++;
    capture::RolloutContext meta = rolloutMetadata(path);
    if (!meta.SessionID.empty()) {
      state.rollout_sessions.insert(meta.SessionID);
      // Only rollouts whose metadata names a session register the session, a git repository
      // candidate and a runtime record.
      registerGitRepoCandidate(state, meta.CWD, gitDiscovery_);
      recordCodexRuntime(state, meta);
      state.files[path].session_id = meta.SessionID;
    }
    auto off = rolloutBackfillOffset(path, day_start);
    if (!off.ok()) return Error::Wrap(off.error(), fmt::format("scan rollout backfill offset {}", path));
    state.offsets[path] = *off;
    recordFileScanWithInfo(state, path, kKindRollout, *info, now());
    fileState& f = state.files[path];
    // The activity scan starts at the same offset, so activity from earlier in the day is not
    // replayed.
    f.activity_scanned_offset = *off;
    f.activity_parser_version = kActivityParserVersion;
  }
  return Error();
}

}  // namespace varnel::collector
