// Runs the installed stand-ins (<build>/tools/bin) as the agent does: by
// name through PATH, with separate arguments.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/process.h"
#include "testing/temp_dir.h"
#include "tools/winstub/procfs.h"

namespace varnel::tools::winstub {
namespace {

using std::chrono::milliseconds;

class WinstubTest : public ::testing::Test {
 protected:
  // argv[0] names a tool and is replaced by its path under the build's tools/bin. The environment
  // puts that directory first on PATH, so tools that call others by name reach the same build. It
  // also points the state and HOME into the per-test temporary directory, so tests do not share
  // scheduled tasks.
  ProcessOutput Run(std::vector<std::string> argv) {
    const std::filesystem::path bin = varnel::testing::BuildDir() / "tools" / "bin";
    argv[0] = (bin / argv[0]).string();
    ProcessOptions options;
    options.env = {"PATH=" + bin.string() + ":/usr/bin:/bin",
                   "VARNEL_WINSTUB_STATE=" + (dir_.path() / "state").string(),
                   "HOME=" + dir_.path().string()};
    options.timeout = std::chrono::seconds(20);
    Result<ProcessOutput> out = RunProcess(argv, options);
    EXPECT_TRUE(out.ok()) << out.error().message();
    // A failed launch records a non-fatal failure and returns a default ProcessOutput, so the
    // caller's later checks still run and fail on its empty fields.
    return out.ok() ? *out : ProcessOutput{};
  }

  // Polls `cond` for up to five seconds.
  static bool Eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 500; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    // One last check after the final sleep, so a condition met during that sleep still counts.
    return cond();
  }

  std::string Log() const { return varnel::testing::ReadFileOrEmpty(dir_.path() / "task.log"); }

  // The task line the agent renders, around a shell command.
  std::string TaskLine(const std::string& script) const {
    // For script "echo up" this yields cmd.exe /d /c ""/bin/sh" -c "echo up" >> "<dir>/task.log"
    // 2>&1". The script goes inside double quotes unescaped, so it must contain none, and >> makes
    // each run add to task.log.
    return "cmd.exe /d /c \"\"/bin/sh\" -c \"" + script + "\" >> \"" + (dir_.path() / "task.log").string() +
           "\" 2>&1\"";
  }

  varnel::testing::TempDir dir_;
};

TEST_F(WinstubTest, TasklistNamesLiveProcessesOnly) {
  Result<int64_t> live = StartDetached({"sleep", "30"});
  ASSERT_TRUE(live.ok());
  ProcessOutput out = Run({"tasklist", "/FI", "PID eq " + std::to_string(*live), "/FO", "CSV", "/NH"});
  EXPECT_EQ(out.exit_code, 0);
  // rfind at position 0 tests only the prefix, since the memory column varies.
  EXPECT_EQ(out.output.rfind("\"sleep\",\"" + std::to_string(*live) + "\",\"Console\",\"1\",\"", 0), 0u)
      << out.output;
  EXPECT_EQ(out.output.find("No tasks"), std::string::npos);
  kill(static_cast<pid_t>(*live), SIGKILL);

  // A child that has ended but is not reaped yet counts as gone.
  pid_t zombie = fork();
  // The child exits at once and is not waited for until the end, so it stays in state 'Z'.
  // Eventually waits until the process table shows that state.
  if (zombie == 0) _exit(0);
  ASSERT_TRUE(Eventually([&] { return ReadProcess(zombie) && ReadProcess(zombie)->state == 'Z'; }));
  // Both an unreaped child and a very large PID must give the same no-match text and exit 0.
  for (int64_t pid : {static_cast<int64_t>(zombie), int64_t{999999999}}) {
    out = Run({"tasklist", "/FI", "PID eq " + std::to_string(pid), "/FO", "CSV", "/NH"});
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.output, "INFO: No tasks are running which match the specified criteria.\n");
  }
  waitpid(zombie, nullptr, 0);
}

