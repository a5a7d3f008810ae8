/*
 * ASCII-only text helpers for trimming, lower-casing and case-insensitive comparison. Only A–Z and
 * the six white-space bytes are treated specially, so any other byte, including each byte of a
 * UTF-8 sequence, passes through unchanged.
 */
#include "base/strings.h"

namespace varnel {

bool IsSpaceASCII(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsSpaceASCII(text[begin])) ++begin;
  while (end > begin && IsSpaceASCII(text[end - 1])) --end;
  // An all-space or empty input stops with begin equal to end, giving an empty view.
  return text.substr(begin, end - begin);
}

std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // A length mismatch rejects at once; folding never changes a byte's length, so equal sizes are
  // required.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace varnel
