// Small text helpers shared by modules that read tool output and logs.
#ifndef VARNEL_BASE_STRINGS_H_
#define VARNEL_BASE_STRINGS_H_

#include <string>
#include <string_view>

namespace varnel {

// `text` without leading and trailing ASCII white space (blank, tab, line
// feed, carriage return, vertical tab, form feed).
std::string_view TrimSpace(std::string_view text);
// `text` with ASCII letters in lower case; other bytes unchanged.
std::string ToLowerASCII(std::string_view text);
// Equal when compared with ASCII letters folded to lower case.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// The ASCII white-space bytes that TrimSpace removes.
bool IsSpaceASCII(char c);

}  // namespace varnel

#endif  // VARNEL_BASE_STRINGS_H_
