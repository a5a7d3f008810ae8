/*
 * Lexical path normalisation for paths Codex logs. cleanSlashPath does the element-by-element
 * cleaning, cleanLogPath adds trimming and backslash conversion, and the repository and
 * relative-path helpers build on those to shorten paths for events.
 */
#include "capture/paths.h"

#include <vector>

#include <re2/re2.h>

#include "capture/text.h"

namespace varnel::capture {

std::string cleanSlashPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels the previous real element; with nothing to cancel it is kept in a relative
      // path and dropped in a rooted one. For example, "../a/../.." becomes "../..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string cleanLogPath(std::string_view p) {
  p = trimSpace(p);
  if (p.empty()) return "";
  std::string s(p);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return cleanSlashPath(s);
}

std::string repoRefFromPath(std::string_view p) {
  std::string cleaned = cleanLogPath(p);
  std::string_view t = cleaned;
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  // Stripping the slashes above turns the root "/" into "", so it yields no name.
  if (t.empty() || t == ".") return "";
  size_t slash = t.rfind('/');
  std::string_view b = slash == std::string_view::npos ? t : t.substr(slash + 1);
  while (!b.empty() && (b.front() == '<' || b.front() == '>')) b.remove_prefix(1);
  while (!b.empty() && (b.back() == '<' || b.back() == '>')) b.remove_suffix(1);
  if (b == "." || b == "/") return "";
  return std::string(b);
}

bool hasPathPrefix(std::string_view path, std::string_view prefix) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  if (path == prefix) return true;
  // The byte after the prefix must be '/', so "/a/bc" does not count as lying below "/a".
  return path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix &&
         path[prefix.size()] == '/';
}

bool isAbsPathLike(std::string_view p) {
  static const re2::RE2 kDrive("^[A-Za-z]:/");
  if (!p.empty() && p.front() == '/') return true;
  return re2::RE2::PartialMatch(p, kDrive);
}

std::string cleanRelativePath(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  std::string_view t = trimSpace(s);
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  std::string r = cleanSlashPath(t);
  // Leading ".." elements are peeled off one at a time: "../../x" becomes "x", and ".." becomes
  // "." and then "".
  while (r == ".." || r.starts_with("../")) {
    if (r.starts_with("../")) r.erase(0, 3);
    if (r == "..") r = ".";
  }
  if (r == ".") return "";
  return r;
}

std::string normalizeRepoRelativePath(std::string_view path, std::string_view root) {
  std::string p = cleanLogPath(path);
  if (p.empty()) return "";
  std::string r = cleanLogPath(root);
  if (!r.empty() && hasPathPrefix(p, r)) {
    // hasPathPrefix ignores one trailing slash, so the starts_with check guards the erase. With
    // root "/a", "/a/b" becomes "/b" and then "b".
    if (p.starts_with(r)) p.erase(0, r.size());
    if (!p.empty() && p.front() == '/') p.erase(0, 1);
  }
  if (isAbsPathLike(p)) {
    // An absolute path outside root keeps only its last element, so "C:/other/f.go" becomes
    // "f.go".
    size_t slash = p.rfind('/');
    if (slash != std::string::npos) p.erase(0, slash + 1);
  }
  return cleanRelativePath(p);
}

}  // namespace varnel::capture
