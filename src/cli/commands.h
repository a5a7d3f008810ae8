// The operations that the command words lead to. Each returns ok or an error
// value; the entry point alone prints errors and picks exit codes.
#ifndef VARNEL_CLI_COMMANDS_H_
#define VARNEL_CLI_COMMANDS_H_

#include <cstdint>
#include <string>

#include "base/error.h"

namespace varnel::cli {

Error Init(const std::string& base_url, const std::string& invite_code);
Error SetBaseURL(const std::string& url);
Error Run();
Error Start();
Error Stop();
Error Restart();
Error Status();
Error Doctor();
Error uninstallScheduledTask();
Error UpdateCheck();
Error UpdateApply();
Error RepairCodexCompletions(int64_t days, bool dry_run, bool all_events);

}  // namespace varnel::cli

#endif  // VARNEL_CLI_COMMANDS_H_
