#include "cli/register.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands.h"
#include "cli/fake_windows_tools.h"
#include "cli/version.h"
#include "keystore/keystore.h"
#include "testing/temp_dir.h"

namespace varnel::cli {
namespace {

namespace fs = std::filesystem;
using varnel::testing::FakeWindowsTools;
using varnel::testing::ReadFileOrEmpty;
using varnel::testing::ScopedEnv;
using varnel::testing::TempDir;

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(NormalizeBaseURLTest, AcceptsHttpURLsWithHostAndTrimsThem) {
  struct Case {
    const char* raw;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"https://svc.example", "https://svc.example"},
      {"  http://127.0.0.1:8080/  \n", "http://127.0.0.1:8080"},
      {"https://svc.example/base///", "https://svc.example/base"},
      {"HTTPS://Svc.Example/", "HTTPS://Svc.Example"},
      {"http://user:p%40ss@[::1]:9/x?y=1#z", "http://user:p%40ss@[::1]:9/x?y=1#z"},
      {"http://svc.example:/", "http://svc.example:"},  // empty port is allowed by the grammar
      {"", nullptr},
      {"   ", nullptr},
      {"ftp://svc.example", nullptr},
      {"svc.example", nullptr},
      {"svc.example:8080", nullptr},
      {"//svc.example", nullptr},
      {"http://", nullptr},
      {"http:///path", nullptr},
      {"http:/svc.example", nullptr},
      {"http:svc.example", nullptr},
      {"http://user@", nullptr},
      {"http://:8080", nullptr},
      {"http://svc example", nullptr},
      {"http://svc.example/a b", nullptr},
      {"http://svc.example:80a", nullptr},
      {"http://svc.example:99999", nullptr},
      {"http://%zz/", nullptr},
      {"http://svc.example/%4", nullptr},
      {"http://[::1/", nullptr},
      {"http://svc.example/#a#b", nullptr},
      {"1http://svc.example", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("raw: ") + c.raw);
    Result<std::string> got = normalizeBaseURL(c.raw);
    if (c.want != nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().message(), "base-url must be a non-empty http or https URL");
    }
  }
}

// A registration service on 127.0.0.1 that records what it receives and
// answers with a configurable status and body.
class FakeService {
 public:
  struct Received {
    std::string path;
    std::string content_type;
    std::string body;
  };

  FakeService() {
    server_.Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      received_.push_back({req.path, req.get_header_value("Content-Type"), req.body});
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeService() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Answer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<Received> received_;
};

class InitTest : public ::testing::Test {
 protected:
  InitTest() : home_env_("HOME", home_.path().string()) {
    tools_.InstallTasklist({4242});
    keystore::InitProcessKeystore(keystore::NewFileStore());
    PluginVersionInfo info;
    info.Version = "9.9.9";
    SetPluginVersionInfo(info);
    service_.Answer(200, R"({"device_id":"dev-123","upload_token":"tok-456","extra":1})");
  }
  ~InitTest() override { keystore::InitProcessKeystore(nullptr); }

  fs::path keystorePath() const { return home_.path() / ".config" / "varnel" / "keystore.json"; }
  fs::path runtime() const { return home_.path() / ".varnel"; }

  // An earlier registration and local state that a new one replaces.
  void SeedEarlierInstall() const {
    home_.WriteFile(".config/varnel/keystore.json",
                    R"({"base_url":"http://old","buffer-encryption-key":"k","device_id":"old","upload_token":"t"})");
    for (const char* name : {"collector-state.json", "buffer.db", "buffer.db-wal", "buffer.db-shm", "disabled",
                             "update-state.json"}) {
      home_.WriteFile(std::string(".varnel/") + name, "x");
    }
  }

  // Init with standard output captured into *out.
  Error RunInit(const std::string& base_url, const std::string& invite, std::string* out) {
    ::testing::internal::CaptureStdout();
    Error err = Init(base_url, invite);
    *out = ::testing::internal::GetCapturedStdout();
    return err;
  }

  TempDir home_;
  ScopedEnv home_env_;
  FakeWindowsTools tools_;
  FakeService service_;
};

TEST_F(InitTest, RegistersStoresAndWipesLocalProgress) {
  SeedEarlierInstall();
  std::string out;
  Error err = RunInit("  " + service_.url() + "/tenant//  ", "INV-1 \"x\"", &out);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out, "registered device dev-123\n");

  auto received = service_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].path, "/tenant/api/v1/plugin/register-device");
  EXPECT_EQ(received[0].content_type, "application/json");
  EXPECT_EQ(received[0].body, R"({"invite_code":"INV-1 \"x\"","plugin_version":"9.9.9","os":"windows"})");

  EXPECT_EQ(ReadFileOrEmpty(keystorePath()),
            R"({"base_url":")" + service_.url() +
                R"(/tenant","buffer-encryption-key":"k","device_id":"dev-123","upload_token":"tok-456"})");
  EXPECT_EQ(ModeOf(keystorePath()), 0600u);
  EXPECT_EQ(ModeOf(keystorePath().parent_path()), 0700u);
  EXPECT_TRUE(keystore::EnsureRegistered().ok());

  for (const char* gone : {"collector-state.json", "buffer.db", "buffer.db-wal", "buffer.db-shm"}) {
    EXPECT_FALSE(fs::exists(runtime() / gone)) << gone;
  }
  for (const char* kept : {"disabled", "update-state.json"}) EXPECT_TRUE(fs::exists(runtime() / kept)) << kept;
}

