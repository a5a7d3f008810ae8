// The session context of a rollout file: what its session_meta and
// turn_context lines say about the session, folded into one value record.
#ifndef VARNEL_CAPTURE_CONTEXT_H_
#define VARNEL_CAPTURE_CONTEXT_H_

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"

namespace varnel::capture {

// A value record (copied, never shared); every field is empty when unknown.
struct RolloutContext {
  std::string SessionID;   // id of session_meta
  std::string CWD;         // working directory after cleanLogPath
  std::string RepoRef;     // repoRefFromPath(CWD)
  std::string CLIVersion;  // cli_version of session_meta
  std::string Originator;  // originator of session_meta
  std::string Source;      // normalizeRuntimeSource: "cli", "vscode", "desktop_app" or ""
  Time RuntimeAt;          // timestamp of the session_meta line that gave the runtime facts; zero when absent

  friend bool operator==(const RolloutContext&, const RolloutContext&) = default;
};

// Folds one session_meta line into *ctx. Empty inputs never clear a field.
// A non-empty cli_version moves RuntimeAt to `timestamp` (when not zero);
// an originator or a recognised source sets RuntimeAt only while it is zero.
// `timestamp` keeps the zone it was written in.
void applySessionMeta(RolloutContext* ctx, std::string_view id, std::string_view cwd,
                      std::string_view cli_version, std::string_view originator,
                      std::string_view source, Time timestamp);

// Folds one working directory into *ctx: "" changes nothing; anything else
// sets CWD = cleanLogPath(cwd) and RepoRef from it, so a blank cwd clears both.
void applyCWD(RolloutContext* ctx, std::string_view cwd);

// Maps Codex source names (trimmed, case-insensitive) onto "cli", "vscode",
// "desktop_app"; "" for anything else.
std::string normalizeRuntimeSource(std::string_view source);

// The `source` member of session_meta as text: the string itself (not
// trimmed) when it is a JSON string; "" when absent (nullptr), null or any
// other JSON value (objects describe sub-agent sessions).
std::string sourceStringFromRaw(const Json* raw);

}  // namespace varnel::capture

#endif  // VARNEL_CAPTURE_CONTEXT_H_
