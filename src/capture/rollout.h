// Rollout log parsing: the lines of a session's rollout file, from a byte
// offset to the end, turned into events (tool_ran, token_usage,
// prompt_submitted, turn_completed, file_changed, codex_capability_used).
//
// Identifiers are derived from each line's start offset and digest (for
// token usage from the counts), so parsing the same bytes again, from offset
// 0 or from a later line with the context of the lines before it, yields the
// same events.
#ifndef VARNEL_CAPTURE_ROLLOUT_H_
#define VARNEL_CAPTURE_ROLLOUT_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "capture/context.h"
#include "capture/line_reader.h"
#include "event/event.h"

namespace varnel::capture {

// Parses `source`, positioned at `start_offset` of a rollout file, to its
// end. `context` is the session context of the file's bytes before
// `start_offset` (see ScanRolloutContext); it is copied, never changed.
// Returns the events in line order. Content never fails the parse: lines
// that are not JSON objects, have wrong shapes, invalid timestamps or
// invalid UTF-8 are skipped. See ParseOutput for `end_offset` and errors.
// tool_ran events are filtered through event::ShouldUpload.
ParseOutput<std::vector<event::Event>> ParseRolloutAtWithContext(ByteSource* source,
                                                                 int64_t start_offset,
                                                                 const RolloutContext& context);

// The whole file from offset 0 with an empty context.
ParseOutput<std::vector<event::Event>> ParseRollout(ByteSource* source);

struct DiffLineCounts {
  int64_t added = 0;
  int64_t removed = 0;
};
// Lines of a unified diff that begin with "+" (added) or "-" (removed),
// not counting "+++"/"---" header lines.
DiffLineCounts countUnifiedDiffLines(std::string_view diff);

}  // namespace varnel::capture

#endif  // VARNEL_CAPTURE_ROLLOUT_H_
