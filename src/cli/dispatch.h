// The entry point's work: build information, the command word, the argument
// grammars of each command and the exit code of the result.
//
// Dispatch prints only the usage text, the version output and the text of a
// failed command; the operations print their own reports. Not thread-safe
// with respect to ApplyBuildSettings, which runs once before anything else.
#ifndef VARNEL_CLI_DISPATCH_H_
#define VARNEL_CLI_DISPATCH_H_

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace varnel::cli {

// The four settings fixed when the executable is built.
struct BuildSettings {
  std::string version;
  std::string commit;
  std::string build_time;
  std::string update_public_key;
};

// Fills the process-wide PluginVersionInfo (empty version "0.1.0", empty
// commit "unknown", build time as given, "windows", "amd64") and stores the
// trimmed update key as the built-in key.
void ApplyBuildSettings(const BuildSettings& settings);

// The operations the command words lead to; replaceable so the grammars can
// be tested without side effects. DefaultOperations() binds commands.h.
struct Operations {
  std::function<Error(const std::string& base_url, const std::string& invite_code)> init;
  std::function<Error(const std::string& url)> set_base_url;
  std::function<Error()> run, start, stop, restart, status, doctor, uninstall, update_check, update_apply;
  std::function<Error(int64_t days, bool dry_run, bool all_events)> repair;
};
Operations DefaultOperations();

// "varnel <version>\n\nUsage:\n  ..." with the raw build version.
std::string UsageText(const std::string& raw_version);

// 2 when the error's text begins with "usage:", else 1.
int exitCodeFor(const Error& err);

// Trims white space and parses a base-10 int64 with optional sign; fails with
// "expected positive integer" unless the value is above zero.
Result<int64_t> ParsePositiveInt(const std::string& text);

// Parsed argument lists of the commands that take arguments.
struct InitArgs {
  std::string base_url;
  std::string invite_code;
};
// `env_base_url` is the value of VARNEL_BASE_URL ("" when unset).
Result<InitArgs> parseInitArgs(const std::vector<std::string>& args, const std::string& env_base_url);

struct RepairArgs {
  int64_t days = 30;
  bool dry_run = false;
  bool all_events = false;
};
Result<RepairArgs> parseRepairArgs(const std::vector<std::string>& args);

// `args` are the words after the program name. Returns the exit code.
int Dispatch(const std::vector<std::string>& args, const Operations& ops, const std::string& raw_version,
             std::ostream& out, std::ostream& err);

}  // namespace varnel::cli

#endif  // VARNEL_CLI_DISPATCH_H_
