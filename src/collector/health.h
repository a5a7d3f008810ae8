// The collector's health summary, and the detection of the Codex runtime
// surface and of the Codex desktop app installed on the machine.
//
// A HealthSnapshot is a plain value: the collector's watch task computes one
// from its state after each step it completes and publishes a copy; any task
// may then read its own copy (the collector guards the published value with a
// reader-writer lock). Nothing here keeps shared state.
#ifndef VARNEL_COLLECTOR_HEALTH_H_
#define VARNEL_COLLECTOR_HEALTH_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace varnel::collector {

struct State;  // collector/state.h

// What the collector last knew about its progress. The zero value (every
// count 0, `Version` included, no times, empty texts) is what the collector
// reports before its watch task has computed the first snapshot.
struct HealthSnapshot {
  int64_t Version = 0;             // "version": the state's format version
  int64_t RecentRolloutFiles = 0;  // "recent_rollout_files"
  int64_t TrackedFiles = 0;        // "tracked_files": entries in offsets
  int64_t TrackedRollouts = 0;     // "tracked_rollouts": files of kind rollout
  int64_t TrackedGitRepos = 0;     // "tracked_git_repos"
  int64_t DisabledGitRepos = 0;    // "disabled_git_repos"
  std::optional<Time> LastScanAt;        // "last_scan_at", left out when unset
  std::optional<Time> LastLocalEventAt;  // "last_local_event_at", left out when unset
  int64_t ParseErrors = 0;         // "parse_errors"
  std::string LastError;           // "last_error", left out when empty
  int64_t OldSessionActive = 0;    // "old_session_active"
  std::string CodexCLIVersion;     // "codex_cli_version", left out when empty
  std::string CodexCLISource;      // "codex_cli_source", left out when empty
  std::string CodexOriginator;     // "codex_originator", left out when empty
  std::string CodexAppSource;      // "codex_app_source", left out when empty
  std::optional<Time> CodexRuntimeAt;  // "codex_runtime_at", left out when unset
  std::string CodexAppVersion;     // "codex_app_version", left out when empty
  std::string CodexAppBuild;       // "codex_app_build", left out when empty

  friend bool operator==(const HealthSnapshot&, const HealthSnapshot&) = default;
};

// The JSON object of a snapshot, members in the order of the struct above;
// times in UTC as RFC 3339 with up to nine fractional digits. The runtime
// appends its buffer figures to this same object.
OrderedJson HealthSnapshotToJson(const HealthSnapshot& snapshot);

// The Codex desktop app found on the machine: all empty when none was found,
// otherwise its product version, its file version and "desktop_app".
struct CodexAppInfo {
  std::string Version;
  std::string Build;
  std::string Source;

  friend bool operator==(const CodexAppInfo&, const CodexAppInfo&) = default;
};

// Computes the snapshot of `state` (counts, copies of its times and texts,
// and the app fields of codexAppFields). Pure: the caller publishes it.
HealthSnapshot computeHealthSnapshot(const State& state, const CodexAppInfo& app_info);

// Maps a surface name from session metadata (trimmed, any case) to "cli"
// ("cli", "terminal"), "vscode", "desktop_app" ("desktop", "desktop_app"), or
// "" for anything else.
std::string runtimeAppSourceFromSession(std::string_view text);

// The first text that is not empty after trimming, trimmed; "" if none.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// `text` split at line feeds, each piece trimmed, empty pieces dropped.
std::vector<std::string> nonEmptyLines(std::string_view text);

struct CodexAppFields {
  std::string Version;
  std::string Build;
  std::string Source;  // never empty
};

// The app version, build and surface reported in the health snapshot for the
// state's `codex_app_source`: the desktop app's version only while the newest
// session ran in the desktop app or no session has named its surface yet;
// "unknown" when no surface is known and no desktop app was found.
CodexAppFields codexAppFields(const CodexAppInfo& app_info, std::string_view state_app_source);

// How long one version query of an executable may take before the
// interpreter is killed and the next one is tried.
inline constexpr std::chrono::seconds kVersionQueryTimeout{10};

// Product version and file version of an executable, asked of "powershell"
// and then "pwsh" (found on PATH) with the path passed as a separate argument.
// Both empty when no interpreter answers with a line.
struct VersionInfo {
  std::string ProductVersion;
  std::string FileVersion;
};
VersionInfo readWindowsVersionInfo(const std::filesystem::path& path);

// Looks for Codex.exe below LOCALAPPDATA, ProgramFiles and ProgramFiles(x86)
// (in that order; under "Programs/Codex", "Codex" and "OpenAI Codex") and
// returns the version of the first candidate that has one. Slow (starts
// processes): call once, when the collector is built.
CodexAppInfo detectWindowsCodexAppInfo();
CodexAppInfo detectCodexAppInfo();

}  // namespace varnel::collector

#endif  // VARNEL_COLLECTOR_HEALTH_H_
