// Harness for end-to-end runs of the real `varnel` binary against the local
// service: a temporary home with a Codex home in it, the service process,
// the agent process, and helpers to write Codex log lines and to read what
// the service received.
#ifndef VARNEL_TESTS_E2E_AGENT_HARNESS_H_
#define VARNEL_TESTS_E2E_AGENT_HARNESS_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "testing/temp_dir.h"

namespace varnel::e2e {

namespace fs = std::filesystem;

// A child process started with posix_spawn, its standard output and error
// appended to one file.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& output);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();  // kills and reaps a child still running

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  void Signal(int sig) const;
  // Waits for the exit; the exit code, 128+signal, or nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  fs::path output_;
};

// Polls `pred` every 25 ms until it holds or `limit` passes.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20));

class Harness {
 public:
  Harness();
  ~Harness();

  const fs::path& home() const { return home_; }
  fs::path codexHome() const { return home_ / ".codex"; }
  fs::path runtimeDir() const { return home_ / ".varnel"; }
  const std::string& url() const { return url_; }
  bool serviceUp() const { return !url_.empty(); }

  // The environment of agent processes: HOME, PATH with the stand-ins first.
  std::vector<std::string> env() const;
  fs::path binary() const;

  // `varnel <args>` to completion: exit code and combined output.
  struct RunResult {
    int exit_code = -1;
    std::string output;
  };
  RunResult Varnel(const std::vector<std::string>& args);
  // Registers with the service's invite code.
  void Init();
  // Starts `varnel run`, its log in its own file.
  Child StartAgent();

  // Service side.
  Json Get(const std::string& path);
  Json Post(const std::string& path, const Json& body);
  Json Stats() { return Get("/admin/stats"); }
  // Every stored event, oldest first.
  std::vector<Json> Events(const std::string& kind = "");
  int64_t EventsTotal() { return Stats().value("events_total", int64_t{-1}); }

 private:
  varnel::testing::TempDir dir_;
  fs::path home_;
  Child service_;
  std::string url_;
  int agents_ = 0;
};

inline constexpr const char* kInvite = "e2e-invite";

// Codex log writers (compact JSON lines as Codex writes them).
struct Session {
  std::string id;
  fs::path path;
};
// A new rollout file of today under sessions/YYYY/MM/DD with its
// session_meta line.
Session NewRollout(const fs::path& codex_home, const std::string& cwd);
void AppendLine(const fs::path& file, const std::string& line);
std::string Stamp(Time t);  // "2026-01-05T14:56:14.982Z"
std::string HistoryLine(const std::string& session_id, Time t, const std::string& text);
std::string UserMessageLine(Time t, const std::string& text);
std::string TokenCountLine(Time t, int64_t input, int64_t output, int64_t cumulative);
std::string TaskCompleteLine(Time t, const std::string& turn_id);

}  // namespace varnel::e2e

#endif  // VARNEL_TESTS_E2E_AGENT_HARNESS_H_
