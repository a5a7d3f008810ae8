/*
 * Tests the wrappers around tasklist, taskkill and schtasks, plus rendering of the scheduled task
 * command and detaching of a child process. Each tool is a shell script placed first on PATH that
 * records its arguments and then prints or exits as a case needs. The tests check the exact
 * argument lists, how output and exit status become results, and that a missing executable
 * surfaces as kErrExecNotFound or is read as false.
 */
#include "cli/windows_tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "cli/fake_windows_tools.h"
#include "testing/temp_dir.h"

namespace varnel::cli {
namespace {

namespace fs = std::filesystem;
using varnel::testing::FakeWindowsTools;
using varnel::testing::ReadFileOrEmpty;
using varnel::testing::ScopedEnv;
using varnel::testing::TempDir;
using Args = std::vector<std::string>;

// A process counts as alive only when tasklist exits 0 and lists a line whose id column equals the
// asked pid. An informational message, another pid, a failing exit or empty output all mean not
// alive.
TEST(ProcessAliveTest, AnswersFromTasklistOutputAndExitStatus) {
  FakeWindowsTools tools;
  struct Case {
    const char* name;
    const char* script;
    bool alive;
  } cases[] = {
      {"listed", R"(printf '"varnel.exe","77","Console","1","9,000 K"\r\n')", true},
      {"no tasks", "echo 'INFO: No tasks are running which match the specified criteria.'", false},
      {"other id only", R"(printf '"x.exe","123","Console","1","9,000 K"\r\n')", false},
      {"listed but failed", R"(printf '"varnel.exe","77"\r\n'; exit 1)", false},
      {"empty answer", "true", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools.Install("tasklist", c.script);
    EXPECT_EQ(processAlive(77), c.alive);
  }
  // front() is the first recorded call, from the "listed" case.
  EXPECT_EQ(tools.Calls("tasklist").front(), (Args{"/FI", "PID eq 77", "/FO", "CSV", "/NH"}));

  fs::remove(tools.dir() / "tasklist");
  EXPECT_FALSE(processAlive(77));
}

TEST(TerminateProcessTest, KillsTreeByForceAndReportsFailure) {
  FakeWindowsTools tools;
  tools.Install("taskkill", "echo 'SUCCESS: sent termination'");
  EXPECT_TRUE(terminateProcess(31337).ok());
  // /T /F asks taskkill to forcibly end the whole process tree.
  EXPECT_EQ(tools.Calls("taskkill"), (std::vector<Args>{{"/PID", "31337", "/T", "/F"}}));

  tools.Install("taskkill", "echo 'ERROR: The process \"31337\" not found.' >&2; exit 128");
  Error err = terminateProcess(31337);
  // Only the exit status reaches the message; the tool's stderr text is not included.
  EXPECT_EQ(err.message(), "exit status 128");

  fs::remove(tools.dir() / "taskkill");
  EXPECT_TRUE(terminateProcess(31337).Is(kErrExecNotFound));
}

TEST(SchtasksTest, ReturnsMergedOutputOrTheFullFailureText) {
  FakeWindowsTools tools;
  tools.Install("schtasks", "echo out; echo err >&2");
  Result<std::string> out = schtasks({"/Run", "/TN", "Varnel"});
  ASSERT_TRUE(out.ok()) << out.error().message();
  // stdout and stderr are merged into one result.
  EXPECT_EQ(*out, "out\nerr\n");
  EXPECT_EQ(tools.Calls("schtasks").back(), (Args{"/Run", "/TN", "Varnel"}));

  // Arguments with blanks reach the tool as one argument each.
  tools.Install("schtasks", "echo 'ERROR: The system cannot find the file specified.' >&2; exit 1");
  out = schtasks({"/Create", "/TR", "cmd.exe /d /c \"x\"", "/F"});
  ASSERT_FALSE(out.ok());
  // A failure message joins the arguments with spaces inside brackets, adds the exit status and
  // appends the tool's full output. The bare exit error is kept as the cause.
  EXPECT_EQ(out.error().message(),
            "schtasks [/Create /TR cmd.exe /d /c \"x\" /F]: exit status 1: "
            "ERROR: The system cannot find the file specified.\n");
  EXPECT_EQ(out.error().cause().message(), "exit status 1");
  EXPECT_EQ(tools.Calls("schtasks").back(), (Args{"/Create", "/TR", "cmd.exe /d /c \"x\"", "/F"}));

  fs::remove(tools.dir() / "schtasks");
  out = schtasks({"/Query"});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().Is(kErrExecNotFound));
  EXPECT_EQ(out.error().message().rfind("schtasks [/Query]: ", 0), 0u) << out.error().message();
}

TEST(SchtasksTest, TaskInstalledWhenQuerySucceeds) {
  FakeWindowsTools tools;
  // The task counts as installed exactly when the query exits 0; a failing or missing tool means
  // not installed.
  tools.Install("schtasks", "exit 0");
  EXPECT_TRUE(windowsTaskInstalled());
  EXPECT_EQ(tools.Calls("schtasks").back(), (Args{"/Query", "/TN", "Varnel"}));
  tools.Install("schtasks", "echo 'ERROR: The system cannot find the file specified.'; exit 1");
  EXPECT_FALSE(windowsTaskInstalled());
  fs::remove(tools.dir() / "schtasks");
  EXPECT_FALSE(windowsTaskInstalled());
}

TEST(ScheduledTaskCommandTest, QuotesExecutableAndLog) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  const std::string log = (home.path() / ".varnel" / "varnel.log").string();
  // The whole line sits inside an outer pair of quotes after "/d /c". The executable is quoted for
  // its blanks, and output from "run" is appended to the log under HOME, with stderr redirected
  // into the same file.
  EXPECT_EQ(renderScheduledTaskCommand("C:\\Users\\Ann Lee\\.varnel\\current\\varnel.exe"),
            "cmd.exe /d /c \"\"C:\\Users\\Ann Lee\\.varnel\\current\\varnel.exe\" run >> \"" + log + "\" 2>&1\"");
}

TEST(DetachCommandTest, ChildRunsOutsideOurSession) {
  TempDir dir;
  const fs::path out = dir.path() / "out";
  ChildCommand child;
  // Prints the child's process id and its session id.
  child.argv = {"/bin/sh", "-c", "echo $$ $(cut -d' ' -f6 /proc/$$/stat)"};
  child.options.append_output_to = out;
  EXPECT_FALSE(child.new_process_group);
  detachCommand(child);
  // detachCommand only sets flags on the command; startChild then runs it.
  EXPECT_TRUE(child.new_process_group);
  Result<int64_t> pid = startChild(child);
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  std::string text;
  // Polls for up to 5 seconds (500 × 10 ms) until a full line has been written.
  for (int i = 0; i < 500 && text.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = ReadFileOrEmpty(out);
  }
  int64_t child_pid = 0, child_session = 0;
  std::istringstream(text) >> child_pid >> child_session;
  EXPECT_EQ(child_pid, *pid);
  EXPECT_NE(child_session, 0);
  EXPECT_NE(child_session, static_cast<int64_t>(::getsid(0)));  // not in our session
}

}  // namespace
}  // namespace varnel::cli
