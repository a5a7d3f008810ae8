// Stand-ins for the Windows tools `tasklist`, `taskkill` and `schtasks` in
// tests: small shell scripts in a temporary directory that is put first on
// PATH. Each script appends its arguments (one per line, then a "--" line) to
// <name>.args beside it and answers like the real tool.
#ifndef VARNEL_TESTS_CLI_FAKE_WINDOWS_TOOLS_H_
#define VARNEL_TESTS_CLI_FAKE_WINDOWS_TOOLS_H_

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/platform.h"
#include "testing/temp_dir.h"

namespace varnel::testing {

class FakeWindowsTools {
 public:
  // Installs nothing yet; PATH holds only the fake directory and the system
  // directories the scripts need, so the host's own tools are never found.
  FakeWindowsTools() : path_env_("PATH", (dir_.path().string() + ":/usr/bin:/bin")) {}

  const std::filesystem::path& dir() const { return dir_.path(); }

  // Writes an executable script `name` whose body is `body` (after the
  // argument recording).
  void Install(const std::string& name, const std::string& body) const {
    std::filesystem::path file = dir_.path() / name;
    std::ofstream out(file, std::ios::trunc);
    out << "#!/bin/sh\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << (dir_.path() / (name + ".args")).string() << "'; done\n"
        << "echo -- >> '" << (dir_.path() / (name + ".args")).string() << "'\n"
        << body << "\n";
    out.close();
    ::chmod(file.c_str(), 0755);
  }

  // A `tasklist` that knows the processes in `alive` (and, always, this test
  // process) and answers a "PID eq N" filter in CSV as the real one does.
  // `hook` runs first, before the answer (for races).
  void InstallTasklist(const std::set<int64_t>& alive, const std::string& hook = "") const {
    std::string cases;
    std::set<int64_t> all = alive;
    all.insert(platform::CurrentPid());
    for (int64_t pid : all) cases += std::to_string(pid) + ") printf '\"varnel.exe\",\"%s\",\"Console\",\"1\",\"12,345 K\"\\r\\n' \"$pid\" ;;\n";
    Install("tasklist", hook + "\npid=\"${2#PID eq }\"\ncase \"$pid\" in\n" + cases +
                            "*) echo 'INFO: No tasks are running which match the specified criteria.' ;;\nesac\nexit 0");
  }

  // The argument lists of every call of `name`, oldest first.
  std::vector<std::vector<std::string>> Calls(const std::string& name) const {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(dir_.path() / (name + ".args"));
    std::string line;
    std::vector<std::string> current;
    while (std::getline(in, line)) {
      if (line == "--") {
        calls.push_back(current);
        current.clear();
      } else {
        current.push_back(line);
      }
    }
    return calls;
  }

 private:
  TempDir dir_;
  ScopedEnv path_env_;
};

}  // namespace varnel::testing

#endif  // VARNEL_TESTS_CLI_FAKE_WINDOWS_TOOLS_H_
