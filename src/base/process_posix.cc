// POSIX implementation of child processes.
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/files.h"
#include "base/platform.h"
#include "base/process.h"

// The calling process's own environment, used by MergedEnvironment as the base of every child's
// environment.
extern char** environ;

namespace varnel {

// Wrapped by Prepare, so callers can recognise a program that could not be found.
const Error kErrExecNotFound = Error::New("executable file not found in $PATH");
// Wrapped by RunProcess when the deadline passes and the child's process group has been killed.
const Error kErrProcessTimeout = Error::New("signal: killed");

namespace {

// Inherited entries are dropped when extra has one with the same name (the text before the first
// '='), and then extra is appended in order. Example: environ has PATH=/bin and HOME=/h, and extra
// has PATH=/x, giving HOME=/h, PATH=/x.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra) {
      if (std::string_view(x).substr(0, x.find('=')) == name) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string PathFromEnv(const std::vector<std::string>& env) {
  for (const auto& e : env) {
    // Returns the first PATH value, or empty when none is present. Since MergedEnvironment drops
    // replaced entries, this is the child's PATH.
    if (e.rfind("PATH=", 0) == 0) return e.substr(5);
  }
  return "";
}

// A name containing '/' is returned unchecked. Otherwise each colon-separated directory is tried
// in order, and the first regular, executable file wins; an empty result means none was found.
std::filesystem::path LookPathIn(const std::string& name, const std::string& path_list) {
  if (name.find('/') != std::string::npos) return name;
  size_t start = 0;
  // `<=` makes the segment after the last colon count, and an empty segment searches "." as the
  // code below shows. An empty path_list therefore searches only ".".
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string dir = path_list.substr(start, end - start);
    // An empty entry, as in "a::b" or a trailing ":", means the current directory.
    if (dir.empty()) dir = ".";
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return {};
}

// The pointers alias v's buffers, so v must outlive the result and stay unmodified. The trailing
// null is what execve expects.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void CloseFd(int* fd) {
  // Resetting to -1 makes repeated calls harmless, and close_all relies on that.
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

struct Prepared {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

Result<Prepared> Prepare(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  if (argv.empty()) return Error::New("exec: no command");
  Prepared p;
  p.env = MergedEnvironment(extra_env);
  // The search uses the merged environment, so an overridden PATH in extra_env decides which
  // program runs.
  p.program = LookPathIn(argv[0], PathFromEnv(p.env));
  if (p.program.empty()) return Error::WrapAs(kErrExecNotFound, "exec: \"" + argv[0] + "\": executable file not found in $PATH");
  p.args = argv;
  return p;
}

// Reports an exec failure from the child through a close-on-exec pipe.
[[noreturn]] void ChildFail(int report_fd) {
  // errno is saved before write can change it. The parent reads exactly sizeof(int), and a
  // successful exec closes the close-on-exec pipe instead, which the parent sees as end-of-file.
  int e = errno;
  ssize_t ignored = ::write(report_fd, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

std::filesystem::path LookPath(const std::string& name) { return LookPathIn(name, platform::GetEnv("PATH")); }

Result<ProcessOutput> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Result<Prepared> prepared = Prepare(argv, options.env);
  if (!prepared.ok()) return prepared.error();
  Prepared& p = *prepared;
  // The C arrays are built before fork so the child does not need to allocate.
  std::vector<char*> c_args = CStrings(p.args);
  std::vector<char*> c_env = CStrings(p.env);
  std::string workdir = options.working_dir.string();

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, report[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &report[0],
                    &report[1]}) {
      CloseFd(fd);
    }
  };
  // Every pipe is close-on-exec, so after exec the child keeps only the fds duplicated onto 0–2,
  // and the report write end closing is how success is detected.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return Error::New("pipe: " + ErrnoText(e));
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    close_all();
    return Error::New("fork: " + ErrnoText(e));
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    sigset_t none;
    // The signal mask is inherited across fork and exec, so the child starts with every signal
    // unblocked.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // With merge_stderr, both 1 and 2 go to the output pipe, so error_output stays empty.
    if (::dup2(in_pipe[0], 0) < 0 || ::dup2(out_pipe[1], 1) < 0 ||
        ::dup2(options.merge_stderr ? out_pipe[1] : err_pipe[1], 2) < 0) {
      ChildFail(report[1]);
    }
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) ChildFail(report[1]);
    ::execve(p.program.c_str(), c_args.data(), c_env.data());
    ChildFail(report[1]);
  }
  ::setpgid(pid, pid);  // also from the parent, to close the race with kill()
  // The parent drops the child's ends; if it kept the write ends open, its reads would never reach
  // end-of-file.
  CloseFd(&in_pipe[0]);
  CloseFd(&out_pipe[1]);
  CloseFd(&err_pipe[1]);
  CloseFd(&report[1]);

