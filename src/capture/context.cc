/*
 * Folds session_meta and turn_context facts into a RolloutContext, normalising runtime source
 * names and deriving the repository name from the working directory through applyCWD.
 */
#include "capture/context.h"

#include "base/strings.h"
#include "capture/paths.h"
#include "capture/text.h"

namespace varnel::capture {

void applySessionMeta(RolloutContext* ctx, std::string_view id, std::string_view cwd,
                      std::string_view cli_version, std::string_view originator,
                      std::string_view source, Time timestamp) {
  if (!id.empty()) ctx->SessionID = id;
  if (!cli_version.empty()) {
    ctx->CLIVersion = cli_version;
    // cli_version always moves RuntimeAt to a non-zero timestamp, while originator and source
    // below only fill it while it is still zero, so the cli_version line wins.
    if (!timestamp.IsZero()) ctx->RuntimeAt = timestamp;
  }
  if (!originator.empty()) {
    ctx->Originator = originator;
    if (!timestamp.IsZero() && ctx->RuntimeAt.IsZero()) ctx->RuntimeAt = timestamp;
  }
  // An unrecognised source normalises to "" and so leaves both Source and RuntimeAt untouched.
  if (std::string s = normalizeRuntimeSource(source); !s.empty()) {
    ctx->Source = s;
    if (!timestamp.IsZero() && ctx->RuntimeAt.IsZero()) ctx->RuntimeAt = timestamp;
  }
  applyCWD(ctx, cwd);
}

void applyCWD(RolloutContext* ctx, std::string_view cwd) {
  if (cwd.empty()) return;
  // RepoRef is recomputed from the cleaned CWD, so the two fields always change together.
  ctx->CWD = cleanLogPath(cwd);
  ctx->RepoRef = repoRefFromPath(ctx->CWD);
}

std::string normalizeRuntimeSource(std::string_view source) {
  std::string s = ToLowerASCII(trimSpace(source));
  if (s == "cli" || s == "terminal") return "cli";
  if (s == "vscode" || s == "vs_code" || s == "visual studio code") return "vscode";
  if (s == "desktop" || s == "desktop_app" || s == "codex desktop" || s == "codex desktop app") {
    return "desktop_app";
  }
  return "";
}

std::string sourceStringFromRaw(const Json* raw) {
  if (raw == nullptr || !raw->is_string()) return "";
  return raw->get<std::string>();
}

}  // namespace varnel::capture