TEST_F(WinstubTest, TaskkillEndsTheWholeTree) {
  Result<int64_t> root = StartDetached({"/bin/sh", "-c", "sleep 30 & sleep 30 & wait"});
  ASSERT_TRUE(root.ok());
  std::vector<int64_t> tree;
  // The shell starts its two sleeps asynchronously, so the tree is polled until it holds the shell
  // and both children. The last snapshot is kept for the check afterwards.
  ASSERT_TRUE(Eventually([&] { return (tree = ProcessTree(*root)).size() == 3; }));
  ProcessOutput out = Run({"taskkill", "/PID", std::to_string(*root), "/T", "/F"});
  EXPECT_EQ(out.exit_code, 0) << out.error_output;
  EXPECT_NE(out.output.find("SUCCESS:"), std::string::npos);
  EXPECT_TRUE(Eventually([&] {
    for (int64_t p : tree) {
      if (IsRunning(p)) return false;
    }
    return true;
  }));

  // The root is gone now, so a second kill reports an error on err with a non-zero exit.
  out = Run({"taskkill", "/PID", std::to_string(*root), "/T", "/F"});
  EXPECT_NE(out.exit_code, 0);
  EXPECT_NE(out.error_output.find("ERROR:"), std::string::npos);
}

TEST_F(WinstubTest, SchtasksRoundTrip) {
  auto query = [&] { return Run({"schtasks", "/Query", "/TN", "Varnel"}); };
  ProcessOutput out = query();
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.error_output, "ERROR: The system cannot find the file specified.\n");

  const std::vector<std::string> create = {"schtasks", "/Create", "/TN", "Varnel",
                                           "/TR",      TaskLine("echo first; sleep 30"),
                                           "/SC",      "ONLOGON", "/RL", "LIMITED", "/F"};
  EXPECT_EQ(Run(create).exit_code, 0);
  out = query();
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_NE(out.output.find("Ready"), std::string::npos);
  // Creating over an existing task needs /F.
  std::vector<std::string> no_force(create.begin(), create.end() - 1);
  EXPECT_NE(Run(no_force).exit_code, 0);

  EXPECT_EQ(Run({"schtasks", "/Run", "/TN", "Varnel"}).exit_code, 0);
  ASSERT_TRUE(Eventually([&] { return Log() == "first\n"; })) << Log();
  EXPECT_NE(query().output.find("Running"), std::string::npos);
  // A second /Run while it runs starts no second instance.
  EXPECT_EQ(Run({"schtasks", "/Run", "/TN", "varnel"}).exit_code, 0);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(Log(), "first\n");

  // The changed command takes effect on the next /Run, which the second line in the log confirms
  // below.
  EXPECT_EQ(Run({"schtasks", "/Change", "/TN", "Varnel", "/TR", TaskLine("echo second; sleep 30")}).exit_code, 0);
  out = Run({"schtasks", "/End", "/TN", "Varnel"});
  EXPECT_EQ(out.exit_code, 0) << out.error_output;
  EXPECT_NE(query().output.find("Ready"), std::string::npos);
  EXPECT_NE(Run({"schtasks", "/End", "/TN", "Varnel"}).exit_code, 0);  // not running any more

  EXPECT_EQ(Run({"schtasks", "/Run", "/TN", "Varnel"}).exit_code, 0);
  ASSERT_TRUE(Eventually([&] { return Log() == "first\nsecond\n"; })) << Log();
  EXPECT_EQ(Run({"schtasks", "/End", "/TN", "Varnel"}).exit_code, 0);

  // Without /F the task is kept, so the delete with /F still has a task to remove.
  EXPECT_NE(Run({"schtasks", "/Delete", "/TN", "Varnel"}).exit_code, 0);  // needs /F
  EXPECT_EQ(Run({"schtasks", "/Delete", "/TN", "Varnel", "/F"}).exit_code, 0);
  EXPECT_EQ(query().exit_code, 1);
  EXPECT_EQ(Run({"schtasks", "/Run", "/TN", "Varnel"}).error_output,
            "ERROR: The system cannot find the file specified.\n");
  // The help output must mention that there is no logon trigger.
  EXPECT_NE(Run({"schtasks", "/?"}).output.find("no logon trigger"), std::string::npos);
}

