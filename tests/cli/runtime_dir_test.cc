/*
 * Tests the runtime directory helpers: path functions derived from HOME, the pid file's write,
 * liveness-checked read, clear and acquire, the disabled marker, and removal of buffer files. The
 * fixture points HOME at a temporary directory and installs a scripted tasklist that reports
 * kLivePid and this test process as running. readRunningPid parses the pid file, asks tasklist
 * whether that pid exists, and deletes the file when the content is bad or the process is gone.
 * acquirePidFile builds on that check.
 */
#include "cli/runtime_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/platform.h"
#include "cli/fake_windows_tools.h"
#include "testing/temp_dir.h"

namespace varnel::cli {
namespace {

namespace fs = std::filesystem;
using varnel::testing::FakeWindowsTools;
using varnel::testing::PermissionBits;
using varnel::testing::ReadFileOrEmpty;
using varnel::testing::ScopedEnv;
using varnel::testing::TempDir;

// The only pid, apart from this process, that the installed tasklist lists as running.
constexpr int64_t kLivePid = 4242;

class RuntimeDirTest : public ::testing::Test {
 protected:
  RuntimeDirTest() : home_env_("HOME", home_.path().string()) { tools_.InstallTasklist({kLivePid}); }

  fs::path runtime() const { return home_.path() / ".varnel"; }
  void WritePid(const std::string& content) const { home_.WriteFile(".varnel/pid", content); }

