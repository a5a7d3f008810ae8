// Scrubbing of local file-system paths from texts that leave the machine or
// are shown by diagnostics (error texts, health values): paths under user
// and temporary directories, drive paths and UNC paths become "<local-path>".
//
// Thread-safety: all functions may be called from any thread; the compiled
// patterns are built once and read-only.
#ifndef VARNEL_UPLOAD_PATH_SCRUB_H_
#define VARNEL_UPLOAD_PATH_SCRUB_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace varnel::upload {

inline constexpr std::string_view kLocalPathMarker = "<local-path>";
inline constexpr size_t kScrubbedTextLimit = 2048;

// Replaces each local path with the marker, keeping the character that led
// into it (blank, quote, parenthesis or colon), then caps the result at 2048
// bytes (first 2045 bytes and "..."). Idempotent.
std::string SanitizeLocalPaths(std::string_view text);

// The replacement for one POSIX match: the text before the first
// `separator`, then the marker.
std::string replacePathPreservingPrefix(std::string_view match, std::string_view separator);
// The replacement for one Windows match (drive or UNC path): the leading
// context, then the marker; the match unchanged if it has neither form.
std::string replaceWindowsPathPreservingPrefix(std::string_view match);

}  // namespace varnel::upload

#endif  // VARNEL_UPLOAD_PATH_SCRUB_H_
