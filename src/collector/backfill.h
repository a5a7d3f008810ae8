// Current-day backfill: when the collector starts without usable progress it
// does not replay Codex's whole history; it positions every log at the first
// line of the current local day and marks the events of the catch-up passes
// with the upload reason "backfill".
//
// The resetting steps that walk the logs are methods of LogFileCollector
// (collector.h); this header holds the pure pieces. Nothing here keeps
// state; all functions may be called from any thread on their own data.
#ifndef VARNEL_COLLECTOR_BACKFILL_H_
#define VARNEL_COLLECTOR_BACKFILL_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "capture/line_reader.h"
#include "collector/collector.h"
#include "collector/state.h"

namespace varnel::collector {

// Payload key and value that mark an event of a backfill pass.
inline constexpr const char* kUploadReasonKey = "_varnel_upload_reason";
inline constexpr const char* kUploadReasonBackfill = "backfill";

// Midnight at the start of t's day in the machine's local zone.
Time startOfLocalDay(Time t);

// Reads a line's time (the line without its CR/LF): the time and whether it
// counts for the search.
using lineTimeReader = std::function<std::optional<Time>(std::string_view line)>;
// History lines: "ts", integer seconds since the Unix epoch, counting when > 0.
std::optional<Time> historyLineTime(std::string_view line);
// Rollout lines: "timestamp", RFC 3339, counting when present and not zero.
std::optional<Time> rolloutLineTime(std::string_view line);

struct firstLineResult {
  int64_t offset = 0;  // the line's start, or the bytes read when not found
  bool found = false;
};
// The start of the first non-empty line whose time counts and is not before
// `cutoff`. Not found: the total number of bytes read. A read error comes
// with the bytes read so far.
Result<firstLineResult> firstJSONLOffsetAtOrAfter(capture::ByteSource* reader, const lineTimeReader& line_time,
                                                  Time cutoff);

// Offset of the day's first line in a history / rollout file, or the file's
// size when it has none. Errors: the open or read failure.
Result<int64_t> historyBackfillOffset(const std::filesystem::path& path, Time day_start);
Result<int64_t> rolloutBackfillOffset(const std::filesystem::path& path, Time day_start);

// The marker is present, prepared and not completed.
bool currentDayBackfillPending(const State& state);
// Sets the marker to prepared, completed, version 3.
void completeCurrentDayBackfill(State& state);

// A handler that passes each event on with a copy of its payload carrying
// "_varnel_upload_reason": "backfill"; the event keeps its identifier and the
// caller's event is not changed.
EventHandler backfillEventHandler(EventHandler handler);

}  // namespace varnel::collector

#endif  // VARNEL_COLLECTOR_BACKFILL_H_
