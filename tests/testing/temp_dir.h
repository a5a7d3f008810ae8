// Test helpers: temporary directories, environment overrides and paths of
// the build tree.
#ifndef VARNEL_TESTING_TEMP_DIR_H_
#define VARNEL_TESTING_TEMP_DIR_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to path()/relative, creating parent directories.
  std::filesystem::path WriteFile(std::string_view relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable for the lifetime of
// the object, restoring the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The CMake build directory (from VARNEL_BINARY_DIR, set by CTest), or the
// directory of the running test binary's parent when unset.
std::filesystem::path BuildDir();
// The source tree's root (the current directory under CTest).
std::filesystem::path SourceDir();

// Reads a whole file; "" when missing.
std::string ReadFileOrEmpty(const std::filesystem::path& path);

// The permission bits of a path as an octal-style number (0600, 0700...);
// 0 when it does not exist.
unsigned PermissionBits(const std::filesystem::path& path);

}  // namespace varnel::testing

#endif  // VARNEL_TESTING_TEMP_DIR_H_
