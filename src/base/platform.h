// The operating-system seams of the code base. Everything that differs
// between Windows and POSIX hosts is declared here and implemented once per
// platform (platform_posix.cc; a Windows build adds platform_windows.cc).
#ifndef VARNEL_BASE_PLATFORM_H_
#define VARNEL_BASE_PLATFORM_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnel::platform {

// Name of the environment variable that holds the home directory.
extern const char* const kHomeVariable;
std::string HomeDirFromEnvironment();
// Value of an environment variable, "" when unset.
std::string GetEnv(const char* name);

// Offset east of UTC of the local time zone at the given Unix time.
int32_t LocalUTCOffsetSeconds(int64_t unix_seconds);

// Creates `path` (which must not exist) with `mode`, writes `data` and flushes
// it to stable storage.
Error WriteNewFileSynced(const std::filesystem::path& path, std::string_view data, std::filesystem::perms mode);
// Flushes a directory's entries (after a rename); best effort.
void SyncDirectory(const std::filesystem::path& dir);

int64_t CurrentPid();
int64_t ParentPid();
// Absolute path of the running executable.
std::filesystem::path ExecutablePath();

}  // namespace varnel::platform

#endif  // VARNEL_BASE_PLATFORM_H_
