// Path helpers that turn Windows or POSIX paths written by Codex into the
// short, portable forms events carry: a repository name (the last element of
// a working directory) and a path relative to the working directory.
//
// All functions are pure, lexical (they never touch the file system) and
// safe to call from any thread.
#ifndef VARNEL_CAPTURE_PATHS_H_
#define VARNEL_CAPTURE_PATHS_H_

#include <string>
#include <string_view>

namespace varnel::capture {

// Slash-separated lexical cleaning: runs of slashes become one, "." elements
// go, ".." removes the element before it (or is dropped right after the root
// of a rooted path), no trailing slash except for the root; "" becomes ".".
std::string cleanSlashPath(std::string_view p);

// Trimmed, backslashes made slashes, lexically cleaned; "" when p is blank.
// "C:\Users\dev\repo\ " -> "C:/Users/dev/repo", "\\server\share" -> "/server/share".
std::string cleanLogPath(std::string_view p);

// The last element of the cleaned path, stripped of surrounding '<' and '>';
// "" for "", "." and "/".
std::string repoRefFromPath(std::string_view p);

// True when `path` equals `prefix` or lies below it (after dropping one
// trailing slash from each); byte-wise and case-sensitive.
bool hasPathPrefix(std::string_view path, std::string_view prefix);

// True when p starts with "/" or with a drive such as "C:/".
bool isAbsPathLike(std::string_view p);

// A relative path that cannot climb out of its base ("../" prefixes are
// dropped); "" when nothing remains.
std::string cleanRelativePath(std::string_view p);

// `path` relative to `root` when it lies below it; an absolute path
// elsewhere is reduced to its file name; "" when nothing remains (e.g. the
// path is the root itself).
std::string normalizeRepoRelativePath(std::string_view path, std::string_view root);

}  // namespace varnel::capture

#endif  // VARNEL_CAPTURE_PATHS_H_
