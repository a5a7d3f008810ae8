/*
 * Wraps file-system calls in Error and Result values whose messages read "<op> <path>: <reason>".
 * PathError builds these messages from an errno value and turns ENOENT into an error wrapping
 * kErrNotExist, so callers can test for absence. WriteFileAtomic writes a uniquely named temporary
 * file beside the target through the platform layer, renames it over the target and then flushes
 * the directory. EnsurePrivateDir and SetMode apply the owner-only modes.
 */
#include "base/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/platform.h"
#include "base/random.h"
#include "base/hash.h"

namespace varnel {

const Error kErrNotExist = Error::New("file does not exist");

namespace {

Error PathError(std::string_view op, const fs::path& path, int errnum) {
  // Example: op "open", path /a/x and ENOENT give "open /a/x: no such file or directory", which
  // also wraps kErrNotExist.
  std::string msg = std::string(op) + " " + path.string() + ": " + ErrnoText(errnum);
  if (errnum == ENOENT) return Error::WrapAs(kErrNotExist, msg);
  return Error::New(msg);
}

}  // namespace

std::string ErrnoText(int errnum) {
  std::string text = std::generic_category().message(errnum);
  // Only the first letter is lowered, so "No such file or directory" becomes "no such file or
  // directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<std::string> ReadFile(const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return PathError("open", path, errno);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread returning 0 means either end of file or an error; ferror tells them apart, so a failed
  // read is not returned as short content.
  int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err != 0) return PathError("read", path, err);
  return out;
}

Error WriteFileAtomic(const fs::path& path, std::string_view data, fs::perms mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  // The temporary file sits in the target's directory so the rename stays on one file system; for
  // /a/config.json it is /a/.config.json.tmp- followed by 12 hex digits from 6 random bytes.
  fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + HexEncode(RandomBytes(6)));
  if (Error err = platform::WriteNewFileSynced(tmp, data, mode); !err.ok()) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return err;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return PathError("rename", path, ec.value());
  }
  platform::SyncDirectory(dir);
  return Error();
}

namespace {

// Creates `dir` and its missing parents with owner-only access; directories
// that already exist keep their mode.
Error CreateMissingDirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return Error();
  fs::path parent = dir.parent_path();
  // A root path is its own parent, which ends the recursion.
  if (!parent.empty() && parent != dir) {
    if (Error err = CreateMissingDirs(parent); !err.ok()) return err;
  }
  // A false result without an error code means the directory appeared in the meantime; it still
  // gets the private mode.
  if (!fs::create_directory(dir, ec) && ec) return PathError("mkdir", dir, ec.value());
  return SetMode(dir, kPrivateDirMode);
}

}  // namespace

Error EnsurePrivateDir(const fs::path& dir) {
  if (Error err = CreateMissingDirs(dir); !err.ok()) return err;
  // CreateMissingDirs returns early for a directory that already exists, so this second call is
  // what forces owner-only access on it.
  return SetMode(dir, kPrivateDirMode);
}

Error RemoveFileIfExists(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec.value() != ENOENT) return PathError("remove", path, ec.value());
  return Error();
}

Error SetMode(const fs::path& path, fs::perms mode) {
  std::error_code ec;
  fs::permissions(path, mode, fs::perm_options::replace, ec);
  if (ec) return PathError("chmod", path, ec.value());
  return Error();
}

Result<fs::path> HomeDir() {
  std::string home = platform::HomeDirFromEnvironment();
  if (home.empty()) return Error::New(std::string("$") + platform::kHomeVariable + " is not defined");
  return fs::path(home);
}

}  // namespace varnel
