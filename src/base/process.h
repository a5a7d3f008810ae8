// Child processes: run a program with separate arguments (never through a
// shell), collect its output, and kill its whole process tree when a time
// limit passes; or start one detached in a new session.
#ifndef VARNEL_BASE_PROCESS_H_
#define VARNEL_BASE_PROCESS_H_

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace varnel {

// Identity of "the program was not found on PATH" errors.
extern const Error kErrExecNotFound;
// Identity of "the time limit passed and the child was killed" errors.
extern const Error kErrProcessTimeout;

struct ProcessOptions {
  // Zero: no limit. When it passes, the child and its descendants are killed.
  std::chrono::milliseconds timeout{0};
  // Working directory of the child; empty: inherit.
  std::filesystem::path working_dir;
  // Extra "NAME=value" entries added to (or replacing in) the environment.
  std::vector<std::string> env;
  // Written to the child's standard input, which is then closed.
  std::string stdin_data;
  // Standard error goes into `output` together with standard output.
  bool merge_stderr = false;
};

struct ProcessOutput {
  int exit_code = -1;  // -1 when ended by a signal
  std::string output;  // standard output (and standard error when merged)
  std::string error_output;
};

// Runs argv[0] (looked up on PATH when it has no slash) with the remaining
// arguments and waits for it. Errors: the program could not be started
// (wraps kErrExecNotFound when it does not exist), or the time limit passed
// (wraps kErrProcessTimeout). A non-zero exit is not an error here: see
// ExitError.
Result<ProcessOutput> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Runs the program and turns a non-zero exit into "exit status N" (wrapped
// with nothing), so callers can write "tool: %w".
Result<ProcessOutput> RunProcessChecked(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The "exit status N" error of a finished child, or ok for exit 0.
Error ExitError(const ProcessOutput& out);

struct DetachOptions {
  std::filesystem::path working_dir;
  // Standard output and error appended to this file; empty: discarded.
  std::filesystem::path append_output_to;
  std::vector<std::string> env;
};

// Starts a detached child in a new session (its own process group), not
// waited for. Returns its process id.
Result<int64_t> StartDetached(const std::vector<std::string>& argv, const DetachOptions& options = {});

// Full path of `name` on PATH, or empty.
std::filesystem::path LookPath(const std::string& name);

}  // namespace varnel

#endif  // VARNEL_BASE_PROCESS_H_
