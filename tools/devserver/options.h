// Command-line flags of the local service.
#ifndef VARNEL_TOOLS_DEVSERVER_OPTIONS_H_
#define VARNEL_TOOLS_DEVSERVER_OPTIONS_H_

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace varnel::tools::devserver {

struct Options {
  std::string host = "127.0.0.1";  // loopback only
  int port = 0;                    // 0: a free port
  std::filesystem::path db;        // empty: in memory
  std::vector<std::string> invites;
  std::filesystem::path artifacts;  // empty: no artifacts are served
  bool verbose = false;             // one line per request on standard error
  bool help = false;
};

// Parses the flags after the program name: --host, --port, --db, --invite
// (repeatable), --artifacts, --verbose, --help; "--flag value" or
// "--flag=value". Errors begin with "usage:".
Result<Options> ParseOptions(const std::vector<std::string>& args);

// True for addresses that only this machine can reach (127.0.0.0/8 and
// "localhost").
bool IsLoopbackHost(const std::string& host);

extern const char* const kUsage;

}  // namespace varnel::tools::devserver

#endif  // VARNEL_TOOLS_DEVSERVER_OPTIONS_H_
