// File helpers: whole-file reads, durable atomic writes, owner-only
// directories and the user's home directory.
#ifndef VARNEL_BASE_FILES_H_
#define VARNEL_BASE_FILES_H_

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace varnel {

namespace fs = std::filesystem;

// Identity of "the file or directory does not exist" errors; test with
// err.Is(kErrNotExist).
extern const Error kErrNotExist;

// Owner-only modes for what the system creates.
inline constexpr fs::perms kPrivateFileMode = fs::perms::owner_read | fs::perms::owner_write;
inline constexpr fs::perms kPrivateDirMode = fs::perms::owner_all;

// The whole content of a file. Errors read "open <path>: <reason>" or
// "read <path>: <reason>"; a missing file wraps kErrNotExist.
Result<std::string> ReadFile(const fs::path& path);

// Replaces `path` with `data` durably: writes a temporary file in the same
// directory with `mode`, flushes it, renames it over `path` and flushes the
// directory. Readers see the old or the new content, never a part.
Error WriteFileAtomic(const fs::path& path, std::string_view data, fs::perms mode = kPrivateFileMode);

// Creates `dir` and missing parents; created directories and `dir` itself
// get owner-only access.
Error EnsurePrivateDir(const fs::path& dir);

// Removes a file; a missing file is no error.
Error RemoveFileIfExists(const fs::path& path);

// Sets `mode` on an existing path.
Error SetMode(const fs::path& path, fs::perms mode);

// The user's home directory: USERPROFILE on Windows, HOME elsewhere. Fails
// when the variable is unset or empty.
Result<fs::path> HomeDir();

// Text of a filesystem error code in the usual lower-case form.
std::string ErrnoText(int errnum);

}  // namespace varnel

#endif  // VARNEL_BASE_FILES_H_
