/*
 * Runs Windows command-line tools as child processes and turns their exit status and output into
 * booleans, errors or text. Process checks read what `tasklist` prints, while termination and task
 * queries rely on exit codes. A failing `schtasks` is wrapped with its arguments and any captured
 * output.
 */
#include "cli/windows_tools.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/runtime_dir.h"

namespace varnel::cli {

bool processAlive(int64_t pid) {
  const std::string id = std::to_string(pid);
  // /FO CSV /NH asks for CSV rows without a header line, so only a matching row or the
  // informational line is printed.
  Result<ProcessOutput> out = RunProcess({"tasklist", "/FI", "PID eq " + id, "/FO", "CSV", "/NH"});
  if (!out.ok() || out->exit_code != 0) return false;
  // With a filter that matches nothing the tool still exits 0 and prints an
  // informational line instead of a row.
  return out->output.find(id) != std::string::npos && out->output.find("No tasks") == std::string::npos;
}

Error terminateProcess(int64_t pid) {
  Result<ProcessOutput> out = RunProcess({"taskkill", "/PID", std::to_string(pid), "/T", "/F"});
  if (!out.ok()) return out.error();
  return ExitError(*out);
}

Result<std::string> schtasks(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back("schtasks");
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.merge_stderr = true;
  Result<ProcessOutput> out = RunProcess(argv, options);
  // A process that could not start has no output, so in that case the message ends with an empty
  // output part.
  Error failure = out.ok() ? ExitError(*out) : out.error();
  if (failure.ok()) return std::move(out->output);
  const std::string output = out.ok() ? out->output : std::string();
  return Error::WrapAs(failure, fmt::format("schtasks [{}]: {}: {}", fmt::join(args, " "), failure.message(), output));
}

bool windowsTaskInstalled() { return schtasks({"/Query", "/TN", kScheduledTaskName}).ok(); }

std::string renderScheduledTaskCommand(const std::filesystem::path& executable) {
  return fmt::format("cmd.exe /d /c \"\"{}\" run >> \"{}\" 2>&1\"", executable.string(), logFilePath().string());
}

void detachCommand(ChildCommand& child) { child.new_process_group = true; }

Result<int64_t> startChild(const ChildCommand& child) { return StartDetached(child.argv, child.options); }

}  // namespace varnel::cli
