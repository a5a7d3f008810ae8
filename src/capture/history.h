// The prompt history file history.jsonl: one JSON object per submitted
// prompt, turned into prompt_submitted events.
#ifndef VARNEL_CAPTURE_HISTORY_H_
#define VARNEL_CAPTURE_HISTORY_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "capture/line_reader.h"
#include "event/event.h"

namespace varnel::capture {

// Reads `source` (positioned at `start_offset` of the history file) to its
// end and returns the prompt_submitted events of its lines in file order.
// Lines that do not decode (not an object, "ts" not an integer, empty
// "text", invalid UTF-8, ...) are skipped; only a read error ends the parse
// early (see ParseOutput for the error and `end_offset` contract: resume at
// `end_offset`, which never passes an unfinished final line).
//
// Identity of each event: "history", session_id, ts, the line's start
// offset, text, joined by one zero byte; so re-reading the same bytes from
// the same offset yields the same identifiers.
ParseOutput<std::vector<event::Event>> ParseHistoryAt(ByteSource* source, int64_t start_offset);

// One history line (without its trailing CR/LF) that starts at
// `line_start_offset`; nullopt when it produces no event.
std::optional<event::Event> parseHistoryLine(std::string_view line, int64_t line_start_offset);

}  // namespace varnel::capture

#endif  // VARNEL_CAPTURE_HISTORY_H_