  int child_errno = 0;
  ssize_t rn;
  do {
    // Blocks until the child either execs (read returns 0) or reports its errno (4 bytes).
    rn = ::read(report[0], &child_errno, sizeof child_errno);
  } while (rn < 0 && errno == EINTR);
  CloseFd(&report[0]);
  if (rn == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    // Reaps the failed child, which exits with 127, before returning the exec error.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return Error::New("fork/exec " + p.program.string() + ": " + ErrnoText(child_errno));
  }

  ::fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  ProcessOutput result;
  size_t stdin_written = 0;
  // With no input to send, stdin is closed at once so the child sees end-of-file.
  if (options.stdin_data.empty()) CloseFd(&in_pipe[1]);
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool timed_out = false;
  char buf[65536];
  // Runs until both output pipes close. A still-open stdin is closed later by close_all.
  while (out_pipe[0] >= 0 || err_pipe[0] >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_pipe[0] >= 0) { idx_out = n; fds[n++] = {out_pipe[0], POLLIN, 0}; }
    if (err_pipe[0] >= 0) { idx_err = n; fds[n++] = {err_pipe[0], POLLIN, 0}; }
    if (in_pipe[1] >= 0) { idx_in = n; fds[n++] = {in_pipe[1], POLLOUT, 0}; }
    // -1 makes poll wait forever when no timeout is set.
    int wait_ms = -1;
    if (options.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      // The extra millisecond keeps poll from waking just before the deadline and spinning; the
      // cap keeps the value within int. For example, 250 ms left gives 251.
      wait_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (r < 0 && errno == EINTR) continue;
    // A poll failure other than EINTR leaves the loop without setting timed_out.
    if (r < 0) break;
    auto drain = [&](int idx, int* fd, std::string* into) {
      // POLLHUP and POLLERR are included so the end-of-file read happens after the writer closes;
      // at most 64 KiB is read per wake.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(*fd, buf, sizeof buf);
      if (got > 0) {
        into->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        CloseFd(fd);
      }
    };
    drain(idx_out, &out_pipe[0], &result.output);
    drain(idx_err, &err_pipe[0], &result.error_output);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // The write end is non-blocking, so partial writes advance stdin_written. A hard error such
      // as EPIPE, after the child closed its stdin, stops sending.
      ssize_t w = ::write(in_pipe[1], options.stdin_data.data() + stdin_written,
                          options.stdin_data.size() - stdin_written);
      if (w > 0) stdin_written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || stdin_written == options.stdin_data.size()) {
        CloseFd(&in_pipe[1]);
      }
    }
  }
  // The negative pid signals the whole process group set up by setpgid, so the child's own
  // children are killed too.
  if (timed_out) ::kill(-pid, SIGKILL);
  // The parent's read ends are closed before waiting, so a child still writing gets an error
  // instead of blocking waitpid.
  close_all();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return Error::WrapAs(kErrProcessTimeout, "signal: killed");
  // When the child ended by a signal, exit_code keeps its initial ProcessOutput value.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

