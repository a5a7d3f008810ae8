/*
 * Builds the collector's health snapshot from its state, turns it into a JSON object, and finds
 * out which Codex surface is running and which Codex desktop app is installed.
 * computeHealthSnapshot counts tracked files, rollouts and git repos in the State and copies its
 * times and texts. It then hands the recorded session surface and the detected app info to
 * codexAppFields, which reconciles the two. HealthSnapshotToJson writes every count but leaves out
 * unset times and empty texts. App detection walks a few environment directories for Codex.exe and
 * reads its version resource through PowerShell; the text helpers trim input and pick lines for
 * these steps.
 */
#include "collector/health.h"

#include <system_error>

#include "base/platform.h"
#include "base/process.h"
#include "base/strings.h"
#include "collector/state.h"

namespace varnel::collector {

namespace {

// Reads the version resource of the executable named by the first argument.
// The path is passed as an argument, never spliced into the script text.
constexpr const char* kVersionScript =
    "$v=(Get-Item -LiteralPath $args[0]).VersionInfo; Write-Output $v.ProductVersion; Write-Output $v.FileVersion";

// Adds the member only when the time is set, converting it to UTC first so every written time has
// the same zone.
void PutTime(OrderedJson& out, const char* key, const std::optional<Time>& t) {
  if (t.has_value()) out[key] = FormatRFC3339Nano(t->UTC());
}


}  // namespace

// Counts are always written, zeros included; only the time and text members can be missing from
// the object.
OrderedJson HealthSnapshotToJson(const HealthSnapshot& s) {
  OrderedJson out = OrderedJson::object();
  out["version"] = s.Version;
  out["recent_rollout_files"] = s.RecentRolloutFiles;
  out["tracked_files"] = s.TrackedFiles;
  out["tracked_rollouts"] = s.TrackedRollouts;
  out["tracked_git_repos"] = s.TrackedGitRepos;
  out["disabled_git_repos"] = s.DisabledGitRepos;
  PutTime(out, "last_scan_at", s.LastScanAt);
  PutTime(out, "last_local_event_at", s.LastLocalEventAt);
  out["parse_errors"] = s.ParseErrors;
  PutIfNotEmpty(out, "last_error", s.LastError);
  out["old_session_active"] = s.OldSessionActive;
  PutIfNotEmpty(out, "codex_cli_version", s.CodexCLIVersion);
  PutIfNotEmpty(out, "codex_cli_source", s.CodexCLISource);
  PutIfNotEmpty(out, "codex_originator", s.CodexOriginator);
  PutIfNotEmpty(out, "codex_app_source", s.CodexAppSource);
  PutTime(out, "codex_runtime_at", s.CodexRuntimeAt);
  PutIfNotEmpty(out, "codex_app_version", s.CodexAppVersion);
  PutIfNotEmpty(out, "codex_app_build", s.CodexAppBuild);
  return out;
}

// Reads the state and does not change it, so it can run after any pass without affecting what is
// saved.
HealthSnapshot computeHealthSnapshot(const State& state, const CodexAppInfo& app_info) {
  HealthSnapshot s;
  s.Version = state.version;
  s.RecentRolloutFiles = state.recent_rollouts;
  // Counts entries of `offsets`, not of `files`, so a path with an offset but no file record
  // counts here and not in TrackedRollouts.
  s.TrackedFiles = static_cast<int64_t>(state.offsets.size());
  for (const auto& [path, file] : state.files) {
    if (file.kind == kKindRollout) ++s.TrackedRollouts;
  }
  s.TrackedGitRepos = static_cast<int64_t>(state.git_repos.size());
  for (const auto& [hash, repo] : state.git_repos) {
    if (repo.disabled) ++s.DisabledGitRepos;
  }
  s.LastScanAt = state.last_scan_at;
  s.LastLocalEventAt = state.last_event_at;
  s.ParseErrors = state.parse_errors;
  s.LastError = state.last_error;
  s.OldSessionActive = state.old_active_files;
  // A single-item call that only trims: a version of " x " becomes "x", and one made only of
  // spaces becomes "".
  s.CodexCLIVersion = firstNonEmpty({state.codex_cli_version});
  s.CodexCLISource = std::string(TrimSpace(state.codex_cli_source));
  s.CodexOriginator = state.codex_originator;
  s.CodexRuntimeAt = state.codex_runtime_at;
  // The state's raw surface name is normalised inside codexAppFields; the app fields depend on it
  // as well as on what detection found.
  CodexAppFields app = codexAppFields(app_info, state.codex_app_source);
  s.CodexAppSource = std::move(app.Source);
  s.CodexAppVersion = std::move(app.Version);
  s.CodexAppBuild = std::move(app.Build);
  return s;
}

// Trims and lowercases before comparing, so " Terminal " maps to "cli"; an unrecognised name gives
// "", which codexAppFields treats as no known surface.
std::string runtimeAppSourceFromSession(std::string_view text) {
  const std::string name = ToLowerASCII(TrimSpace(text));
  if (name == "cli" || name == "terminal") return "cli";
  if (name == "vscode") return "vscode";
  if (name == "desktop" || name == "desktop_app") return "desktop_app";
  return "";
}

// Returns an owned string because the views may point into temporaries that end with the caller's
// expression.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    std::string_view trimmed = TrimSpace(text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

std::vector<std::string> nonEmptyLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view piece = text.substr(0, nl);
    // With no line feed left, substr(0, npos) takes the rest and the text becomes empty, which
    // ends the loop; a trailing line feed adds no empty piece. Example: "a\n\n b \n" gives {"a",
    // "b"}.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    piece = TrimSpace(piece);
    if (!piece.empty()) lines.emplace_back(piece);
  }
  return lines;
}

