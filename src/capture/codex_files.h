// Where Codex keeps the files this system reads, below its home directory
// ".codex" in the user's home directory.
#ifndef VARNEL_CAPTURE_CODEX_FILES_H_
#define VARNEL_CAPTURE_CODEX_FILES_H_

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace varnel::capture {

inline constexpr std::string_view kCodexHomeDirName = ".codex";
inline constexpr std::string_view kHistoryFileName = "history.jsonl";
inline constexpr std::string_view kSessionsDirName = "sessions";
inline constexpr std::string_view kArchivedSessionsDirName = "archived_sessions";

// The user's home directory joined with ".codex"; fails when the home
// directory is unknown.
Result<std::filesystem::path> CodexHomeDir();

std::filesystem::path HistoryFilePath(const std::filesystem::path& codex_home);
std::filesystem::path SessionsDir(const std::filesystem::path& codex_home);
std::filesystem::path ArchivedSessionsDir(const std::filesystem::path& codex_home);

// Whether a final path element names a rollout file: it begins with
// "rollout-" (case-sensitive) and its extension, from the last ".", is
// exactly ".jsonl".
bool IsRolloutFileName(std::string_view file_name);

// The date directories of a rollout file below `sessions_dir`
// (sessions/YYYY/MM/DD/...) as midnight UTC of that day; nullopt when the
// path does not lie below `sessions_dir` in such directories.
std::optional<Time> RolloutDirDate(const std::filesystem::path& sessions_dir,
                                   const std::filesystem::path& path);

}  // namespace varnel::capture

#endif  // VARNEL_CAPTURE_CODEX_FILES_H_
