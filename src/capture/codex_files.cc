/*
 * Resolves the Codex home directory and the fixed locations below it, recognises rollout file
 * names, and reads a rollout's date from the YYYY/MM/DD directories between the sessions directory
 * and the file. The date lookup is purely lexical, so mixing an absolute with a relative path
 * yields an empty relative path and hence nullopt.
 */
#include "capture/codex_files.h"

#include <string>
#include <vector>

#include "base/files.h"

namespace varnel::capture {
namespace fs = std::filesystem;

Result<fs::path> CodexHomeDir() {
  auto home = HomeDir();
  if (!home.ok()) return home.error();
  return *home / std::string(kCodexHomeDirName);
}

fs::path HistoryFilePath(const fs::path& codex_home) { return codex_home / std::string(kHistoryFileName); }
fs::path SessionsDir(const fs::path& codex_home) { return codex_home / std::string(kSessionsDirName); }
fs::path ArchivedSessionsDir(const fs::path& codex_home) {
  return codex_home / std::string(kArchivedSessionsDirName);
}

bool IsRolloutFileName(std::string_view name) {
  if (!name.starts_with("rollout-")) return false;
  size_t dot = name.rfind('.');
  // Example: "rollout-a.jsonl" matches, but "rollout-a.jsonl.bak" does not, because only the text
  // from the last dot is compared.
  return dot != std::string_view::npos && name.substr(dot) == ".jsonl";
}

std::optional<Time> RolloutDirDate(const fs::path& sessions_dir, const fs::path& path) {
  fs::path rel = path.lexically_normal().lexically_relative(sessions_dir.lexically_normal());
  std::vector<std::string> parts;
  for (const auto& p : rel) parts.push_back(p.generic_string());
  // Four elements are the minimum (year, month, day and the file itself); a leading ".." means the
  // path lies outside sessions_dir.
  if (parts.size() < 4 || parts[0] == "..") return std::nullopt;
  auto digits = [](const std::string& s, size_t n) {
    if (s.size() != n) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (!digits(parts[0], 4) || !digits(parts[1], 2) || !digits(parts[2], 2)) return std::nullopt;
  // stoi cannot fail here, since each part was checked to be fixed-length digits.
  int year = std::stoi(parts[0]), month = std::stoi(parts[1]), day = std::stoi(parts[2]);
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  Time t = Time::FromCivil(year, month, day, 0, 0, 0);
  // Reject dates that do not exist (e.g. 02/31), which FromCivil would roll over.
  if (t.Civil().month != month) return std::nullopt;
  return t;
}

}  // namespace varnel::capture
