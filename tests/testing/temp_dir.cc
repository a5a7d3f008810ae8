/*
 * Implements the test helpers. TempDir creates a randomly named directory under the system
 * temporary directory and removes its whole tree when destroyed. ScopedEnv records a variable's
 * prior value and puts it back on destruction. BuildDir and SourceDir locate the trees.
 * ReadFileOrEmpty and PermissionBits read paths without throwing and fall back to "" or 0.
 */
#include "testing/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "base/hash.h"
#include "base/platform.h"
#include "base/random.h"

namespace varnel::testing {

TempDir::TempDir() {
  // A suffix of 8 hex-encoded random bytes keeps directories apart across tests and concurrent
  // runs.
  path_ = std::filesystem::temp_directory_path() / ("varnel-test-" + HexEncode(RandomBytes(8)));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::WriteFile(std::string_view relative, std::string_view content) const {
  std::filesystem::path p = path_ / std::filesystem::path(std::string(relative));
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // The stream check covers both failing to open and failing to write, and reports the full path.
  if (!out) throw std::runtime_error("cannot write " + p.string());
  return p;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // old_ stays empty when the variable was unset, so the destructor unsets it instead of leaving
  // it set to "".
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::filesystem::path BuildDir() {
  std::string dir = platform::GetEnv("VARNEL_BINARY_DIR");
  // A non-empty VARNEL_BINARY_DIR takes precedence over the executable's location.
  if (!dir.empty()) return dir;
  return platform::ExecutablePath().parent_path();
}

std::filesystem::path SourceDir() {
#ifdef VARNEL_SOURCE_DIR
  return VARNEL_SOURCE_DIR;
#else
  return std::filesystem::current_path();
#endif
}

std::string ReadFileOrEmpty(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // If the file could not be opened, no characters are copied, so the result is "".
  ss << in.rdbuf();
  return ss.str();
}

unsigned PermissionBits(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return 0;
  // Masking with perms::all keeps only the nine rwx bits and drops setuid, setgid and sticky, so
  // results compare directly with 0600 or 0700.
  return static_cast<unsigned>(st.permissions() & std::filesystem::perms::all);
}

}  // namespace varnel::testing
