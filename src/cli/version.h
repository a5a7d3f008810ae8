// Build information of this executable, filled once at start-up.
#ifndef VARNEL_CLI_VERSION_H_
#define VARNEL_CLI_VERSION_H_

#include <string>

namespace varnel::cli {

struct PluginVersionInfo {
  std::string Version;    // the build's version, or "0.1.0"
  std::string Commit;     // the build's commit, or "unknown"
  std::string BuildTime;  // the build's time, may be empty
  std::string GOOS;       // "windows"
  std::string GOARCH;     // "amd64"
};

// Called once by the entry point before any command runs.
void SetPluginVersionInfo(const PluginVersionInfo& info);
// The process-wide record (read-only after start-up).
const PluginVersionInfo& GetPluginVersionInfo();

// "version: %s\ncommit: %s\nbuild_time: %s\ngoos: %s\ngoarch: %s\n" with
// empty fields replaced by their defaults.
std::string FormatPluginVersionInfo(const std::string& version, const std::string& commit,
                                    const std::string& build_time, const std::string& goos,
                                    const std::string& goarch);

// The process-wide built-in update key (Base64 text, trimmed; "" for none).
void SetUpdatePublicKey(const std::string& key);
const std::string& BuiltInUpdatePublicKey();

}  // namespace varnel::cli

#endif  // VARNEL_CLI_VERSION_H_
