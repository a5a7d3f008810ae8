/*
 * Checks the collector's health report: counting and copying State into a HealthSnapshot, its JSON
 * form, the mapping of session surface names, and the choice of app version fields. It also covers
 * small text helpers and detection of the installed desktop app on Windows. The detection tests
 * run fake shell-script interpreters from a private PATH and point the install-directory variables
 * at temporary folders, so detectCodexAppInfo sees only what each test creates.
 */
#include "collector/health.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "collector/state.h"
#include "testing/temp_dir.h"

namespace varnel::collector {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

TEST(HealthTest, SnapshotCountsAndCopiesTheState) {
  State state = newState();
  // Three offsets make three tracked files, two of them of kind rollout. Two git repositories
  // exist, one of them disabled, and text fields are trimmed when copied.
  state.offsets = {{"/h/history.jsonl", 10}, {"/h/sessions/a.jsonl", 20}, {"/h/sessions/b.jsonl", 30}};
  state.files["/h/history.jsonl"].kind = "history";
  state.files["/h/sessions/a.jsonl"].kind = "rollout";
  state.files["/h/sessions/b.jsonl"].kind = "rollout";
  state.git_repos["h1"].disabled = true;
  state.git_repos["h2"];
  state.recent_rollouts = 4;
  state.old_active_files = 1;
  state.parse_errors = 2;
  state.last_error = "parse rollout x: boom";
  // 12:00 at +02:00 plus 500 ns is 10:00:00.0000005 UTC, as the JSON shows.
  state.last_scan_at = Time::FromCivil(2026, 5, 1, 12, 0, 0, 500, 7200);
  state.codex_cli_version = "  0.50.0 ";
  state.codex_cli_source = " rollout_meta ";
  state.codex_originator = "codex_cli_rs";
  state.codex_app_source = "cli";
  state.codex_runtime_at = Time::FromCivil(2026, 5, 1, 9, 0, 0);

  // The state's cli surface wins over the app info's desktop source, and no app version or build
  // is written.
  HealthSnapshot s = computeHealthSnapshot(state, CodexAppInfo{"26.1", "26.1.2", "desktop_app"});
  EXPECT_EQ(s.Version, 2);
  EXPECT_EQ(s.TrackedFiles, 3);
  EXPECT_EQ(s.TrackedRollouts, 2);
  EXPECT_EQ(s.TrackedGitRepos, 2);
  EXPECT_EQ(s.DisabledGitRepos, 1);

  // Members in their fixed order; unset times and empty texts left out.
  EXPECT_EQ(DumpJson(HealthSnapshotToJson(s)),
            R"({"version":2,"recent_rollout_files":4,"tracked_files":3,"tracked_rollouts":2,)"
            R"("tracked_git_repos":2,"disabled_git_repos":1,"last_scan_at":"2026-05-01T10:00:00.0000005Z",)"
            R"("parse_errors":2,"last_error":"parse rollout x: boom","old_session_active":1,)"
            R"("codex_cli_version":"0.50.0","codex_cli_source":"rollout_meta","codex_originator":"codex_cli_rs",)"
            R"("codex_app_source":"cli","codex_runtime_at":"2026-05-01T09:00:00Z"})");
}

TEST(HealthTest, ZeroSnapshotBeforeTheFirstUpdate) {
  // A default snapshot still writes every counter, at zero, but no time or text member.
  EXPECT_EQ(DumpJson(HealthSnapshotToJson(HealthSnapshot{})),
            R"({"version":0,"recent_rollout_files":0,"tracked_files":0,"tracked_rollouts":0,)"
            R"("tracked_git_repos":0,"disabled_git_repos":0,"parse_errors":0,"old_session_active":0})");
}

TEST(HealthTest, SurfaceNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"cli", "cli"},         {" Terminal ", "cli"},          {"VSCode", "vscode"}, {"desktop", "desktop_app"},
      {"desktop_app", "desktop_app"}, {"exec", ""},           {"", ""},
  };
  // Names are trimmed and compared without case. Terminal counts as cli and desktop as
  // desktop_app, while an unknown name such as exec, or no name, gives an empty surface.
  for (const auto& [text, want] : cases) EXPECT_EQ(runtimeAppSourceFromSession(text), want) << text;
}

