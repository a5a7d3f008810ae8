// The program as tests and the demo start it: a child that prints its URL
// and stops cleanly on SIGTERM.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "base/http.h"
#include "base/process.h"
#include "testing/temp_dir.h"

namespace varnel::tools::devserver {
namespace {

// Path of the built program inside the build directory.
std::string Binary() { return (varnel::testing::BuildDir() / "tools" / "bin" / "varnel-devserver").string(); }

// Port 0 lets the system pick a free port, so the URL is learned from the first line the program
// prints.
TEST(DevServerBinaryTest, PrintsUrlServesAndStopsOnSigterm) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const std::string bin = Binary();
  pid_t pid = fork();
  // In the child, standard output goes into the pipe before exec; 127 is the exit status left if
  // exec fails.
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(bin.c_str(), bin.c_str(), "--port", "0", "--invite", "x", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Closing the parent's write end lets fgets see end of file if the child exits without printing.
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, f), nullptr);
  std::cmatch m;
  // Group 1 captures the base URL, and the whole line, newline included, must match.
  ASSERT_TRUE(std::regex_match(line, m, std::regex("listening on (http://127\\.0\\.0\\.1:[0-9]+)\n"))) << line;

  HttpRequest req;
  req.url = m[1].str() + "/api/health/ready";
  req.timeout = std::chrono::seconds(5);
  Result<HttpResponse> res = HttpDo(req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A clean stop is a normal exit with status 0, not death by the signal.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  fclose(f);
}

// A non-loopback host is refused like an unknown flag: exit status 2 and a usage text on standard
// error.
TEST(DevServerBinaryTest, RefusesBadFlagsWithUsage) {
  for (std::vector<std::string> argv : {std::vector<std::string>{"--host", "0.0.0.0"},
                                        std::vector<std::string>{"--what"}}) {
    argv.insert(argv.begin(), Binary());
    Result<ProcessOutput> out = RunProcess(argv);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->exit_code, 2);
    EXPECT_NE(out->error_output.find("usage:"), std::string::npos) << out->error_output;
  }
}

}  // namespace
}  // namespace varnel::tools::devserver
