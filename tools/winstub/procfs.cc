#include "tools/winstub/procfs.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/files.h"

namespace varnel::tools::winstub {

std::optional<ProcessInfo> ReadProcess(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  Result<std::string> stat = ReadFile(dir + "/stat");
  if (!stat.ok()) return std::nullopt;
  // "pid (comm) state ppid ...": the name may hold blanks and parentheses,
  // so the fields after it start at the last ')'.
  const std::string& s = *stat;
  size_t open = s.find('(');
  size_t close = s.rfind(')');
  // A stat line without both parentheses, in order, is treated as no process.
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.name = s.substr(open + 1, close - open - 1);
  std::istringstream rest(s.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // fields[0] is field 3 (state) of the stat line; start time is field 22.
  if (fields.size() < 20) return std::nullopt;
  info.state = fields[0].empty() ? '?' : fields[0][0];
  try {
    info.ppid = std::stoll(fields[1]);
    info.start_ticks = std::stoull(fields[19]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // rss_kb stays 0 when the status file cannot be read or has no VmRSS line.
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream v(line.substr(6));
      v >> info.rss_kb;
      break;
    }
  }
  return info;
}

std::vector<ProcessInfo> ListProcesses() {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names are pids; the rest of /proc is skipped, and a process that ends
    // mid-scan is simply left out.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto info = ReadProcess(std::stoll(name))) out.push_back(std::move(*info));
  }
  return out;
}

bool IsRunning(int64_t pid) {
  std::optional<ProcessInfo> info = ReadProcess(pid);
  return info && info->state != 'Z' && info->state != 'X';
}

std::vector<int64_t> ProcessTree(int64_t pid) {
  std::multimap<int64_t, int64_t> children;
  // One snapshot of the table; the growing queue below walks it breadth first, so each pid is
  // listed after its parent.
  for (const ProcessInfo& p : ListProcesses()) children.emplace(p.ppid, p.pid);
  std::vector<int64_t> out{pid};
  for (size_t i = 0; i < out.size(); ++i) {
    auto [begin, end] = children.equal_range(out[i]);
    for (auto it = begin; it != end; ++it) out.push_back(it->second);
  }
  return out;
}

std::set<int64_t> SelfAndAncestors() {
  std::set<int64_t> out;
  // Stops at pid 0, at an unreadable process, or when a pid repeats.
  for (int64_t pid = ::getpid(); pid > 0 && out.insert(pid).second;) {
    std::optional<ProcessInfo> info = ReadProcess(pid);
    if (!info) break;
    pid = info->ppid;
  }
  return out;
}

std::vector<int64_t> KillProcesses(int64_t pid, bool tree, int signal) {
  std::vector<int64_t> targets = tree ? ProcessTree(pid) : std::vector<int64_t>{pid};
  const std::set<int64_t> protect = SelfAndAncestors();
  std::vector<int64_t> done;
  // Parents first, so that none of them starts a replacement child.
  for (int64_t p : targets) {
    if (protect.count(p) > 0) continue;
    // Only pids the kernel accepted the signal for are returned; a pid that is gone or not
    // permitted is left out.
    if (::kill(static_cast<pid_t>(p), signal) == 0) done.push_back(p);
  }
  return done;
}

bool WaitGone(const std::vector<int64_t>& pids, int millis) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  while (true) {
    bool any = false;
    // Polls every 10 ms; an empty list returns true at once.
    for (int64_t p : pids) any = any || IsRunning(p);
    if (!any) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace varnel::tools::winstub
