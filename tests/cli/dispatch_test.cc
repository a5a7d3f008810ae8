/*
 * Tests the command-line dispatcher. Dispatch takes the argument words, a table of Operations, a
 * version string and two streams; it checks the command's grammar, calls at most one operation and
 * returns an exit code. Recorder fills every operation with a lambda that logs its name and
 * arguments and returns a preset Error, so each test sees exactly which operation ran and with
 * what. Code 0 means success, 2 a usage error and 1 any other failure. Error text goes to the
 * error stream, and among the cases here only version writes to the output stream.
 */
#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "cli/version.h"
#include "testing/temp_dir.h"

namespace varnel::cli {
namespace {

// Operations that record what they were called with and return a chosen
// result, so the grammars are checked without touching the machine.
struct Recorder {
  // One entry per operation call, in order, such as "repair 3 dry all".
  std::vector<std::string> calls;
  // Returned by every operation. The default Error() is ok, which the success cases need in order
  // to exit with 0.
  Error result;

  Operations ops() {
    Operations o;
    // Builds a no-argument operation that records only its name.
    auto plain = [this](std::string name) {
      return [this, name] {
        calls.push_back(name);
        return result;
      };
    };
    o.init = [this](const std::string& url, const std::string& code) {
      calls.push_back("init " + url + " " + code);
      return result;
    };
    o.set_base_url = [this](const std::string& url) {
      calls.push_back("set_base_url " + url);
      return result;
    };
    o.repair = [this](int64_t days, bool dry, bool all) {
      calls.push_back("repair " + std::to_string(days) + (dry ? " dry" : "") + (all ? " all" : ""));
      return result;
    };
    o.run = plain("run");
    o.start = plain("start");
    o.stop = plain("stop");
    o.restart = plain("restart");
    o.status = plain("status");
    o.doctor = plain("doctor");
    o.uninstall = plain("uninstall");
    o.update_check = plain("update_check");
    o.update_apply = plain("update_apply");
    return o;
  }
};

struct Outcome {
  int code;
  std::string out, err;
};

// Runs Dispatch with a fresh operation table and version 9.9.9, and captures the exit code and
// both streams.
Outcome dispatch(Recorder& r, std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = Dispatch(args, r.ops(), "9.9.9", out, err);
  return {code, out.str(), err.str()};
}

TEST(DispatchTest, ValidCommandLinesReachTheirOperation) {
  // With the variable set, init without --base-url takes its URL from the environment.
  testing::ScopedEnv env("VARNEL_BASE_URL", "http://127.0.0.1:1");
  struct Case {
    std::vector<std::string> args;
    std::string call;
  };
  // The last --base-url or --days wins, and --days takes surrounding spaces and a plus sign. An
  // empty word before the invite code is skipped. stop, status, uninstall and run ignore extra
  // words, but start, restart and doctor reject them.
  const Case cases[] = {
      {{"init", "CODE"}, "init http://127.0.0.1:1 CODE"},
      {{"init", "--base-url", "http://a", "CODE"}, "init http://a CODE"},
      {{"init", "CODE", "--base-url=http://a", "--base-url", "http://b"}, "init http://b CODE"},
      {{"init", "", "CODE"}, "init http://127.0.0.1:1 CODE"},
      {{"init", "--base-url", "-x", "CODE"}, "init -x CODE"},  // the next word, whatever it is
      {{"start"}, "start"},
      {{"stop", "extra"}, "stop"},
      {{"restart"}, "restart"},
      {{"status", "--json"}, "status"},
      {{"doctor"}, "doctor"},
      {{"repair"}, "repair 30"},
      {{"repair", "--days", "7", "--dry-run", "--all-events", "--days= 3 "}, "repair 3 dry all"},
      {{"repair", "--days=+5", "--dry-run", "--dry-run"}, "repair 5 dry"},
      {{"update", "--check"}, "update_check"},
      {{"update", "--apply"}, "update_apply"},
      {{"config", "set", "base-url", "http://c"}, "set_base_url http://c"},
      {{"uninstall", "now"}, "uninstall"},
      {{"run", "x"}, "run"},
  };
  for (const Case& c : cases) {
    Recorder r;
    Outcome o = dispatch(r, c.args);
    EXPECT_EQ(o.code, 0) << c.call;
    EXPECT_EQ(r.calls, std::vector<std::string>{c.call});
    EXPECT_EQ(o.err, "") << c.call;
    EXPECT_EQ(o.out, "") << c.call;
  }
}

TEST(DispatchTest, GrammarErrorsRunNothing) {
  // Unset, so init must be given a non-empty --base-url.
  testing::ScopedEnv env("VARNEL_BASE_URL", std::nullopt);
  const std::string init = "usage: varnel init [--base-url <url>] <invite_code>\n";
  const std::string repair = "usage: varnel repair [--days N] [--dry-run] [--all-events]\n";
  const std::string update = "usage: varnel update --check|--apply\n";
  const std::string config = "usage: varnel config set base-url <url>\n";
  const std::string missing_url = "VARNEL_BASE_URL env var or --base-url required\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Only a missing base URL gives 1; every malformed grammar gives 2 with that command's usage
  // line. An empty invite code is a grammar error, and --days must be a positive integer.
  const Case cases[] = {
      {{"start", "now"}, 2, "usage: varnel start\n"},
      {{"restart", "-f"}, 2, "usage: varnel restart\n"},
      {{"doctor", "--fix"}, 2, "usage: varnel doctor\n"},
      {{"init", "CODE"}, 1, missing_url},
      {{"init", "--base-url=", "CODE"}, 1, missing_url},
      {{"init", "--base-url"}, 2, init},
      {{"init", "CODE", "--base-url"}, 2, init},
      {{"init", "A", "B"}, 2, init},
      {{"init", "--verbose", "CODE"}, 2, init},
      {{"init", "--base-url", "http://a"}, 2, init},
      {{"init", ""}, 2, init},
      {{"repair", "--days", "0"}, 2, repair},
      {{"repair", "--days", "-3"}, 2, repair},
      {{"repair", "--days", "ten"}, 2, repair},
      {{"repair", "--days"}, 2, repair},
      {{"repair", "--days="}, 2, repair},
      {{"repair", "7"}, 2, repair},
      {{"repair", "--dry"}, 2, repair},
      {{"update"}, 2, update},
      {{"update", "--check", "--apply"}, 2, update},
      {{"update", "--Check"}, 2, update},
      {{"config", "set", "base-url"}, 2, config},
      {{"config", "get", "base-url", "x"}, 2, config},
      {{"config", "set", "base-url", "x", "y"}, 2, config},
  };
  for (const Case& c : cases) {
    Recorder r;
    Outcome o = dispatch(r, c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(o.code, c.code) << line;
    EXPECT_EQ(o.err, c.err) << line;
    EXPECT_TRUE(r.calls.empty()) << line;
  }
}

TEST(DispatchTest, EnvironmentBaseUrlIsOverriddenByAnEmptyOption) {
  testing::ScopedEnv env("VARNEL_BASE_URL", "http://127.0.0.1:1");
  Recorder r;
  // An explicit empty --base-url= overrides the environment value instead of falling back to it.
  Outcome o = dispatch(r, {"init", "--base-url=", "CODE"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "VARNEL_BASE_URL env var or --base-url required\n");
}

TEST(DispatchTest, OperationFailuresAndExitCodes) {
  // Only commands whose failures may be usage errors map "usage:" to 2.
  struct Case {
    std::vector<std::string> args;
    int usage_code;
  };
  const Case cases[] = {
      {{"start"}, 2},  {{"restart"}, 2},       {{"doctor"}, 2},   {{"repair"}, 2},
      {{"update", "--apply"}, 2}, {{"config", "set", "base-url", "u"}, 2}, {{"stop"}, 1},
      {{"status"}, 1}, {{"uninstall"}, 1},     {{"run"}, 1},
  };
  for (const Case& c : cases) {
    Recorder r;
    // An operation error whose message starts with usage: is printed as it is.
    r.result = Error::New("usage: something odd");
    Outcome o = dispatch(r, c.args);
    EXPECT_EQ(o.code, c.usage_code) << c.args[0];
    EXPECT_EQ(o.err, "usage: something odd\n");
    // A wrapped error prints as context: cause and always gives 1.
    r.result = Error::Wrap(Error::New("denied"), "write pid file");
    o = dispatch(r, c.args);
    EXPECT_EQ(o.code, 1) << c.args[0];
    EXPECT_EQ(o.err, "write pid file: denied\n");
  }
}

TEST(DispatchTest, EscapingExceptionBecomesAFailure) {
  Recorder r;
  Operations ops = r.ops();
  // Dispatch catches an exception that escapes an operation, reports it and returns 1.
  ops.status = []() -> Error { throw std::runtime_error("boom"); };
  std::ostringstream out, err;
  EXPECT_EQ(Dispatch({"status"}, ops, "1", out, err), 1);
  EXPECT_EQ(err.str(), "unexpected failure: boom\n");
}

TEST(DispatchTest, UsageAndVersion) {
  // No words, --help, a wrongly cased name or an empty word each print the full usage text to the
  // error stream and return 2.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--help"}, {"Start"}, {""}}) {
    Recorder r;
    Outcome o = dispatch(r, args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, UsageText("9.9.9"));
    EXPECT_TRUE(r.calls.empty());
  }
  // With an empty version, the header is "varnel " followed by a blank line.
  EXPECT_EQ(UsageText(""),
            "varnel \n\nUsage:\n  varnel init --base-url <url> <invite_code>\n"
            "  VARNEL_BASE_URL=<url> varnel init <invite_code>\n  varnel start\n  varnel stop\n"
            "  varnel restart\n  varnel status\n  varnel doctor\n"
            "  varnel repair [--days N] [--dry-run] [--all-events]\n  varnel update --check|--apply\n"
            "  varnel config set base-url <url>\n  varnel uninstall\n  varnel run\n  varnel version\n");

  // Other tests of this binary read the process-wide record: restore it.
  const PluginVersionInfo saved_info = GetPluginVersionInfo();
  const std::string saved_key = BuiltInUpdatePublicKey();
  // An empty version, commit and time print as 0.1.0 and unknown, though the stored build time
  // stays empty, and a whitespace-only key becomes empty.
  ApplyBuildSettings(BuildSettings{"", "", "", "  \n"});
  Recorder r;
  Outcome o = dispatch(r, {"version", "ignored"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "version: 0.1.0\ncommit: unknown\nbuild_time: unknown\ngoos: windows\ngoarch: amd64\n");
  EXPECT_EQ(BuiltInUpdatePublicKey(), "");
  EXPECT_EQ(GetPluginVersionInfo().BuildTime, "");

  // The key is trimmed of surrounding whitespace only, so KEY= keeps its equals sign.
  ApplyBuildSettings(BuildSettings{"1.2.3", "abc123", "2026-01-02T03:04:05Z", " KEY= \t"});
  EXPECT_EQ(dispatch(r, {"version"}).out,
            "version: 1.2.3\ncommit: abc123\nbuild_time: 2026-01-02T03:04:05Z\ngoos: windows\ngoarch: amd64\n");
  EXPECT_EQ(BuiltInUpdatePublicKey(), "KEY=");
  // Restores the process-wide version record and key, because other tests in this binary read
  // them.
  SetPluginVersionInfo(saved_info);
  SetUpdatePublicKey(saved_key);
}

TEST(ParsePositiveIntTest, Table) {
  struct Case {
    std::string in;
    int64_t want;  // 0: must fail
  };
  // Surrounding whitespace, one leading + and leading zeros are accepted. Zero, any other sign,
  // fractions, exponents, hex, inner spaces and values above INT64_MAX are rejected, all with the
  // same message.
  const Case cases[] = {
      {"1", 1},  {" 42\t", 42}, {"+7", 7},   {"007", 7}, {"9223372036854775807", INT64_MAX},
      {"0", 0},  {"-1", 0},     {"", 0},     {" ", 0},   {"+", 0}, {"+-1", 0}, {"--1", 0},
      {"1.5", 0}, {"1e3", 0},   {"0x10", 0}, {"1 2", 0}, {"9223372036854775808", 0},
  };
  for (const Case& c : cases) {
    Result<int64_t> got = ParsePositiveInt(c.in);
    if (c.want == 0) {
      ASSERT_FALSE(got.ok()) << "'" << c.in << "'";
      EXPECT_EQ(got.error().message(), "expected positive integer");
    } else {
      ASSERT_TRUE(got.ok()) << "'" << c.in << "'";
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace varnel::cli
