/*
 * Tests two parts of registration: how normalizeBaseURL accepts and trims base URLs, and Init.
 * Init checks that no runtime is running, posts the invite code to the service, stores the
 * returned device id and upload token in the keystore file under HOME, then removes the local
 * buffer and collector progress. Each InitTest points HOME at a temporary directory, installs a
 * scripted tasklist that reports pid 4242 as alive, sets a file-backed process keystore and plugin
 * version 9.9.9, and has the service answer 200 with a valid body. Each test then changes one
 * input (pid file, answer, keystore contents). Every failure must leave the keystore and runtime
 * files as they were and print nothing.
 */
#include "cli/register.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/fake_windows_tools.h"
#include "cli/version.h"
#include "keystore/keystore.h"
#include "testing/temp_dir.h"
#include "upload/fake_service.h"

namespace varnel::cli {
namespace {

namespace fs = std::filesystem;
using varnel::testing::FakeWindowsTools;
using varnel::upload::testing::FakeService;
using varnel::upload::testing::RecordedRequest;
using varnel::testing::PermissionBits;
using varnel::testing::ReadFileOrEmpty;
using varnel::testing::ScopedEnv;
using varnel::testing::TempDir;

// Only http and https URLs with a non-empty host pass. Surrounding whitespace and trailing slashes
// are trimmed, while letter case, userinfo, bracketed IPv6 hosts, query and fragment pass through
// unchanged. Spaces, bad percent escapes, non-numeric or out-of-range ports such as 99999, an
// unclosed bracket and a second '#' are refused.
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
      // The value is streamed only when the assertion fails, which is exactly when got holds a
      // value, so dereferencing it there is valid.
      ASSERT_FALSE(got.ok()) << *got;
      // Every refusal carries the same text, so the message is the only thing that can be checked
      // here.
      EXPECT_EQ(got.error().message(), "base-url must be a non-empty http or https URL");
    }
  }
}

// The registration service: answers every request with `answer`.
class RegistrationService {
 public:
  // The handler fetches the answer through answer(), which copies it under mu_, so Answer may
  // replace it between requests.
  RegistrationService() : service_([this](const RecordedRequest&) { return answer(); }) {}

  std::string url() const { return service_.url(); }
  void Answer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = {status, std::move(body)};
  }
  std::vector<RecordedRequest> received() { return service_.requests(); }

 private:
  upload::testing::Answer answer() {
    std::lock_guard<std::mutex> lock(mu_);
    return answer_;
  }

  std::mutex mu_;
  upload::testing::Answer answer_;
  // Members are destroyed in reverse declaration order, so the service stops before mu_ and
  // answer_, which its handler reads.
  FakeService service_;  // last: stopped before the answer goes away
};

class InitTest : public ::testing::Test {
 protected:
  // home_env_ reads home_.path(), which works because home_ is declared, and so constructed,
  // first.
  InitTest() : home_env_("HOME", home_.path().string()) {
    tools_.InstallTasklist({4242});
    // The destructor resets the process keystore to nullptr so that no later test inherits this
    // file store.
    keystore::InitProcessKeystore(keystore::NewFileStore());
    PluginVersionInfo info;
    info.Version = "9.9.9";
    SetPluginVersionInfo(info);
    // The unknown "extra" field is in the default answer to show that fields beyond device_id and
    // upload_token are ignored.
    service_.Answer(200, R"({"device_id":"dev-123","upload_token":"tok-456","extra":1})");
  }
  ~InitTest() override { keystore::InitProcessKeystore(nullptr); }

  fs::path keystorePath() const { return home_.path() / ".config" / "varnel" / "keystore.json"; }
  fs::path runtime() const { return home_.path() / ".varnel"; }

