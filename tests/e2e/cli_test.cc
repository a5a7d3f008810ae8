// Runs the real varnel binary with a temporary home directory and checks
// what the command line promises: streams, texts and exit codes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "testing/temp_dir.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// Runs the varnel binary with a temporary home and a PATH whose first directory holds recording
// stubs, so tests can check output streams, exit codes and that no tool was called.
class CliTest : public ::testing::Test {
 protected:
  CliTest() {
    // A stand-in for every tool a command might reach: it records that it
    // was called, so a refused command line can be shown to touch nothing.
    fs::create_directories(bin_.path());
    for (const char* tool : {"schtasks", "tasklist", "taskkill", "cmd.exe", "powershell", "pwsh"}) {
      fs::path p = bin_.path() / tool;
      // Each stub appends its name and arguments to tool-calls in the home, so that file exists
      // only once a stub has run.
      std::ofstream(p) << "#!/bin/sh\necho \"$0 $*\" >> '" << (home_.path() / "tool-calls").string() << "'\nexit 0\n";
      fs::permissions(p, fs::perms::owner_all);
    }
  }

  // Adds HOME, USERPROFILE and a PATH starting with the stubs to the child's environment, then any
  // test-specific entries; a failed run is reported and an empty output returned.
  ProcessOutput run(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    std::vector<std::string> argv{(testing::BuildDir() / "varnel").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions opts;
    opts.timeout = std::chrono::seconds(30);
    opts.env = {"HOME=" + home_.path().string(), "USERPROFILE=" + home_.path().string(),
                "PATH=" + bin_.path().string() + ":/usr/bin:/bin"};
    opts.env.insert(opts.env.end(), extra_env.begin(), extra_env.end());
    Result<ProcessOutput> out = RunProcess(argv, opts);
    EXPECT_TRUE(out.ok()) << out.error().message();
    return out.ok() ? *out : ProcessOutput{};
  }

  bool toolsCalled() const { return fs::exists(home_.path() / "tool-calls"); }

  testing::TempDir home_;
  testing::TempDir bin_;
  // The child inherits the environment; the base URL must come only from
  // what each test passes.
  testing::ScopedEnv no_base_url_{"VARNEL_BASE_URL", std::nullopt};
};

std::string usageText() {
  return "varnel 0.1.9\n\nUsage:\n  varnel init --base-url <url> <invite_code>\n"
         "  VARNEL_BASE_URL=<url> varnel init <invite_code>\n  varnel start\n  varnel stop\n"
         "  varnel restart\n  varnel status\n  varnel doctor\n"
         "  varnel repair [--days N] [--dry-run] [--all-events]\n  varnel update --check|--apply\n"
         "  varnel config set base-url <url>\n  varnel uninstall\n  varnel run\n  varnel version\n";
}

// Every form, including upper-case VERSION, exits with code 2, writes nothing to standard output
// and writes the full usage to standard error.
TEST_F(CliTest, NoCommandOrUnknownWordPrintsUsage) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--help"}, {"help"}, {"VERSION"}}) {
    ProcessOutput out = run(args);
    EXPECT_EQ(out.exit_code, 2) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(out.output, "");
    EXPECT_EQ(out.error_output, usageText());
  }
}

// Each refused command line must give its exit code and exact error text and write nothing to
// standard output.
TEST_F(CliTest, GrammarErrors) {
  const std::string init_usage = "usage: varnel init [--base-url <url>] <invite_code>\n";
  const std::string repair_usage = "usage: varnel repair [--days N] [--dry-run] [--all-events]\n";
  const std::string missing_url = "VARNEL_BASE_URL env var or --base-url required\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"start", "now"}, {}, 2, "usage: varnel start\n"},
      {{"restart", "x"}, {}, 2, "usage: varnel restart\n"},
      {{"doctor", "x"}, {}, 2, "usage: varnel doctor\n"},
      {{"init", "CODE"}, {}, 1, missing_url},
      {{"init", "--base-url=", "CODE"}, {"VARNEL_BASE_URL=http://127.0.0.1:9"}, 1, missing_url},
      {{"init", "--base-url"}, {}, 2, init_usage},
      {{"init", "ONE", "TWO"}, {"VARNEL_BASE_URL=http://127.0.0.1:9"}, 2, init_usage},
      {{"repair", "--days", "0"}, {}, 2, repair_usage},
      {{"repair", "--days", "-2"}, {}, 2, repair_usage},
      {{"repair", "--days", "many"}, {}, 2, repair_usage},
      {{"repair", "--days"}, {}, 2, repair_usage},
      {{"update"}, {}, 2, "usage: varnel update --check|--apply\n"},
      {{"update", "--check", "--apply"}, {}, 2, "usage: varnel update --check|--apply\n"},
      {{"config", "set", "base-url"}, {}, 2, "usage: varnel config set base-url <url>\n"},
      {{"config", "get", "base-url", "http://127.0.0.1:9"}, {}, 2, "usage: varnel config set base-url <url>\n"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    ProcessOutput out = run(c.args, c.env);
    EXPECT_EQ(out.exit_code, c.code) << line;
    EXPECT_EQ(out.error_output, c.err) << line;
    EXPECT_EQ(out.output, "") << line;
  }
  // No refused command may run any stub tool.
  EXPECT_FALSE(toolsCalled()) << testing::ReadFileOrEmpty(home_.path() / "tool-calls");
  // Nothing was registered by the refused init lines.
  EXPECT_EQ(testing::ReadFileOrEmpty(home_.path() / ".config" / "varnel" / "keystore.json").find("device_id"),
            std::string::npos);
}

TEST_F(CliTest, VersionPrintsBuildInformationAndCreatesTheKeystoreDirectory) {
  // An extra word after version is accepted.
  ProcessOutput out = run({"version", "ignored"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.error_output, "");
  EXPECT_TRUE(out.output.starts_with("version: 0.1.9\ncommit: ")) << out.output;
  EXPECT_NE(out.output.find("\nbuild_time: "), std::string::npos);
  EXPECT_TRUE(out.output.ends_with("\ngoos: windows\ngoarch: amd64\n")) << out.output;

  struct stat st {};
  ASSERT_EQ(::stat((home_.path() / ".config" / "varnel").c_str(), &st), 0);
  // The keystore directory is created with mode 0700 even by the version command.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace varnel
