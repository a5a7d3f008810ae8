/*
 * Turns the service's command-line arguments into Options and holds the usage text that goes with
 * errors. Arguments are read left to right. A "--flag=value" argument is split at its first '=';
 * otherwise a flag that needs a value takes the next argument. Any unknown word stops parsing with
 * an error, and host values must pass IsLoopbackHost, which Server::Start also checks again.
 */
#include "tools/devserver/options.h"

#include <arpa/inet.h>

#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace varnel::tools::devserver {

const char* const kUsage =
    "usage: varnel-devserver [--port N] [--db FILE] [--invite CODE]... [--artifacts DIR] [--host ADDR] "
    "[--verbose]\n"
    "\n"
    "A local stand-in for the service the agent reports to. It listens on the loopback\n"
    "interface only and prints \"listening on http://127.0.0.1:PORT\" once ready.\n"
    "\n"
    "  --port N         port to listen on; 0 (the default) picks a free one\n"
    "  --db FILE        SQLite file for what arrives; default: kept in memory\n"
    "  --invite CODE    an invite code that registration accepts (repeatable)\n"
    "  --artifacts DIR  serve the files of DIR under /artifacts/<name>\n"
    "  --host ADDR      a loopback address to bind (default 127.0.0.1)\n"
    "  --verbose        log every request on standard error\n"
    "\n"
    "Admin endpoints (loopback only, JSON bodies with Content-Type application/json):\n"
    "  GET  /admin/stats | /admin/events?kind=K&limit=N | /admin/devices | /admin/heartbeats?limit=N\n"
    "  POST /admin/invites {\"code\"}          POST /admin/revoke {\"device_id\"} (none: all devices)\n"
    "  POST /admin/fail {\"endpoint\": \"batch\"|\"heartbeat\"|\"register\", \"count\", \"status\", \"body\"}\n"
    "  POST /admin/update {directive, or \"artifact\": name to fill artifact_url and sha256} ({} clears)\n"
    "  POST /admin/ready {\"ready\", \"status\", \"body\" or \"queue_issues\": [texts]}\n"
    "  POST /admin/reject {\"kind\", \"event_ids\", \"reason\"} (\"clear\": true removes all rules)\n";

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options opts;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> inline_value;
    // Splits only at the first '=' and only for arguments that begin with "--": "--port=8080"
    // gives the flag "--port" and the value "8080", while "-h=x" stays whole and is refused as
    // unknown.
    if (size_t eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    // Takes the next argument by advancing i, so the loop skips it; an inline value never takes
    // one, even when it is empty.
    auto value = [&]() -> Result<std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return Error::New(fmt::format("usage: {} needs a value", flag));
      return args[++i];
    };
    if (flag == "--help" || flag == "-h") {
      opts.help = true;
    } else if (flag == "--verbose") {
      opts.verbose = true;
    } else if (flag == "--port" || flag == "--host" || flag == "--db" || flag == "--invite" ||
               flag == "--artifacts") {
      Result<std::string> v = value();
      if (!v.ok()) return v.error();
      if (flag == "--port") {
        int port = -1;
        auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
        // Every character must be consumed: "80x" stops short of the end and fails; "-1" parses
        // but fails the range check; 0 is kept and later picks a free port.
        if (ec != std::errc() || end != v->data() + v->size() || port < 0 || port > 65535) {
          return Error::New(fmt::format("usage: --port must be a number from 0 to 65535, got {:?}", *v));
        }
        opts.port = port;
      } else if (flag == "--host") {
        if (!IsLoopbackHost(*v)) {
          return Error::New(fmt::format("usage: --host must be a loopback address, got {:?}", *v));
        }
        opts.host = *v;
      } else if (flag == "--db") {
        opts.db = *v;
      } else if (flag == "--invite") {
        if (v->empty()) return Error::New("usage: --invite needs a non-empty code");
        opts.invites.push_back(*v);
      } else {
        opts.artifacts = *v;
      }
    } else {
      return Error::New(fmt::format("usage: unknown argument {:?}", args[i]));
    }
  }
  return opts;
}

}  // namespace varnel::tools::devserver