Result<ProcessOutput> RunProcessChecked(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Result<ProcessOutput> out = RunProcess(argv, options);
  if (!out.ok()) return out;
  // Start failures pass through unchanged; a non-zero exit becomes an error and the captured
  // output is discarded.
  if (Error err = ExitError(*out); !err.ok()) return err;
  return out;
}

Error ExitError(const ProcessOutput& out) {
  if (out.exit_code == 0) return Error();
  // A negative code is reported as a kill; a positive code as "exit status N".
  if (out.exit_code < 0) return Error::New("signal: killed");
  return Error::New("exit status " + std::to_string(out.exit_code));
}

Result<int64_t> StartDetached(const std::vector<std::string>& argv, const DetachOptions& options) {
  Result<Prepared> prepared = Prepare(argv, options.env);
  if (!prepared.ok()) return prepared.error();
  Prepared& p = *prepared;
  std::vector<char*> c_args = CStrings(p.args);
  std::vector<char*> c_env = CStrings(p.env);
  std::string workdir = options.working_dir.string();
  // Output is appended to the given file, which is created with mode 0600 if missing, or discarded
  // to /dev/null.
  std::string out_path = options.append_output_to.empty() ? "/dev/null" : options.append_output_to.string();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error::New("pipe: " + ErrnoText(errno));
  // Double fork: the detached child is re-parented and never becomes our
  // zombie; the intermediate child is reaped at once.
  int pid_pipe[2];
  // Carries the grandchild's pid from the intermediate child back to the caller.
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) {
    ::close(report[0]);
    ::close(report[1]);
    return Error::New("pipe: " + ErrnoText(errno));
  }
  pid_t mid = ::fork();
  if (mid < 0) {
    int e = errno;
    for (int fd : {report[0], report[1], pid_pipe[0], pid_pipe[1]}) ::close(fd);
    return Error::New("fork: " + ErrnoText(e));
  }
  if (mid == 0) {
    ::setsid();
    pid_t child = ::fork();
    // A failed second fork is reported through report, so the caller returns a fork/exec error.
    if (child < 0) ChildFail(report[1]);
    if (child > 0) {
      ssize_t ignored = ::write(pid_pipe[1], &child, sizeof child);
      (void)ignored;
      ::_exit(0);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (devnull < 0 || out < 0) ChildFail(report[1]);
    if (::dup2(devnull, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ChildFail(report[1]);
    // Closing the originals, when they are not already 0–2, leaves only the three standard fds
    // open.
    if (devnull > 2) ::close(devnull);
    if (out > 2) ::close(out);
    if (!workdir.empty() && ::chdir(workdir.c_str()) != 0) ChildFail(report[1]);
    ::execve(p.program.c_str(), c_args.data(), c_env.data());
    ChildFail(report[1]);
  }
  ::close(report[1]);
  ::close(pid_pipe[1]);
  int status;
  // Reaping the intermediate child means pid_pipe already holds its data or is at end-of-file.
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t child = -1;
  ssize_t pn = ::read(pid_pipe[0], &child, sizeof child);
  ::close(pid_pipe[0]);
  int child_errno = 0;
  ssize_t rn;
  do {
    // Blocks until the grandchild has exec'd or failed, so the outcome is known before returning.
    rn = ::read(report[0], &child_errno, sizeof child_errno);
  } while (rn < 0 && errno == EINTR);
  ::close(report[0]);
  if (rn == static_cast<ssize_t>(sizeof child_errno)) {
    return Error::New("fork/exec " + p.program.string() + ": " + ErrnoText(child_errno));
  }
  // A short pid read without a reported errno still counts as a failed start.
  if (pn != static_cast<ssize_t>(sizeof child)) return Error::New("start detached: fork failed");
  return static_cast<int64_t>(child);
}

}  // namespace varnel

#endif  // _WIN32