TEST(HealthTest, AppFieldsFollowTheNewestSessionsSurface) {
  const CodexAppInfo app{"26.1", "26.1.2", "desktop_app"};
  const CodexAppInfo none;
  struct Case {
    const char* state_source;
    CodexAppInfo info;
    const char* version;
    const char* build;
    const char* surface;
  } cases[] = {
      {"vscode", app, "", "", "vscode"},
      {"terminal", app, "", "", "cli"},
      {"desktop", app, "26.1", "26.1.2", "desktop_app"},
      {"desktop_app", none, "", "", "desktop_app"},
      {"", none, "", "", "unknown"},
      {"", app, "26.1", "26.1.2", "desktop_app"},
      {"", CodexAppInfo{"", "7", ""}, "", "7", "desktop_app"},
  };
  // The session's surface is used when it maps to one, and version and build are copied only for
  // desktop_app. With no session surface, an info holding a version or a build makes the surface
  // desktop_app, and an empty info gives unknown.
  for (const Case& c : cases) {
    CodexAppFields f = codexAppFields(c.info, c.state_source);
    EXPECT_EQ(f.Version, c.version) << c.state_source;
    EXPECT_EQ(f.Build, c.build) << c.state_source;
    EXPECT_EQ(f.Source, c.surface) << c.state_source;
  }
}

