// Upload policy and payload sanitizing: which events are worth sending, and
// bounding the size of what is stored and sent.
#ifndef VARNEL_EVENT_POLICY_H_
#define VARNEL_EVENT_POLICY_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "event/event.h"

namespace varnel::event {

inline constexpr int64_t kSlowToolCallMillis = 60000;
inline constexpr size_t kStringLimit = 65536;
inline constexpr std::string_view kTruncationMarker = "...[truncated]";
inline constexpr size_t kEventSizeLimit = 262144;

// True when the event is to be uploaded (drops routine tool calls).
bool ShouldUpload(const Event& e);

struct Sanitized {
  Event event;
  bool changed = false;  // some string was cut or the payload was dropped
};
// Strings cut to 64 KiB on UTF-8 boundaries; an event still over 256 KiB
// keeps only the two marker keys. The input is never changed.
Result<Sanitized> SanitizeForUpload(const Event& e);

std::string normalizeCommand(std::string_view cmd);
bool isSignificantCommand(std::string_view normalized);
bool isReadOnlyCommand(std::string_view normalized);
// Cuts `s` to at most `limit` bytes on a UTF-8 boundary, appending the
// truncation marker when there is room; sets *cut.
std::string truncateStringBytes(std::string_view s, int64_t limit, bool* cut);

}  // namespace varnel::event

#endif  // VARNEL_EVENT_POLICY_H_