TEST_F(InitTest, RefusesWhileTheRuntimeRuns) {
  SeedEarlierInstall();
  home_.WriteFile(".varnel/pid", "4242\n");
  const std::string before = ReadFileOrEmpty(keystorePath());
  std::string out;
  Error err = RunInit(service_.url(), "INV-1", &out);
  EXPECT_EQ(err.message(), "varnel is running (pid 4242); run `varnel stop` before init");
  EXPECT_TRUE(service_.received().empty());
  EXPECT_EQ(ReadFileOrEmpty(keystorePath()), before);
  EXPECT_TRUE(fs::exists(runtime() / "buffer.db"));
  EXPECT_TRUE(fs::exists(runtime() / "pid"));
  EXPECT_EQ(out, "");
}

TEST_F(InitTest, UnreadablePidFileStopsBeforeSending) {
  fs::create_directories(runtime() / "pid");
  std::string out;
  Error err = RunInit(service_.url(), "INV-1", &out);
  EXPECT_EQ(err.message().rfind("could not determine running state: ", 0), 0u) << err.message();
  EXPECT_TRUE(service_.received().empty());
}

TEST_F(InitTest, InvalidBaseURLSendsNothing) {
  std::string out;
  Error err = RunInit("ftp://127.0.0.1", "INV-1", &out);
  EXPECT_EQ(err.message(), "base-url must be a non-empty http or https URL");
  EXPECT_TRUE(service_.received().empty());
  EXPECT_FALSE(fs::exists(keystorePath()));
}

TEST_F(InitTest, RefusedOrMalformedAnswersChangeNothing) {
  const std::string big(200000, 'e');
  struct Case {
    int status;
    std::string body;
    std::string want;  // exact error text; "*" prefix: starts with the rest
  } cases[] = {
      {401, "invalid invite code", "register failed 401: invalid invite code"},
      {410, "", "register failed 410: "},
      {500, R"({"error":"db down"})", R"(register failed 500: {"error":"db down"})"},
      {503, big, "register failed 503: " + big},
      {200, "<html>oops</html>", "*parse error at line 1, column 1"},
      {200, "", "*parse error"},
      {201, R"({"device_id":"d","upload_token":"t")", "*parse error"},
      {200, R"(["dev","tok"])", "invalid register response: expected a JSON object"},
      {200, R"({"device_id":42,"upload_token":"t"})", "invalid register response: device_id is not a string"},
      {200, R"({"device_id":"d"})", "invalid register response: device_id and upload_token are required"},
      {200, R"({"device_id":"","upload_token":"t"})", "invalid register response: device_id and upload_token are required"},
      {200, "null", "invalid register response: expected a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 40));
    SeedEarlierInstall();
    const std::string before = ReadFileOrEmpty(keystorePath());
    service_.Answer(c.status, c.body);
    std::string out;
    Error err = RunInit(service_.url(), "INV-1", &out);
    ASSERT_FALSE(err.ok());
    if (c.want.front() == '*') {
      EXPECT_EQ(err.message().rfind(c.want.substr(1), 0), 0u) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
    EXPECT_EQ(ReadFileOrEmpty(keystorePath()), before);
    EXPECT_TRUE(fs::exists(runtime() / "buffer.db"));
    EXPECT_TRUE(fs::exists(runtime() / "collector-state.json"));
    EXPECT_EQ(out, "");
  }
}

TEST_F(InitTest, TransportFailureIsReportedAsItIs) {
  std::string url;
  {
    FakeService gone;  // a port that nothing listens on any more
    url = gone.url();
  }
  SeedEarlierInstall();
  std::string out;
  Error err = RunInit(url, "INV-1", &out);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("Post \"" + url + "/api/v1/plugin/register-device\": ", 0), 0u) << err.message();
  EXPECT_EQ(ReadFileOrEmpty(keystorePath()).find("dev-123"), std::string::npos);
  EXPECT_TRUE(fs::exists(runtime() / "buffer.db"));
}

TEST_F(InitTest, KeystoreWriteFailureKeepsLocalState) {
  SeedEarlierInstall();
  home_.WriteFile(".config/varnel/keystore.json", R"({"device_id":7})");  // refused by the store
  std::string out;
  Error err = RunInit(service_.url(), "INV-1", &out);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("keystore"), std::string::npos) << err.message();
  EXPECT_EQ(ReadFileOrEmpty(keystorePath()), R"({"device_id":7})");
  EXPECT_TRUE(fs::exists(runtime() / "buffer.db"));
  EXPECT_TRUE(fs::exists(runtime() / "collector-state.json"));
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace varnel::cli