// Checks run in order: cli and vscode blank the version and build even when an app was found;
// desktop_app reports the app's values as they are; with no known surface, an app is reported only
// if it has a version or a build.
CodexAppFields codexAppFields(const CodexAppInfo& app_info, std::string_view state_app_source) {
  const std::string surface = runtimeAppSourceFromSession(state_app_source);
  if (surface == "cli" || surface == "vscode") return {"", "", surface};
  if (surface == "desktop_app") return {app_info.Version, app_info.Build, surface};
  // "unknown" keeps Source non-empty when nothing at all is known.
  if (app_info.Version.empty() && app_info.Build.empty()) return {"", "", "unknown"};
  // An app with no Source of its own is reported as "desktop_app".
  return {app_info.Version, app_info.Build, firstNonEmpty({app_info.Source, "desktop_app"})};
}

// Each interpreter gets the same timeout. A failed start, a non-zero exit or output with no
// non-empty line moves on to the next interpreter; the first line is the product version and the
// second, when present, the file version.
VersionInfo readWindowsVersionInfo(const std::filesystem::path& path) {
  ProcessOptions options;
  options.timeout = kVersionQueryTimeout;
  for (const char* interpreter : {"powershell", "pwsh"}) {
    // The script reads the path as $args[0], so the path reaches PowerShell as its own argument.
    auto out = RunProcess({interpreter, "-NoProfile", "-NonInteractive", "-Command", kVersionScript, path.string()},
                          options);
    if (!out.ok() || out->exit_code != 0) continue;
    std::vector<std::string> lines = nonEmptyLines(out->output);
    if (lines.empty()) continue;
    return {lines[0], lines.size() > 1 ? lines[1] : ""};
  }
  return {};
}

// Directories are searched in a fixed order and candidates in list order within each. An unset
// variable, an existence check that errors, or a file that reports no version skips to the next
// candidate instead of ending the search.
CodexAppInfo detectWindowsCodexAppInfo() {
  for (const char* variable : {"LOCALAPPDATA", "ProgramFiles", "ProgramFiles(x86)"}) {
    const std::string dir = platform::GetEnv(variable);
    if (dir.empty()) continue;
    const std::filesystem::path base(dir);
    for (const std::filesystem::path& candidate :
         {base / "Programs" / "Codex" / "Codex.exe", base / "Codex" / "Codex.exe", base / "OpenAI Codex" / "Codex.exe"}) {
      std::error_code ec;
      if (!std::filesystem::exists(candidate, ec)) continue;
      VersionInfo info = readWindowsVersionInfo(candidate);
      if (info.ProductVersion.empty() && info.FileVersion.empty()) continue;
      return {info.ProductVersion, info.FileVersion, "desktop_app"};
    }
  }
  return {};
}

// Forwards to the Windows search with no platform check.
CodexAppInfo detectCodexAppInfo() { return detectWindowsCodexAppInfo(); }

}  // namespace varnel::collector
