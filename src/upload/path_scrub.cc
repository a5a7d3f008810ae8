#include "upload/path_scrub.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

#include <re2/re2.h>

namespace varnel::upload {

namespace {

// A path starts the text or follows white space, a quote, an opening
// parenthesis or a colon; it runs to the next white space, quote or closing
// parenthesis.
constexpr const char* kUnixLocalPathPattern =
    R"((?:^|[\s"'(:])(/(?:Users|home|Volumes|private|tmp|var/folders)/[^\s"')]+))";
constexpr const char* kWindowsLocalPathPattern =
    R"((?i)(?:^|[\s"'(:])([a-z]:\\[^\s"')]+|\\\\[^\s"')]+\\[^\s"')]+))";

const RE2& compile(const char* source) {
  // Latin-1 makes the path classes work byte by byte, so a path holding
  // non-ASCII or invalid UTF-8 bytes is still replaced to its end; every
  // literal in the patterns is ASCII.
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  // Never destroyed, so threads still running at exit can keep using it.
  const RE2* re = new RE2(source, opts);
  if (!re->ok()) {
    std::fprintf(stderr, "path scrub: pattern does not compile: %s\n", re->error().c_str());
    std::abort();
  }
  return *re;
}

const RE2& unixLocalPathPattern() {
  static const RE2& re = compile(kUnixLocalPathPattern);
  return re;
}

const RE2& windowsLocalPathPattern() {
  static const RE2& re = compile(kWindowsLocalPathPattern);
  return re;
}

// Every non-overlapping match, leftmost first, replaced by `replace` of the
// whole match. The whole text stays the context, so "^" only matches at the
// real start.
std::string replaceAllFunc(const RE2& re, const std::string& text,
                           const std::function<std::string(std::string_view)>& replace) {
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  re2::StringPiece input(text);
  re2::StringPiece m;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - text.data());
    size_t end = start + m.size();
    out.append(text, copied, start - copied);
    out += replace(std::string_view(m.data(), m.size()));
    copied = end;
    pos = end > start ? end : end + 1;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string replacePathPreservingPrefix(std::string_view match, std::string_view separator) {
  size_t i = match.find(separator);
  if (i == std::string_view::npos) return std::string(match);
  return std::string(match.substr(0, i)) + std::string(kLocalPathMarker);
}

std::string replaceWindowsPathPreservingPrefix(std::string_view match) {
  // UNC: the two backslashes open the match or follow its one context byte.
  if (match.starts_with("\\\\")) return std::string(kLocalPathMarker);
  if (match.size() >= 3 && match.substr(1, 2) == "\\\\") return std::string(match.substr(0, 1)) + std::string(kLocalPathMarker);
  for (size_t i = 0; i + 2 < match.size(); ++i) {
    if (isASCIILetter(match[i]) && match[i + 1] == ':' && match[i + 2] == '\\') {
      return std::string(match.substr(0, i)) + std::string(kLocalPathMarker);
    }
  }
  return std::string(match);
}

std::string SanitizeLocalPaths(std::string_view text) {
  std::string s(text);
  s = replaceAllFunc(unixLocalPathPattern(), s,
                     [](std::string_view m) { return replacePathPreservingPrefix(m, "/"); });
  s = replaceAllFunc(windowsLocalPathPattern(), s, replaceWindowsPathPreservingPrefix);
  if (s.size() > kScrubbedTextLimit) {
    s.resize(kScrubbedTextLimit - 3);
    s += "...";
  }
  return s;
}

}  // namespace varnel::upload
