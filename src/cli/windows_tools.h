// The Windows command-line tools the agent drives: `tasklist` and `taskkill`
// to look at and end processes, and `schtasks` for the scheduled task that
// starts the runtime at logon.
//
// Every tool is a child process found through the PATH search, given its
// arguments separately (never through a shell) and waited for without a time
// limit. A tool that is missing behaves like one that failed. All functions
// are safe to call from any thread.
#ifndef VARNEL_CLI_WINDOWS_TOOLS_H_
#define VARNEL_CLI_WINDOWS_TOOLS_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "base/result.h"

namespace varnel::cli {

// Name of the scheduled task, the same in every call.
inline constexpr const char* kScheduledTaskName = "Varnel";

// True when `tasklist` lists a process with this id. A missing or failing
// `tasklist`, or an answer containing "No tasks", means false.
bool processAlive(int64_t pid);

// Ends the process and its whole tree of children by force through
// `taskkill /PID <pid> /T /F`. Returns the start failure or "exit status N";
// the tool's output is discarded.
Error terminateProcess(int64_t pid);

// Runs `schtasks` with `args` and returns its standard output and standard
// error together. Failure (not started, or a non-zero exit) is the error
// "schtasks [<args joined by blanks>]: <failure>: <output>", whose cause is
// the start or exit error.
Result<std::string> schtasks(const std::vector<std::string>& args);

// True when `schtasks /Query /TN Varnel` succeeds.
bool windowsTaskInstalled();

// The scheduled task's command line for `executable`: the command
// interpreter without AutoRun commands runs `<executable> run` with standard
// output and standard error appended to the log file (logFilePath()).
std::string renderScheduledTaskCommand(const std::filesystem::path& executable);

// A child process about to be started without being waited for.
struct ChildCommand {
  std::vector<std::string> argv;
  DetachOptions options;
  bool new_process_group = false;
};

// Marks `child` so that it starts in a process group of its own and so does
// not receive the console interrupts of this process (on Windows the
// creation flag CREATE_NEW_PROCESS_GROUP; on POSIX a new session).
void detachCommand(ChildCommand& child);

// Starts `child` without waiting for it; returns its process id. On POSIX
// the only way to start a child without waiting puts it in a new session,
// so every child started here is detached whether marked or not.
Result<int64_t> startChild(const ChildCommand& child);

}  // namespace varnel::cli

#endif  // VARNEL_CLI_WINDOWS_TOOLS_H_