TEST_F(WinstubTest, PowershellRestartScriptEndsAndRunsTheTask) {
  ASSERT_EQ(Run({"schtasks", "/Create", "/TN", "Varnel", "/TR", TaskLine("echo up; sleep 30"), "/SC", "ONLOGON",
                 "/RL", "LIMITED", "/F"})
                .exit_code,
            0);
  ASSERT_EQ(Run({"schtasks", "/Run", "/TN", "Varnel"}).exit_code, 0);
  ASSERT_TRUE(Eventually([&] { return Log() == "up\n"; }));
  // This is the script form used to restart the task. It must exit 0 with no output, and the log
  // gains a second "up" once End and Run have taken effect.
  ProcessOutput out = Run({"powershell", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command",
                           "Start-Sleep -Seconds 1; schtasks /End /TN \"Varnel\" | Out-Null; schtasks /Run /TN "
                           "\"Varnel\" | Out-Null"});
  EXPECT_EQ(out.exit_code, 0) << out.error_output;
  EXPECT_EQ(out.output, "");
  EXPECT_TRUE(Eventually([&] { return Log() == "up\nup\n"; })) << Log();
  EXPECT_NE(Run({"schtasks", "/Query", "/TN", "Varnel"}).output.find("Running"), std::string::npos);
  Run({"schtasks", "/End", "/TN", "Varnel"});

  // Reading the version info of a file gives exit 0 and empty output here, with the path passed as
  // a separate argument after the script.
  out = Run({"pwsh", "-NoProfile", "-NonInteractive", "-Command",
             "$v=(Get-Item -LiteralPath $args[0]).VersionInfo; Write-Output $v.ProductVersion; Write-Output "
             "$v.FileVersion",
             "/bin/sh"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.output, "");
  // Scripts outside the recognized forms are refused with a powershell: error. This includes a
  // schtasks pipe to another cmdlet and a delayed Invoke-Expression.
  for (const char* script : {"Remove-Item -Recurse C:\\", "schtasks /Run /TN \"Varnel\" | Set-Content x",
                             "Start-Sleep -Seconds 1; Invoke-Expression x"}) {
    out = Run({"powershell", "-NoProfile", "-NonInteractive", "-Command", script});
    EXPECT_NE(out.exit_code, 0) << script;
    EXPECT_NE(out.error_output.find("powershell:"), std::string::npos);
  }
}

TEST_F(WinstubTest, CmdRunsOneProgramWithRedirections) {
  const std::string log = (dir_.path() / "cmd.log").string();
  const std::string line = "\"\"/bin/sh\" -c \"echo out; echo err >&2; exit 3\" >> \"" + log + "\" 2>&1\"";
  // The line runs twice so the >> append shows in the log. 2>&1 sends err into the same file, so
  // cmd.exe's stdout stays empty, and the inner exit status 3 is returned.
  for (int i = 0; i < 2; ++i) {
    ProcessOutput out = Run({"cmd.exe", "/d", "/c", line});
    EXPECT_EQ(out.exit_code, 3);
    EXPECT_EQ(out.output, "");
  }
  EXPECT_EQ(varnel::testing::ReadFileOrEmpty(log), "out\nerr\nout\nerr\n");

  // A single > truncates, so the four earlier lines are replaced.
  ProcessOutput out = Run({"cmd.exe", "/c", "\"\"/bin/echo\" replaced > \"" + log + "\"\""});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(varnel::testing::ReadFileOrEmpty(log), "replaced\n");

  out = Run({"cmd.exe", "/d", "/c", "/bin/echo a | /bin/cat"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.error_output.find("unsupported syntax"), std::string::npos);
  // A program that cannot be started gives exit 127 and cmd's not-recognized message.
  out = Run({"cmd.exe", "/d", "/c", "\"/no/such/program\" run"});
  EXPECT_EQ(out.exit_code, 127);
  EXPECT_NE(out.error_output.find("is not recognized"), std::string::npos);
}

}  // namespace
}  // namespace varnel::tools::winstub
