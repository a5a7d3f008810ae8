/*
 * Trims and collapses white space in UTF-8 text without a full decoder. leadingSpaceLen decodes
 * one sequence of one to three bytes and asks isUnicodeSpace about it; trailingSpaceLen checks the
 * last bytes through the same helper. Bytes that begin no recognised space pass through unchanged,
 * so invalid UTF-8 is kept rather than rejected.
 */
#include "capture/text.h"

#include <cstdint>

namespace varnel::capture {
namespace {

// True for the code points with the Unicode White_Space property; 0x2000 to 0x200A is the run of
// typographic spaces.
bool isUnicodeSpace(uint32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of a white-space character at the start of s, 0 when there is none.
size_t leadingSpaceLen(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  if (s.empty()) return 0;
  if (b(0) < 0x80) return isUnicodeSpace(b(0)) ? 1 : 0;
  // Two-byte form: C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break space, so 2 is returned.
  if ((b(0) & 0xE0) == 0xC0 && s.size() >= 2) {
    uint32_t c = ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return isUnicodeSpace(c) ? 2 : 0;
  }
  if ((b(0) & 0xF0) == 0xE0 && s.size() >= 3) {
    uint32_t c = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    return isUnicodeSpace(c) ? 3 : 0;
  }
  return 0;
}

// Length of a white-space character at the end of s, 0 when there is none.
size_t trailingSpaceLen(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (n > 1 && (static_cast<uint8_t>(tail[0]) & 0xC0) == 0x80) continue;
    return leadingSpaceLen(tail) == n ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (size_t n = leadingSpaceLen(s)) s.remove_prefix(n);
  while (size_t n = trailingSpaceLen(s)) s.remove_suffix(n);
  return s;
}

std::string joinFields(std::string_view s) {
  std::string out;
  s = trimSpace(s);
  bool in_space = false;
  // Example: " a\t\t b " trims to "a\t\t b", the tab, tab and blank run becomes one blank, giving
  // "a b".
  while (!s.empty()) {
    if (size_t n = leadingSpaceLen(s)) {
      in_space = true;
      s.remove_prefix(n);
      continue;
    }
    if (in_space) out += ' ';
    in_space = false;
    out += s.front();
    s.remove_prefix(1);
  }
  return out;
}

}  // namespace varnel::capture
