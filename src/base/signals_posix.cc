#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/signals.h"

namespace varnel {
namespace {

// The write end of the active watch's pipe; -1 when none. A signal handler
// may only do async-signal-safe work, so it just writes the signal number
// into the pipe and a thread of the watch turns that into a wake-up.
std::atomic<int> g_signal_pipe{-1};

extern "C" void onSignal(int sig) {
  int saved = errno;
  int fd = g_signal_pipe.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t n = write(fd, &b, 1);
    (void)n;
  }
  errno = saved;
}

class PosixInterruptWatch : public InterruptWatch {
 public:
  PosixInterruptWatch(int read_fd, int write_fd, struct sigaction old_int, struct sigaction old_term)
      : read_fd_(read_fd), write_fd_(write_fd), old_int_(old_int), old_term_(old_term) {
    reader_ = std::thread([this] { readLoop(); });
  }

  ~PosixInterruptWatch() override {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    g_signal_pipe.store(-1);
    unsigned char stop = 0;  // no signal has number 0
    ssize_t n = write(write_fd_, &stop, 1);
    (void)n;
    reader_.join();
    close(read_fd_);
    close(write_fd_);
  }

  std::string Wait(const CancelToken& cancel) override {
    CancelToken::CallbackId id = cancel.AddCallback([this] { wake_.Cancel(); });
    wake_.Wait();
    cancel.RemoveCallback(id);
    std::lock_guard<std::mutex> lock(mu_);
    return name_;
  }

 private:
  void readLoop() {
    while (true) {
      unsigned char b = 0;
      ssize_t n = read(read_fd_, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (name_.empty()) name_ = b == SIGTERM ? "terminated" : "interrupt";
      }
      wake_.Cancel();
    }
  }

  int read_fd_;
  int write_fd_;
  struct sigaction old_int_;
  struct sigaction old_term_;
  std::thread reader_;
  std::mutex mu_;
  std::string name_;  // of the first interrupt
  CancelToken wake_;  // set by an interrupt or by the caller's cancellation
};

}  // namespace

Result<std::unique_ptr<InterruptWatch>> WatchInterrupts() {
  int fds[2];
  if (pipe(fds) != 0) return Error::New("watch interrupts: pipe: " + ErrnoText(errno));
  for (int fd : fds) fcntl(fd, F_SETFD, FD_CLOEXEC);
  g_signal_pipe.store(fds[1]);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  struct sigaction old_int, old_term;
  if (sigaction(SIGINT, &sa, &old_int) != 0 || sigaction(SIGTERM, &sa, &old_term) != 0) {
    int err = errno;
    g_signal_pipe.store(-1);
    close(fds[0]);
    close(fds[1]);
    return Error::New("watch interrupts: " + ErrnoText(err));
  }
  std::unique_ptr<InterruptWatch> watch = std::make_unique<PosixInterruptWatch>(fds[0], fds[1], old_int, old_term);
  return watch;
}

}  // namespace varnel

#endif  // _WIN32