  TempDir home_;
  ScopedEnv home_env_;
  FakeWindowsTools tools_;
};

TEST_F(RuntimeDirTest, PathsUnderHomeOrRelativeWithoutOne) {
  {
    // Trailing slashes in HOME do not change the derived paths.
    ScopedEnv home("HOME", home_.path().string() + "//");
    EXPECT_EQ(*runtimeDirPath(), runtime());
    EXPECT_EQ(pidFilePath(), runtime() / "pid");
    EXPECT_EQ(disabledMarkerPath(), runtime() / "disabled");
    EXPECT_EQ(logFilePath(), runtime() / "varnel.log");
    EXPECT_EQ(bufferPath(), runtime() / "buffer.db");
    EXPECT_EQ(collectorStatePath(), runtime() / "collector-state.json");
    EXPECT_EQ(*codexHomePath(), home_.path() / ".codex");
  }
  // With an empty HOME, the directory lookups fail, but the file path helpers fall back to paths
  // relative to ".varnel".
  ScopedEnv no_home("HOME", "");
  EXPECT_FALSE(runtimeDirPath().ok());
  EXPECT_FALSE(codexHomePath().ok());
  EXPECT_EQ(pidFilePath(), fs::path(".varnel/pid"));
  EXPECT_EQ(collectorStatePath(), fs::path(".varnel/collector-state.json"));
}

TEST_F(RuntimeDirTest, WritePidFileCreatesPrivateDirAndFile) {
  ASSERT_TRUE(writePidFile().ok());
  // The pid is written without a trailing newline.
  EXPECT_EQ(ReadFileOrEmpty(runtime() / "pid"), std::to_string(platform::CurrentPid()));
  EXPECT_EQ(PermissionBits(runtime()), 0700u);
  EXPECT_EQ(PermissionBits(runtime() / "pid"), 0600u);
  // Our own id is alive as far as tasklist is concerned.
  EXPECT_EQ(*readRunningPid(), platform::CurrentPid());
  clearPidFile();
  EXPECT_FALSE(fs::exists(runtime() / "pid"));
  clearPidFile();  // missing: no complaint
}

// Whitespace and CRLF around a number are tolerated. Non-numeric, zero, negative, empty,
// trailing-junk and overflowing contents read as 0 and the file is removed. 31337 parses, but
// tasklist does not list it, so it also gives 0 and the file is removed.
TEST_F(RuntimeDirTest, ReadRunningPidKeepsLiveAndRemovesStaleFiles) {
  struct Case {
    const char* content;
    int64_t want;
  } cases[] = {
      {"4242", kLivePid},     {"4242\n", kLivePid}, {"  4242 \r\n", kLivePid}, {"abc", 0},
      {"0", 0},               {"-5", 0},            {"", 0},                   {"4242abc", 0},
      {"99999999999999999999", 0},                  {"31337", 0},  // process gone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("content: ") + c.content);
    WritePid(c.content);
    Result<int64_t> pid = readRunningPid();
    ASSERT_TRUE(pid.ok()) << pid.error().message();
    EXPECT_EQ(*pid, c.want);
    // The file survives only when it named a live process.
    EXPECT_EQ(fs::exists(runtime() / "pid"), c.want != 0);
  }
  // The last query filters by the pid and asks for CSV output without a header row.
  EXPECT_EQ(tools_.Calls("tasklist").back(),
            (std::vector<std::string>{"/FI", "PID eq 31337", "/FO", "CSV", "/NH"}));

  fs::remove(runtime() / "pid");
  EXPECT_EQ(*readRunningPid(), 0);  // no file at all
}

TEST_F(RuntimeDirTest, MissingTasklistCountsEveryPidAsDead) {
  // Without tasklist, liveness cannot be shown, so the pid counts as dead and its file is removed.
  fs::remove(tools_.dir() / "tasklist");
  WritePid("4242");
  EXPECT_EQ(*readRunningPid(), 0);
  EXPECT_FALSE(fs::exists(runtime() / "pid"));
}

TEST_F(RuntimeDirTest, UnreadablePidFileIsAnErrorAndStays) {
  fs::create_directories(runtime() / "pid");  // exists, but cannot be read as a file
  Result<int64_t> pid = readRunningPid();
  ASSERT_FALSE(pid.ok());
  EXPECT_NE(pid.error().message().find("pid"), std::string::npos) << pid.error().message();
  // On a read error the path is left in place rather than treated as stale.
  EXPECT_TRUE(fs::exists(runtime() / "pid"));
}

TEST_F(RuntimeDirTest, StaleRemovalSparesAFileReplacedMeanwhile) {
  // While tasklist looks at the dead pid, a starting runtime claims the file.
  const fs::path pid_file = runtime() / "pid";
  // The hook rewrites the pid file through a rename before tasklist answers. Deleting a stale file
  // must therefore not remove a file whose content changed after it was read.
  tools_.InstallTasklist({kLivePid}, "printf 4242 > '" + pid_file.string() + ".new' && mv '" + pid_file.string() +
                                         ".new' '" + pid_file.string() + "'");
  WritePid("31337");
  EXPECT_EQ(*readRunningPid(), 0);
  EXPECT_EQ(ReadFileOrEmpty(pid_file), "4242");
}

TEST_F(RuntimeDirTest, AcquirePidFileClaimsOnlyWhenNoLiveRuntimeHoldsIt) {
  const std::string self = std::to_string(platform::CurrentPid());
  struct Case {
    const char* existing;  // nullptr: no file
    bool acquired;
  } cases[] = {
      {nullptr, true}, {"31337", true}, {"garbage", true}, {"", true}, {"4242\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing == nullptr ? "(none)" : c.existing);
    // Each case starts from a missing runtime directory, so acquiring must also create it.
    fs::remove_all(runtime());
    if (c.existing != nullptr) WritePid(c.existing);
    Error err = acquirePidFile();
    if (c.acquired) {
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(ReadFileOrEmpty(runtime() / "pid"), self);
      EXPECT_EQ(PermissionBits(runtime() / "pid"), 0600u);
      EXPECT_EQ(PermissionBits(runtime()), 0700u);
    } else {
      EXPECT_TRUE(err.Is(kErrAlreadyRunning));
      EXPECT_EQ(err.message(), "varnel already running (pid 4242); run `varnel stop` first");
      EXPECT_EQ(ReadFileOrEmpty(runtime() / "pid"), c.existing);
    }
    // Nothing is left behind but the pid file itself.
    int entries = 0;
    // Exactly one entry means the acquire left no temporary or extra file beside the pid file.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(runtime())) ++entries;
    EXPECT_EQ(entries, 1);
  }
  // A file that already names this process (written earlier by itself) is kept as ours.
  WritePid(self);
  Error again = acquirePidFile();
  EXPECT_TRUE(again.ok()) << again.message();
}

TEST_F(RuntimeDirTest, DisabledMarker) {
  EXPECT_FALSE(disabledMarkerExists());
  clearDisabledMarker();  // missing: no complaint
  // kRevokedReason is written as "token revoked by service" plus a newline, with the same
  // 0600/0700 modes as the pid file.
  ASSERT_TRUE(writeDisabledMarker(kRevokedReason).ok());
  EXPECT_TRUE(disabledMarkerExists());
  EXPECT_EQ(ReadFileOrEmpty(runtime() / "disabled"), "token revoked by service\n");
  EXPECT_EQ(PermissionBits(runtime() / "disabled"), 0600u);
  EXPECT_EQ(PermissionBits(runtime()), 0700u);
  fs::remove(runtime() / "disabled");  // by hand
  EXPECT_FALSE(disabledMarkerExists());
  ASSERT_TRUE(writeDisabledMarker("other").ok());
  clearDisabledMarker();
  EXPECT_FALSE(disabledMarkerExists());
}

TEST_F(RuntimeDirTest, RemoveBufferFilesTakesTheCompanionsOnly) {
  removeBufferFiles(runtime() / "buffer.db");  // none exists: silent
  // Only the database and its -wal and -shm companions are removed; the -journal file and
  // collector state stay.
  for (const char* name : {"buffer.db", "buffer.db-wal", "buffer.db-shm", "buffer.db-journal", "collector-state.json"}) {
    home_.WriteFile(std::string(".varnel/") + name, "x");
  }
  removeBufferFiles(runtime() / "buffer.db");
  EXPECT_FALSE(fs::exists(runtime() / "buffer.db"));
  EXPECT_FALSE(fs::exists(runtime() / "buffer.db-wal"));
  EXPECT_FALSE(fs::exists(runtime() / "buffer.db-shm"));
  EXPECT_TRUE(fs::exists(runtime() / "buffer.db-journal"));
  EXPECT_TRUE(fs::exists(runtime() / "collector-state.json"));
}

}  // namespace
}  // namespace varnel::cli
