// POSIX implementation of the platform seams.
#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/files.h"
#include "base/platform.h"

namespace varnel::platform {

const char* const kHomeVariable = "HOME";

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string HomeDirFromEnvironment() { return GetEnv(kHomeVariable); }

int32_t LocalUTCOffsetSeconds(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  // A time that cannot be converted reports an offset of 0, that is UTC.
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int32_t>(local.tm_gmtoff);
}

Error WriteNewFileSynced(const std::filesystem::path& path, std::string_view data, std::filesystem::perms mode) {
  // O_EXCL makes creation fail when the path exists, so an existing file is never overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Error::New("open " + path.string() + ": " + ErrnoText(errno));
  // The umask may have removed bits; the file gets exactly `mode`.
  ::fchmod(fd, static_cast<mode_t>(mode));
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // An interrupted write is retried; partial writes advance p and shrink left until all bytes
      // are written.
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      int e = errno;
      ::close(fd);
      return Error::New("write " + path.string() + ": " + ErrnoText(e));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // fsync before close makes the data durable before a caller renames the file into place.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return Error::New("sync " + path.string() + ": " + ErrnoText(e));
  }
  if (::close(fd) != 0) return Error::New("close " + path.string() + ": " + ErrnoText(errno));
  return Error();
}

void SyncDirectory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be opened is skipped without an error, since the flush is best effort.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

int64_t CurrentPid() { return static_cast<int64_t>(::getpid()); }
int64_t ParentPid() { return static_cast<int64_t>(::getppid()); }

std::filesystem::path ExecutablePath() {
  std::error_code ec;
  // On Linux, /proc/self/exe is a link to the running executable; on failure an empty path is
  // returned.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace varnel::platform

#endif  // _WIN32
