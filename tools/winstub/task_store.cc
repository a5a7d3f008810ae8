/*
 * Stores each task as one JSON file in the state directory, named from a case-folded key of the
 * task's name. LoadTask, SaveTask and DeleteTask go through TaskPath, so any spelling that folds
 * to the same key reaches the same file, while ListTasks reads every .json file in the directory.
 * SaveTask creates the directory when needed and writes the whole file through WriteFileAtomic.
 * TaskRunning checks a stored pid against the live process table by both pid and start time.
 */
#include "tools/winstub/task_store.h"

#include <algorithm>
#include <cstdlib>

#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "tools/winstub/procfs.h"

namespace varnel::tools::winstub {
namespace {

// Task names may hold any character ("\Folder\Name"); the file name is the
// hex of the lower-cased name with the leading backslashes dropped, so names
// differing only in case or in a leading "\" are the same task.
std::string Key(const std::string& name) {
  // min keeps substr in range: an empty or all-backslash name gives npos, which would throw, and
  // becomes an empty string instead; "\Agent\Restart" and "agent\restart" both fold to
  // "agent\restart".
  std::string n = name.substr(std::min(name.find_first_not_of('\\'), name.size()));
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  return HexEncode(n);
}

Result<std::filesystem::path> TaskPath(const std::string& name) {
  Result<std::filesystem::path> dir = StateDir();
  if (!dir.ok()) return dir.error();
  return *dir / (Key(name) + ".json");
}

Result<Task> Decode(const std::string& text, const std::filesystem::path& path) {
  std::optional<Json> j = ParseJson(text);
  // Only unparsable text or a non-object is rejected; missing pid and start_ticks members read as
  // 0.
  if (!j || !j->is_object()) return Error::New("corrupt task file " + path.string());
  Task t;
  t.name = JsonStringMember(*j, "name");
  t.command = JsonStringMember(*j, "command");
  t.schedule = JsonStringMember(*j, "schedule");
  t.run_level = JsonStringMember(*j, "run_level");
  t.pid = JsonInt64Member(*j, "pid").value_or(0);
  t.start_ticks = static_cast<uint64_t>(JsonInt64Member(*j, "start_ticks").value_or(0));
  return t;
}

}  // namespace

Result<std::filesystem::path> StateDir() {
  // An empty variable counts as unset, so the next source is tried.
  if (const char* v = std::getenv("VARNEL_WINSTUB_STATE"); v != nullptr && *v != '\0') return std::filesystem::path(v);
  if (const char* v = std::getenv("XDG_STATE_HOME"); v != nullptr && *v != '\0') {
    return std::filesystem::path(v) / "varnel-winstub";
  }
  Result<std::filesystem::path> home = HomeDir();
  if (!home.ok()) return home.error();
  return *home / ".local" / "state" / "varnel-winstub";
}

Result<std::optional<Task>> LoadTask(const std::string& name) {
  Result<std::filesystem::path> path = TaskPath(name);
  if (!path.ok()) return path.error();
  Result<std::string> text = ReadFile(*path);
  if (!text.ok()) {
    // A missing file means there is no such task, not an error; other read failures are passed up.
    if (text.error().Is(kErrNotExist)) return std::optional<Task>();
    return text.error();
  }
  Result<Task> task = Decode(*text, *path);
  if (!task.ok()) return task.error();
  return std::optional<Task>(std::move(*task));
}

Error SaveTask(const Task& task) {
  Result<std::filesystem::path> path = TaskPath(task.name);
  if (!path.ok()) return path.error();
  if (Error e = EnsurePrivateDir(path->parent_path()); !e.ok()) return e;
  OrderedJson j = {{"name", task.name},   {"command", task.command}, {"schedule", task.schedule},
                   {"run_level", task.run_level}, {"pid", task.pid},  {"start_ticks", task.start_ticks}};
  return WriteFileAtomic(*path, DumpJsonIndented(j, 2) + "\n");
}

Result<bool> DeleteTask(const std::string& name) {
  Result<std::filesystem::path> path = TaskPath(name);
  if (!path.ok()) return path.error();
  std::error_code ec;
  // remove returns false without an error when the file did not exist.
  bool removed = std::filesystem::remove(*path, ec);
  if (ec) return Error::New("remove " + path->string() + ": " + ec.message());
  return removed;
}

Result<std::vector<Task>> ListTasks() {
  Result<std::filesystem::path> dir = StateDir();
  if (!dir.ok()) return dir.error();
  std::vector<Task> out;
  std::error_code ec;
  // If the directory cannot be opened the loop runs zero times and the list is empty; unreadable
  // or corrupt files are skipped rather than failing the listing.
  for (const auto& entry : std::filesystem::directory_iterator(*dir, ec)) {
    if (entry.path().extension() != ".json") continue;
    Result<std::string> text = ReadFile(entry.path());
    if (!text.ok()) continue;
    Result<Task> task = Decode(*text, entry.path());
    if (task.ok()) out.push_back(std::move(*task));
  }
  // Sorted by the stored name byte for byte, so case affects the order.
  std::sort(out.begin(), out.end(), [](const Task& a, const Task& b) { return a.name < b.name; });
  return out;
}

bool TaskRunning(const Task& task) {
  if (task.pid <= 0 || !IsRunning(task.pid)) return false;
  std::optional<ProcessInfo> info = ReadProcess(task.pid);
  // A live pid with a different start time is a reused pid, not the task; if /Run stored 0, only a
  // process whose start time also reads 0 matches.
  return info && info->start_ticks == task.start_ticks;
}

}  // namespace varnel::tools::winstub