TEST(HealthTest, TextHelpers) {
  // nonEmptyLines trims each line, CR included, and drops blank ones; firstNonEmpty returns the
  // first entry that is not blank, trimmed, or an empty string.
  EXPECT_THAT(nonEmptyLines(" 1.2.3 \r\n\n  \n4.5\n"), ElementsAre("1.2.3", "4.5"));
  EXPECT_TRUE(nonEmptyLines("\n \n").empty());
  EXPECT_EQ(firstNonEmpty({"  ", "", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({" "}), "");
}

// Fake version-query interpreters on a PATH of their own, and fake install
// directories in the environment variables the detection reads.
class AppDetectionTest : public ::testing::Test {
 protected:
  // PATH is limited to the fixture's bin folder plus the system folders, and the three
  // install-directory variables are unset while the test runs.
  AppDetectionTest()
      : path_("PATH", (tmp_.path() / "bin").string() + ":/usr/bin:/bin"),
        local_("LOCALAPPDATA", std::nullopt),
        program_files_("ProgramFiles", std::nullopt),
        program_files_x86_("ProgramFiles(x86)", std::nullopt) {
    fs::create_directories(tmp_.path() / "bin");
  }

  // Runs after the constructor, so the lookup uses the restricted PATH before any fake exists. A
  // real interpreter in the system folders would answer in place of the fakes, so the test is
  // skipped.
  void SetUp() override {
    for (const char* real : {"powershell", "pwsh"}) {
      if (!LookPath(real).empty()) {
        GTEST_SKIP() << "a real " << real << " is installed";
      }
    }
  }

  // An interpreter that records its arguments (one per line) and prints
  // `output` for the executable named by its last argument.
  void FakeInterpreter(const std::string& name, const std::string& output, int exit_code = 0) {
    // output is passed to printf inside single quotes, so an escape such as \\n in the C++ text
    // becomes a line break, and output must not hold a single quote. The argument file is
    // rewritten on each run.
    const fs::path script = tmp_.WriteFile(
        "bin/" + name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                           (tmp_.path() / (name + ".args")).string() + "\"\nprintf '" + output + "'\nexit " +
                           std::to_string(exit_code) + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }

  // Creates the executable file under the given folder of the temporary directory and returns its
  // path.
  fs::path InstallApp(const std::string& relative) { return tmp_.WriteFile(relative + "/Codex.exe", "MZ"); }

  testing::TempDir tmp_;
  testing::ScopedEnv path_;
  testing::ScopedEnv local_;
  testing::ScopedEnv program_files_;
  testing::ScopedEnv program_files_x86_;
};

TEST_F(AppDetectionTest, FindsTheAppInTheThirdCandidateOfTheSecondDirectory) {
  FakeInterpreter("powershell", "26.1.0\\r\\n26.1.2.0\\r\\n");
  testing::ScopedEnv local("LOCALAPPDATA", "");
  // An empty LOCALAPPDATA is skipped. The ProgramFiles path holds an apostrophe and double quotes,
  // so any quoting of the path inside the script would show in the recorded arguments.
  testing::ScopedEnv pf("ProgramFiles", (tmp_.path() / "pf it's \"here\"").string());
  const fs::path exe = InstallApp("pf it's \"here\"/OpenAI Codex");

  // The CRLF line ends are removed; the first line is the product version and the second the file
  // version.
  EXPECT_EQ(detectCodexAppInfo(), (CodexAppInfo{"26.1.0", "26.1.2.0", "desktop_app"}));
  // The path travels as its own argument, untouched, after the fixed script.
  const std::string args = testing::ReadFileOrEmpty(tmp_.path() / "powershell.args");
  EXPECT_EQ(args, "-NoProfile\n-NonInteractive\n-Command\n"
                  "$v=(Get-Item -LiteralPath $args[0]).VersionInfo; Write-Output $v.ProductVersion; "
                  "Write-Output $v.FileVersion\n" +
                      exe.string() + "\n");
}

TEST_F(AppDetectionTest, EarlierCandidatesWin) {
  FakeInterpreter("powershell", "1.0\\n1.0.5\\n");
  testing::ScopedEnv local("LOCALAPPDATA", (tmp_.path() / "local").string());
  testing::ScopedEnv pf("ProgramFiles", (tmp_.path() / "pf").string());
  InstallApp("local/Codex");
  InstallApp("pf/Programs/Codex");
  // The args file keeps only the last run, so finding the LOCALAPPDATA path there shows that
  // candidate was the one queried.
  detectCodexAppInfo();
  EXPECT_EQ(nonEmptyLines(testing::ReadFileOrEmpty(tmp_.path() / "powershell.args")).back(),
            (tmp_.path() / "local" / "Codex" / "Codex.exe").string());
}

TEST_F(AppDetectionTest, FallsBackToPwshAndToTheFileVersion) {
  testing::ScopedEnv local("LOCALAPPDATA", (tmp_.path() / "local").string());
  InstallApp("local/Programs/Codex");
  // powershell fails, pwsh answers; an empty product version makes the file
  // version the only line.
  FakeInterpreter("powershell", "1.0\\n", 1);
  FakeInterpreter("pwsh", "\\n  \\n3.4.5\\n");
  // The non-zero exit from powershell sends detection on to pwsh. Its blank lines are dropped,
  // leaving 3.4.5 as the version and no build.
  EXPECT_EQ(detectCodexAppInfo(), (CodexAppInfo{"3.4.5", "", "desktop_app"}));
}

TEST_F(AppDetectionTest, NothingFound) {
  testing::ScopedEnv local("LOCALAPPDATA", (tmp_.path() / "local").string());
  // No interpreter at all, with the app present.
  InstallApp("local/Codex");
  // PATH holds no interpreter yet, so detection gives an empty result even though the file is
  // installed.
  EXPECT_EQ(detectCodexAppInfo(), CodexAppInfo{});
  // An interpreter that prints nothing.
  FakeInterpreter("powershell", "\\n");
  EXPECT_EQ(detectCodexAppInfo(), CodexAppInfo{});
  // No app: the interpreter is not even asked.
  FakeInterpreter("powershell", "1.0\\n");
  // Removing the args file lets the final check tell whether the interpreter ran at all.
  fs::remove(tmp_.path() / "powershell.args");
  testing::ScopedEnv other("LOCALAPPDATA", (tmp_.path() / "empty").string());
  EXPECT_EQ(detectCodexAppInfo(), CodexAppInfo{});
  EXPECT_FALSE(fs::exists(tmp_.path() / "powershell.args"));
}

}  // namespace
}  // namespace varnel::collector
