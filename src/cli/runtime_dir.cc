#include "cli/runtime_dir.h"

#include <charconv>
#include <system_error>

#include "base/files.h"
#include "base/hash.h"
#include "base/platform.h"
#include "base/random.h"
#include "base/strings.h"
#include "cli/windows_tools.h"

namespace varnel::cli {

const Error kErrAlreadyRunning = Error::New("varnel already running");

namespace {

namespace fs = std::filesystem;

constexpr const char* kRuntimeDirName = ".varnel";

fs::path inRuntimeDir(const char* name) {
  Result<fs::path> dir = runtimeDirPath();
  return dir.ok() ? *dir / name : fs::path(kRuntimeDirName) / name;
}

// Creates the file's directory (owner-only) and replaces the file whole.
Error writeRuntimeFile(const fs::path& path, std::string_view content) {
  if (Error err = EnsurePrivateDir(path.parent_path()); !err.ok()) return err;
  return WriteFileAtomic(path, content, kPrivateFileMode);
}

// A positive process id in decimal, surrounding white space allowed; 0 for
// anything else.
int64_t parsePid(std::string_view text) {
  text = TrimSpace(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return pid > 0 ? pid : 0;
}

fs::path siblingTempName(const fs::path& path, const char* tag) {
  return path.parent_path() / ("." + path.filename().string() + tag + HexEncode(RandomBytes(6)));
}

// Removes a stale pid file, but only if it still holds `stale`: between our
// read and the removal a starting runtime may have replaced it with its own,
// which must survive. The file is moved aside first so the check and the
// removal cannot be split by another writer; a file that turns out to be
// fresh is put back unless another one has appeared meanwhile.
void removeIfUnchanged(const fs::path& path, const std::string& stale) {
  const fs::path aside = siblingTempName(path, ".stale-");
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) return;
  Result<std::string> moved = ReadFile(aside);
  if (moved.ok() && *moved != stale) fs::create_hard_link(aside, path, ec);
  fs::remove(aside, ec);
}

}  // namespace

Result<fs::path> runtimeDirPath() {
  Result<fs::path> home = HomeDir();
  if (!home.ok()) return home.error();
  return (*home / kRuntimeDirName).lexically_normal();
}

fs::path pidFilePath() { return inRuntimeDir("pid"); }
fs::path disabledMarkerPath() { return inRuntimeDir("disabled"); }
fs::path logFilePath() { return inRuntimeDir("varnel.log"); }
fs::path bufferPath() { return inRuntimeDir("buffer.db"); }
fs::path collectorStatePath() { return inRuntimeDir("collector-state.json"); }

Result<fs::path> codexHomePath() {
  Result<fs::path> home = HomeDir();
  if (!home.ok()) return home.error();
  return (*home / ".codex").lexically_normal();
}

Error writePidFile() { return writeRuntimeFile(pidFilePath(), std::to_string(platform::CurrentPid())); }

void clearPidFile() { RemoveFileIfExists(pidFilePath()).IgnoreError(); }

Result<int64_t> readRunningPid() {
  const fs::path path = pidFilePath();
  Result<std::string> data = ReadFile(path);
  if (!data.ok()) {
    if (data.error().Is(kErrNotExist)) return int64_t{0};
    return data.error();
  }
  int64_t pid = parsePid(*data);
  if (pid > 0 && processAlive(pid)) return pid;
  removeIfUnchanged(path, *data);
  return int64_t{0};
}

Error acquirePidFile() {
  const fs::path path = pidFilePath();
  if (Error err = EnsurePrivateDir(path.parent_path()); !err.ok()) return err;
  const int64_t self = platform::CurrentPid();
  const std::string content = std::to_string(self);
  // Each round tries to link a complete file into place (a hard link fails
  // when the name exists, so a live runtime's file is never overwritten and
  // readers never see an empty file); when the name is taken, a stale holder
  // is removed and the next round tries again.
  for (int round = 0; round < 5; ++round) {
    const fs::path fresh = siblingTempName(path, ".new-");
    if (Error err = platform::WriteNewFileSynced(fresh, content, kPrivateFileMode); !err.ok()) return err;
    std::error_code ec;
    fs::create_hard_link(fresh, path, ec);
    std::error_code ignored;
    if (ec && ec != std::errc::file_exists && !fs::exists(path, ignored)) {
      // A file system without hard links: fall back to a whole-file write.
      fs::rename(fresh, path, ec);
    }
    fs::remove(fresh, ignored);
    if (!ec) {
      platform::SyncDirectory(path.parent_path());
      return Error();
    }
    if (ec != std::errc::file_exists) return Error::New("create " + path.string() + ": " + ErrnoText(ec.value()));

    Result<std::string> held = ReadFile(path);
    if (!held.ok()) {
      if (held.error().Is(kErrNotExist)) continue;
      return held.error();
    }
    int64_t pid = parsePid(*held);
    if (pid > 0 && pid != self && processAlive(pid)) {
      return Error::WrapAs(kErrAlreadyRunning,
                           "varnel already running (pid " + std::to_string(pid) + "); run `varnel stop` first");
    }
    removeIfUnchanged(path, *held);
  }
  return Error::New("create " + path.string() + ": it keeps being replaced by another process");
}

Error writeDisabledMarker(const std::string& reason) { return writeRuntimeFile(disabledMarkerPath(), reason + "\n"); }

void clearDisabledMarker() { RemoveFileIfExists(disabledMarkerPath()).IgnoreError(); }

bool disabledMarkerExists() {
  std::error_code ec;
  return fs::exists(disabledMarkerPath(), ec) && !ec;
}

void removeBufferFiles(const fs::path& path) {
  RemoveFileIfExists(path).IgnoreError();
  RemoveFileIfExists(path.string() + "-wal").IgnoreError();
  RemoveFileIfExists(path.string() + "-shm").IgnoreError();
}

}  // namespace varnel::cli
