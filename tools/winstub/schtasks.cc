// schtasks: a per-user task scheduler kept in small files (task_store.h).
// /Create, /Change, /Query, /Run, /End and /Delete work on those files;
// /Run starts the task's command line detached, the way the scheduler
// would, and /End ends the process tree it started. Triggers never fire.
#include <signal.h>

#include <map>

#include <fmt/format.h>

#include "base/files.h"
#include "base/platform.h"
#include "base/process.h"
#include "tools/winstub/cmdline.h"
#include "tools/winstub/procfs.h"
#include "tools/winstub/task_store.h"
#include "tools/winstub/tools.h"

namespace varnel::tools::winstub {
namespace {

// Printed when /TN names no stored task, both by Query and by the operations that load one task.
constexpr const char* kNotFound = "ERROR: The system cannot find the file specified.";

constexpr const char* kHelp =
    "SCHTASKS /Create /TN name /TR command /SC schedule [/RL LIMITED|HIGHEST] [/F]\n"
    "SCHTASKS /Change /TN name /TR command\n"
    "SCHTASKS /Query [/TN name]\n"
    "SCHTASKS /Run /TN name\n"
    "SCHTASKS /End /TN name\n"
    "SCHTASKS /Delete /TN name /F\n"
    "\n"
    "A stand-in for the task scheduler that keeps tasks as files in a per-user state\n"
    "directory ($VARNEL_WINSTUB_STATE, else $XDG_STATE_HOME/varnel-winstub, else\n"
    "~/.local/state/varnel-winstub). /Run starts the task's command line at once, detached;\n"
    "/End ends the processes it started. Schedules are stored but never fire:\n"
    "there is no logon trigger here, so a task created with /SC ONLOGON runs only through /Run.\n";

// Holds the operation and switch values of one invocation; a repeated switch keeps its last value.
struct Parsed {
  std::string op;                             // upper-case, e.g. "/CREATE"
  std::map<std::string, std::string> values;  // "/TN" -> name, ...
  bool force = false;
};

// Ends with an "ERROR:" line on `err` and exit status 1.
int Fail(std::ostream& err, const std::string& message) {
  err << message << "\n";
  return 1;
}

// The argv that runs a task command line through the cmd.exe stand-in.
std::vector<std::string> TaskArgv(const std::string& command) {
  // self is this executable, so the task runs through the same binary's cmd.exe tool, which main
  // picks from the argument after it when started as varnel-winstub.
  const std::string self = platform::ExecutablePath().string();
  ProgramAndRest split = SplitProgram(command);
  // Base name after the last backslash or slash; with neither, find_last_of gives npos and npos +
  // 1 wraps to 0, keeping the whole name.
  std::string program = split.program.substr(split.program.find_last_of("\\/") + 1);
  program = Upper(program);
  // A command line that already starts with cmd passes its raw rest as one argument:
  // "C:\Windows\System32\cmd.exe /c tool.exe" becomes {self, "cmd.exe", "/c tool.exe"}.
  if (program == "CMD.EXE" || program == "CMD") return {self, "cmd.exe", split.rest};
  // Anything else runs as one quoted command text, which cmd /s unwraps.
  return {self, "cmd.exe", "/d /s /c \"" + command + "\""};
}

// "Running" needs the stored pid to be alive and to have the stored start time; see TaskRunning.
std::string Status(const Task& task) { return TaskRunning(task) ? "Running" : "Ready"; }

int Query(const Parsed& p, std::ostream& out, std::ostream& err) {
  std::vector<Task> tasks;
  // With /TN only that task is shown, failing when it is missing; without it every stored task is
  // listed in ListTasks' order.
  if (auto it = p.values.find("/TN"); it != p.values.end()) {
    Result<std::optional<Task>> task = LoadTask(it->second);
    if (!task.ok()) return Fail(err, "ERROR: " + task.error().message());
    if (!task->has_value()) return Fail(err, kNotFound);
    tasks.push_back(**task);
  } else {
    Result<std::vector<Task>> all = ListTasks();
    if (!all.ok()) return Fail(err, "ERROR: " + all.error().message());
    tasks = std::move(*all);
  }
  // Widths 40, 22 and 15 pad but never cut, so a longer name shifts the later columns; Next Run
  // Time is always N/A since schedules never fire, and /FO and /V leave this layout unchanged.
  out << "\nFolder: \\\n"
      << fmt::format("{:<40} {:<22} {:<15}\n{} {} {}\n", "TaskName", "Next Run Time", "Status", std::string(40, '='),
                     std::string(22, '='), std::string(15, '='));
  for (const Task& t : tasks) out << fmt::format("{:<40} {:<22} {:<15}\n", t.name, "N/A", Status(t));
  return 0;
}

int Create(const Parsed& p, std::ostream& out, std::ostream& err) {
  for (const char* required : {"/TN", "/TR", "/SC"}) {
    if (p.values.count(required) == 0) {
      return Fail(err, fmt::format("ERROR: Invalid syntax. Mandatory option '{}' is missing.", required));
    }
  }
  const std::string& name = p.values.at("/TN");
  Result<std::optional<Task>> existing = LoadTask(name);
  if (!existing.ok()) return Fail(err, "ERROR: " + existing.error().message());
  // Without /F an existing task is an error; with it the task is replaced.
  if (existing->has_value() && !p.force) return Fail(err, "ERROR: Cannot create a file when that file already exists.");
  Task task;
  // Replacing a task keeps track of an instance that still runs.
  if (existing->has_value()) task = **existing;
  // The name comes from this call, so a replacement spelled in another case keeps the same file
  // but stores the new spelling.
  task.name = name;
  task.command = p.values.at("/TR");
  task.schedule = Upper(p.values.at("/SC"));
  // The run level defaults to LIMITED and, like the schedule, is upper-cased but not checked
  // against any list of values.
  task.run_level = p.values.count("/RL") ? Upper(p.values.at("/RL")) : "LIMITED";
  if (Error e = SaveTask(task); !e.ok()) return Fail(err, "ERROR: " + e.message());
  out << "SUCCESS: The scheduled task \"" << name << "\" has successfully been created.\n";
  return 0;
}

int Change(const Parsed& p, Task task, std::ostream& out, std::ostream& err) {
  // /SC cannot be changed here; only /TR and /RL are applied.
  if (p.values.count("/TR") == 0 && p.values.count("/RL") == 0) {
    return Fail(err, "ERROR: Invalid syntax. At least one option to change is required.");
  }
  if (p.values.count("/TR")) task.command = p.values.at("/TR");
  if (p.values.count("/RL")) task.run_level = Upper(p.values.at("/RL"));
  if (Error e = SaveTask(task); !e.ok()) return Fail(err, "ERROR: " + e.message());
  out << "SUCCESS: The parameters of scheduled task \"" << task.name << "\" have been changed.\n";
  return 0;
}

int Run(Task task, std::ostream& out, std::ostream& err) {
  // Like the default task setting: no second instance while one runs.
  if (!TaskRunning(task)) {
    DetachOptions options;
    // The task starts in the home directory when it can be found; otherwise working_dir is left
    // unset.
    if (Result<std::filesystem::path> home = HomeDir(); home.ok()) options.working_dir = *home;
    Result<int64_t> pid = StartDetached(TaskArgv(task.command), options);
    if (!pid.ok()) return Fail(err, "ERROR: " + pid.error().message());
    task.pid = *pid;
    // The start time read right after the start identifies this instance later; if the process
    // cannot be read, 0 is stored.
    std::optional<ProcessInfo> info = ReadProcess(*pid);
    task.start_ticks = info ? info->start_ticks : 0;
    if (Error e = SaveTask(task); !e.ok()) return Fail(err, "ERROR: " + e.message());
  }
  // Printed also when an instance was already running and nothing was started.
  out << "SUCCESS: Attempted to run the scheduled task \"" << task.name << "\".\n";
  return 0;
}

int End(Task task, std::ostream& out, std::ostream& err) {
  if (!TaskRunning(task)) return Fail(err, "ERROR: The task \"" + task.name + "\" is not running.");
  // The whole tree is killed at once with SIGKILL; the result of the 2 s wait is not checked, and
  // the stored pid is cleared either way.
  std::vector<int64_t> killed = KillProcesses(task.pid, /*tree=*/true, SIGKILL);
  WaitGone(killed, 2000);
  task.pid = 0;
  task.start_ticks = 0;
  if (Error e = SaveTask(task); !e.ok()) return Fail(err, "ERROR: " + e.message());
  out << "SUCCESS: The scheduled task \"" << task.name << "\" has been terminated successfully.\n";
  return 0;
}

}  // namespace

int RunSchtasks(const Args& args, std::ostream& out, std::ostream& err) {
  // No arguments prints the help with status 1; a leading "/?" prints it with status 0.
  if (args.empty() || args[0] == "/?") {
    out << kHelp;
    return args.empty() ? 1 : 0;
  }
  Parsed p;
  p.op = Upper(args[0]);
  // Switch names match in any case and values are taken verbatim; an unknown switch fails before
  // the operation name is checked.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string sw = Upper(args[i]);
    if (sw == "/?") {
      out << kHelp;
      return 0;
    }
    if (sw == "/F") {
      p.force = true;
    } else if (sw == "/V" || sw == "/NH") {
      // Output details the stand-in does not vary.
    } else if (sw == "/TN" || sw == "/TR" || sw == "/SC" || sw == "/RL" || sw == "/FO") {
      if (i + 1 >= args.size()) return Fail(err, "ERROR: Invalid syntax. Value expected for '" + args[i] + "'.");
      p.values[sw] = args[++i];
    } else {
      return Fail(err, "ERROR: Invalid argument/option - '" + args[i] + "'.");
    }
  }
  // /Query and /Create handle a missing task themselves; the other four operations need /TN and an
  // existing task.
  if (p.op == "/QUERY") return Query(p, out, err);
  if (p.op == "/CREATE") return Create(p, out, err);
  if (p.op != "/RUN" && p.op != "/END" && p.op != "/DELETE" && p.op != "/CHANGE") {
    return Fail(err, "ERROR: Invalid argument/option - '" + args[0] + "'.");
  }
  auto tn = p.values.find("/TN");
  if (tn == p.values.end()) return Fail(err, "ERROR: Invalid syntax. Mandatory option '/TN' is missing.");
  Result<std::optional<Task>> task = LoadTask(tn->second);
  if (!task.ok()) return Fail(err, "ERROR: " + task.error().message());
  if (!task->has_value()) return Fail(err, kNotFound);
  if (p.op == "/RUN") return Run(**task, out, err);
  if (p.op == "/END") return End(**task, out, err);
  if (p.op == "/CHANGE") return Change(p, **task, out, err);
  // No confirmation prompt can be answered here, so /F is required.
  if (!p.force) return Fail(err, "ERROR: Deleting a task requires /F (no confirmation prompt is available).");
  // The task was loaded just above, so the returned bool is not consulted.
  Result<bool> removed = DeleteTask(tn->second);
  if (!removed.ok()) return Fail(err, "ERROR: " + removed.error().message());
  // The success line uses the stored spelling of the name rather than the /TN text.
  out << "SUCCESS: The scheduled task \"" << (*task)->name << "\" was successfully deleted.\n";
  return 0;
}

}  // namespace varnel::tools::winstub
