// Small text helpers shared by the capture parsers (internal).
#ifndef VARNEL_CAPTURE_TEXT_H_
#define VARNEL_CAPTURE_TEXT_H_

#include <string>
#include <string_view>

namespace varnel::capture {

// Without surrounding white space (ASCII and the Unicode spaces that
// Codex's texts can hold in UTF-8).
std::string_view trimSpace(std::string_view s);
// The white-space separated pieces of s joined with one blank.
std::string joinFields(std::string_view s);

}  // namespace varnel::capture

#endif  // VARNEL_CAPTURE_TEXT_H_
