// The line loop shared by every parser of the capture module (internal).
#ifndef VARNEL_CAPTURE_LINE_LOOP_H_
#define VARNEL_CAPTURE_LINE_LOOP_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/json.h"
#include "capture/line_reader.h"

namespace varnel::capture {

// Reads `source` from `start_offset` to its end and calls
// step(line, line_start_offset) for every non-empty line, with its trailing
// CR/LF removed. Fills out->end_offset and out->error as ParseOutput says: a
// final line without a line feed is handed on and consumed only when it is a
// complete JSON text; a piece of a line cut short by a read error is not
// handed on.
template <typename T, typename Step>
void runLineLoop(ByteSource* source, int64_t start_offset, ParseOutput<T>* out, Step&& step) {
  std::unique_ptr<LineReader> owned;
  LineReader* reader = bufferedReader(source, &owned);
  int64_t offset = start_offset;
  out->end_offset = start_offset;
  for (;;) {
    JSONLLine line = readJSONLLine(*reader, &offset);
    if (!line.error.ok()) {
      out->error = line.error;
      return;
    }
    if (line.bytes.empty()) return;  // end of input
    std::string_view trimmed = trimLineEnd(line.bytes);
    if (line.eof) {
      // No line feed: possibly a line still being written.
      if (trimmed.empty() || !Json::accept(trimmed)) return;
    }
    if (!trimmed.empty()) step(trimmed, line.start);
    out->end_offset = offset;
    if (line.eof) return;
  }
}

}  // namespace varnel::capture

#endif  // VARNEL_CAPTURE_LINE_LOOP_H_
