// End-to-end runs of `varnel init` against the local service.
#include <signal.h>

#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "base/json.h"
#include "e2e/agent_harness.h"

namespace varnel::e2e {
namespace {

using ::testing::HasSubstr;
using varnel::testing::PermissionBits;
using varnel::testing::ReadFileOrEmpty;
using namespace std::chrono_literals;

// Each test gets a fresh fixture and so its own Harness; SetUp ends a test early when the binary
// or the local service is missing, so those failures point at the environment rather than at init.
class InitE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(h_.binary())) << h_.binary();
    ASSERT_TRUE(h_.serviceUp()) << "the local service did not start";
  }

  // The permission checks read both this file and its parent directory.
  fs::path keystorePath() const { return h_.home() / ".config" / "varnel" / "keystore.json"; }

  // Local state of an earlier registration.
  void SeedEarlierInstall() const {
    fs::create_directories(keystorePath().parent_path());
    // The "kept" encryption key and the "old" device id and token let the tests tell which stored
    // fields init replaces and which it carries over.
    std::ofstream(keystorePath()) << R"({"buffer-encryption-key":"kept","device_id":"old","upload_token":"old"})";
    fs::create_directories(h_.runtimeDir());
    // After a successful init the first four names are expected gone and "disabled" is expected to
    // survive; a refused init must leave all five.
    for (const char* name : {"collector-state.json", "buffer.db", "buffer.db-wal", "buffer.db-shm", "disabled"}) {
      std::ofstream(h_.runtimeDir() / name) << "x";
    }
  }

  Harness h_;
};

TEST_F(InitE2ETest, RegistersStoresCredentialsAndStartsFromACleanSlate) {
  SeedEarlierInstall();
  // The URL is padded with a leading blank and a trailing "// ", while the stored base_url is
  // compared with the bare h_.url(), so init must trim both before saving.
  Harness::RunResult r = h_.Varnel({"init", "--base-url", " " + h_.url() + "// ", kInvite});
  ASSERT_EQ(r.exit_code, 0) << r.output;

  // Exactly one device means init sent a single registration.
  Json devices = h_.Get("/admin/devices").value("devices", Json());
  ASSERT_TRUE(devices.is_array() && devices.size() == 1) << devices.dump();
  const std::string device_id = devices[0].value("device_id", "");
  EXPECT_EQ(r.output, "registered device " + device_id + "\n");
  EXPECT_EQ(devices[0].value("invite_code", ""), kInvite);
  EXPECT_EQ(devices[0].value("os", ""), "windows");
  EXPECT_FALSE(devices[0].value("plugin_version", "").empty());

  std::optional<Json> stored = ParseJson(ReadFileOrEmpty(keystorePath()));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->value("base_url", ""), h_.url());
  EXPECT_EQ(stored->value("device_id", ""), device_id);
  EXPECT_FALSE(stored->value("upload_token", "").empty());
  // A fresh token replaces the seeded one, while the buffer encryption key from the earlier
  // install is carried over unchanged.
  EXPECT_NE(stored->value("upload_token", ""), "old");
  EXPECT_EQ(stored->value("buffer-encryption-key", ""), "kept");
  // 0600 on the file and 0700 on its directory leave the credentials readable by the owner alone.
  EXPECT_EQ(PermissionBits(keystorePath()), 0600u);
  EXPECT_EQ(PermissionBits(keystorePath().parent_path()), 0700u);

  for (const char* gone : {"collector-state.json", "buffer.db", "buffer.db-wal", "buffer.db-shm"}) {
    EXPECT_FALSE(fs::exists(h_.runtimeDir() / gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(h_.runtimeDir() / "disabled"));  // only `start` clears it
}

// A 403 must leave everything as seeded, the keystore byte for byte and the buffer files, so
// cleanup happens only after registration succeeds.
TEST_F(InitE2ETest, RefusedInviteChangesNothing) {
  SeedEarlierInstall();
  const std::string before = ReadFileOrEmpty(keystorePath());
  Harness::RunResult r = h_.Varnel({"init", "--base-url", h_.url(), "not-the-invite"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.output, HasSubstr("register failed 403: "));
  EXPECT_EQ(ReadFileOrEmpty(keystorePath()), before);
  EXPECT_TRUE(fs::exists(h_.runtimeDir() / "buffer.db"));
}

TEST_F(InitE2ETest, RefusedWhileTheRuntimeRuns) {
  // h_.Init registers once, so a second device on the service would mean the refused init still
  // reached it.
  h_.Init();
  Child agent = h_.StartAgent();
  // Waiting for the "running; mode=" line makes sure the agent is up before init is tried.
  ASSERT_TRUE(Eventually([&] { return agent.Output().find("running; mode=") != std::string::npos; })) << agent.Output();

  Harness::RunResult r = h_.Varnel({"init", "--base-url", h_.url(), kInvite});
  EXPECT_EQ(r.exit_code, 1);
  // The refusal names the pid of the running agent.
  EXPECT_EQ(r.output, fmt::format("varnel is running (pid {}); run `varnel stop` before init\n", agent.pid()));
  Json devices = h_.Get("/admin/devices").value("devices", Json());
  EXPECT_TRUE(devices.is_array() && devices.size() == 1) << devices.dump();  // no second registration was sent

  // The agent must still stop cleanly after the refused init.
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(15s), 0) << agent.Output();
}

}  // namespace
}  // namespace varnel::e2e
