// taskkill: ends processes by id ("/PID N", repeatable), with "/T" their
// whole tree of descendants, with "/F" by force (SIGKILL; SIGTERM without).
#include <signal.h>

#include <charconv>

#include "tools/winstub/procfs.h"
#include "tools/winstub/tools.h"

namespace varnel::tools::winstub {

int RunTaskkill(const Args& args, std::ostream& out, std::ostream& err) {
  // Pid texts are kept as given so that error lines can quote them.
  std::vector<std::string> pids;
  bool tree = false;
  bool force = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string sw = Upper(args[i]);
    if (sw == "/?") {
      out << "TASKKILL /PID N [/PID N ...] [/T] [/F]\n\n"
             "Ends processes; /T includes all their descendants, /F kills at once (SIGKILL)\n"
             "instead of asking them to end (SIGTERM).\n";
      return 0;
    }
    // /PID may repeat; each value is handled in order below.
    if (sw == "/PID") {
      if (i + 1 >= args.size()) {
        err << "ERROR: Invalid syntax. Value expected for '/PID'.\n";
        return 1;
      }
      pids.push_back(args[++i]);
    } else if (sw == "/T") {
      tree = true;
    } else if (sw == "/F") {
      force = true;
    } else {
      err << "ERROR: Invalid argument/option - '" << args[i] << "'.\n";
      return 1;
    }
  }
  if (pids.empty()) {
    err << "ERROR: Invalid syntax. /PID option is required.\n";
    return 1;
  }
  int status = 0;
  for (const std::string& text : pids) {
    int64_t pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // The whole text must be a number: "12a" fails the end check, while "0" or "-5" parse but fail
    // IsRunning because ReadProcess rejects pids below 1.
    if (ec != std::errc() || end != text.data() + text.size() || !IsRunning(pid)) {
      err << "ERROR: The process \"" << text << "\" not found.\n";
      // Each failure overwrites the status, so the last failing pid decides it, and the remaining
      // pids are still processed.
      status = 128;
      continue;
    }
    std::vector<int64_t> killed = KillProcesses(pid, tree, force ? SIGKILL : SIGTERM);
    // Empty when every target was this process or an ancestor, or when the kernel refused every
    // signal.
    if (killed.empty()) {
      err << "ERROR: The process with PID " << pid << " could not be terminated.\n";
      status = 1;
      continue;
    }
    for (int64_t k : killed) {
      out << "SUCCESS: The process with PID " << k << " has been terminated.\n";
    }
    // Only forced kills wait, up to 2 s, for the killed pids to vanish; the result is not checked.
    if (force) WaitGone(killed, 2000);
  }
  return status;
}

}  // namespace varnel::tools::winstub
