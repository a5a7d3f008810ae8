// The process table as the stand-ins see it, read from /proc: what tasklist
// lists and what taskkill and schtasks /End end.
#ifndef VARNEL_TOOLS_WINSTUB_PROCFS_H_
#define VARNEL_TOOLS_WINSTUB_PROCFS_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace varnel::tools::winstub {

struct ProcessInfo {
  int64_t pid = 0;
  int64_t ppid = 0;
  char state = '?';         // 'Z' for a zombie: ended, not yet reaped
  std::string name;         // the short command name
  uint64_t start_ticks = 0;  // start time since boot; tells a reused pid apart
  int64_t rss_kb = 0;
};

// The process, or nullopt when there is none. Zombies are reported with
// state 'Z'; see IsRunning.
std::optional<ProcessInfo> ReadProcess(int64_t pid);
std::vector<ProcessInfo> ListProcesses();

// True when the process exists and has not ended (a zombie has ended).
bool IsRunning(int64_t pid);

// `pid` and every process below it, parents before children.
std::vector<int64_t> ProcessTree(int64_t pid);

// This process and its ancestors: never to be killed by a tool that runs
// inside a tree it ends.
std::set<int64_t> SelfAndAncestors();

// Sends `signal` to `pid` and, with `tree`, to all its descendants (except
// this process and its ancestors). Returns the pids signalled.
std::vector<int64_t> KillProcesses(int64_t pid, bool tree, int signal);

// Waits up to `millis` for every pid in `pids` to end; true when they did.
bool WaitGone(const std::vector<int64_t>& pids, int millis);

}  // namespace varnel::tools::winstub

#endif  // VARNEL_TOOLS_WINSTUB_PROCFS_H_