  // An earlier registration and local state that a new one replaces.
  void SeedEarlierInstall() const {
    // The earlier keystore holds a buffer-encryption-key of "k"; the success test expects that
    // entry to survive re-registration.
    home_.WriteFile(".config/varnel/keystore.json",
                    R"({"base_url":"http://old","buffer-encryption-key":"k","device_id":"old","upload_token":"t"})");
    // Of these files, only the buffer database, its -wal and -shm companions and
    // collector-state.json are expected to be wiped; "disabled" and update-state.json must remain.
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
  RegistrationService service_;
};

TEST_F(InitTest, RegistersStoresAndWipesLocalProgress) {
  SeedEarlierInstall();
  std::string out;
  // The base URL "  <url>/tenant//  " normalizes to "<url>/tenant". The invite contains a quote so
  // the request body shows JSON escaping.
  Error err = RunInit("  " + service_.url() + "/tenant//  ", "INV-1 \"x\"", &out);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out, "registered device dev-123\n");

  auto received = service_.received();
  ASSERT_EQ(received.size(), 1u);
  // The register path is appended after the base URL's own path, so "/tenant" stays in front of
  // it.
  EXPECT_EQ(received[0].path, "/tenant/api/v1/plugin/register-device");
  EXPECT_EQ(received[0].content_type, "application/json");
  EXPECT_EQ(received[0].body, R"({"invite_code":"INV-1 \"x\"","plugin_version":"9.9.9","os":"windows"})");

  // The new keystore replaces base_url, device_id and upload_token but keeps the earlier
  // encryption key. Keys are written in sorted order.
  EXPECT_EQ(ReadFileOrEmpty(keystorePath()),
            R"({"base_url":")" + service_.url() +
                R"(/tenant","buffer-encryption-key":"k","device_id":"dev-123","upload_token":"tok-456"})");
  // The keystore file is owner-only (0600) and its directory is 0700.
  EXPECT_EQ(PermissionBits(keystorePath()), 0600u);
  EXPECT_EQ(PermissionBits(keystorePath().parent_path()), 0700u);
  EXPECT_TRUE(keystore::EnsureRegistered().ok());

  for (const char* gone : {"collector-state.json", "buffer.db", "buffer.db-wal", "buffer.db-shm"}) {
    EXPECT_FALSE(fs::exists(runtime() / gone)) << gone;
  }
  for (const char* kept : {"disabled", "update-state.json"}) EXPECT_TRUE(fs::exists(runtime() / kept)) << kept;
}

// A pid file naming the live pid 4242 stops Init before any request, keystore change or file
// removal.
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

// A directory at the pid path cannot be read as a file, so the running state is unknown and Init
// refuses rather than guessing.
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
  // The keystore file is not even created when the URL is refused.
  EXPECT_FALSE(fs::exists(keystorePath()));
}

TEST_F(InitTest, RefusedOrMalformedAnswersChangeNothing) {
  // A 200000-character error body shows that the service's body is copied into the error
  // untruncated.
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
    // Seeding again in every round restores the files, so each case starts from the same state.
    SeedEarlierInstall();
    const std::string before = ReadFileOrEmpty(keystorePath());
    service_.Answer(c.status, c.body);
    std::string out;
    Error err = RunInit(service_.url(), "INV-1", &out);
    ASSERT_FALSE(err.ok());
    // rfind(prefix, 0) == 0 tests that the message starts with the prefix.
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
    // Letting the service go out of scope frees its port, so the later post fails at the transport
    // level.
    RegistrationService gone;  // a port that nothing listens on any more
    url = gone.url();
  }
  SeedEarlierInstall();
  std::string out;
  Error err = RunInit(url, "INV-1", &out);
  ASSERT_FALSE(err.ok());
  // The error starts with `Post "<url>/api/v1/plugin/register-device": ` followed by the
  // transport's own text.
  EXPECT_EQ(err.message().rfind("Post \"" + url + "/api/v1/plugin/register-device\": ", 0), 0u) << err.message();
  EXPECT_EQ(ReadFileOrEmpty(keystorePath()).find("dev-123"), std::string::npos);
  EXPECT_TRUE(fs::exists(runtime() / "buffer.db"));
}

TEST_F(InitTest, KeystoreWriteFailureKeepsLocalState) {
  SeedEarlierInstall();
  // The service still answers successfully here, so this case shows that local files are wiped
  // only after the keystore write succeeds.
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
