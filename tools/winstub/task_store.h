// The stand-in task scheduler's state: one small JSON file per task in a
// per-user directory. VARNEL_WINSTUB_STATE names the directory; otherwise it
// is varnel-winstub under $XDG_STATE_HOME, or under $HOME/.local/state.
// Each change rewrites one file whole, so concurrent callers see either the
// old or the new task.
#ifndef VARNEL_TOOLS_WINSTUB_TASK_STORE_H_
#define VARNEL_TOOLS_WINSTUB_TASK_STORE_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace varnel::tools::winstub {

struct Task {
  std::string name;      // as created; names compare without regard to case
  std::string command;   // the /TR command line
  std::string schedule;  // e.g. "ONLOGON"
  std::string run_level;
  int64_t pid = 0;           // the process of the last /Run; 0: none
  uint64_t start_ticks = 0;  // its start time, to tell a reused pid apart
};

// The state directory (not created).
Result<std::filesystem::path> StateDir();

// The task, or nullopt when it does not exist.
Result<std::optional<Task>> LoadTask(const std::string& name);
Error SaveTask(const Task& task);
// Removes the task; false when it did not exist.
Result<bool> DeleteTask(const std::string& name);
Result<std::vector<Task>> ListTasks();

// True when the task's last /Run process still runs (and is the same one).
bool TaskRunning(const Task& task);

}  // namespace varnel::tools::winstub

#endif  // VARNEL_TOOLS_WINSTUB_TASK_STORE_H_
