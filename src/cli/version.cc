#include "cli/version.h"

#include <fmt/format.h>

namespace varnel::cli {

namespace {

// Written once by the entry point before any command or thread runs, read
// only afterwards, so no lock is needed.
PluginVersionInfo& versionInfo() {
  static PluginVersionInfo info{"0.1.0", "unknown", "", "windows", "amd64"};
  return info;
}

std::string& updatePublicKey() {
  static std::string key;
  return key;
}

const std::string& orDefault(const std::string& value, const std::string& fallback) {
  return value.empty() ? fallback : value;
}

}  // namespace

void SetPluginVersionInfo(const PluginVersionInfo& info) { versionInfo() = info; }

const PluginVersionInfo& GetPluginVersionInfo() { return versionInfo(); }

std::string FormatPluginVersionInfo(const std::string& version, const std::string& commit,
                                    const std::string& build_time, const std::string& goos,
                                    const std::string& goarch) {
  static const std::string kVersion = "0.1.0", kUnknown = "unknown", kWindows = "windows", kAmd64 = "amd64";
  return fmt::format("version: {}\ncommit: {}\nbuild_time: {}\ngoos: {}\ngoarch: {}\n", orDefault(version, kVersion),
                     orDefault(commit, kUnknown), orDefault(build_time, kUnknown), orDefault(goos, kWindows),
                     orDefault(goarch, kAmd64));
}

void SetUpdatePublicKey(const std::string& key) { updatePublicKey() = key; }

const std::string& BuiltInUpdatePublicKey() { return updatePublicKey(); }

}  // namespace varnel::cli
