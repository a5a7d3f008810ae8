// Drives the local service over HTTP the way the agent and the tests do.
#include "tools/devserver/server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/gzip.h"
#include "base/http.h"
#include "base/json.h"
#include "testing/temp_dir.h"

namespace varnel::tools::devserver {
namespace {

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options;
    options.invites = {"invite-1"};
    options.artifacts = artifacts_.path();
    Result<std::unique_ptr<Server>> s = Server::Start(options);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
  }

  HttpResponse Call(const std::string& method, const std::string& path, const std::string& body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest req;
    req.method = method;
    req.url = server_->url() + path;
    req.body = body;
    req.headers = std::move(headers);
    req.timeout = std::chrono::seconds(10);
    Result<HttpResponse> res = HttpDo(req);
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : HttpResponse{};
  }

  Json CallJson(const std::string& method, const std::string& path, const Json& body, int want_status = 200) {
    HttpResponse res = Call(method, path, method == "GET" ? "" : DumpJson(body),
                            {{"Content-Type", "application/json"}});
    EXPECT_EQ(res.status, want_status) << path << ": " << res.body;
    return ParseJson(res.body).value_or(Json());
  }

  // Registers a device; returns {device_id, token}.
  std::pair<std::string, std::string> Register() {
    Json r = CallJson("POST", "/api/v1/plugin/register-device",
                      {{"invite_code", "invite-1"}, {"plugin_version", "0.1.9"}, {"os", "windows"}});
    return {r.value("device_id", ""), r.value("upload_token", "")};
  }

  static Json Event(const std::string& id, const std::string& kind = "tool_ran", Json payload = Json::object()) {
    return {{"event_id", id}, {"event_type", kind}, {"occurred_at", "2026-12-15T01:02:03.5Z"},
            {"session_id", "sess-1"}, {"payload", std::move(payload)}};
  }

  HttpResponse SendBatch(const std::string& token, const std::string& device_id, const Json& events,
                         const std::string& reason = "realtime") {
    Json body = {{"device_id", device_id}, {"batch_id", "bat_1"}, {"upload_reason", reason}, {"events", events}};
    Result<std::string> gz = GzipCompress(DumpJson(body));
    EXPECT_TRUE(gz.ok());
    return Call("POST", "/api/v1/plugin/events/batch", *gz,
                {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"},
                 {"Content-Encoding", "gzip"}});
  }

  HttpResponse Heartbeat(const std::string& token, const Json& body) {
    return Call("POST", "/api/v1/plugin/heartbeat", DumpJson(body),
                {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  }

  varnel::testing::TempDir artifacts_;
  std::unique_ptr<Server> server_;
};

TEST_F(DevServerTest, RegistersOnlyKnownInvites) {
  auto [device, token] = Register();
  EXPECT_EQ(device.rfind("dev_", 0), 0u);
  EXPECT_GE(token.size(), 32u);
  auto [device2, token2] = Register();
  EXPECT_NE(device, device2);
  EXPECT_NE(token, token2);

  HttpResponse refused = Call("POST", "/api/v1/plugin/register-device", R"({"invite_code":"nope"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"invalid invite code"})");
  EXPECT_EQ(Call("POST", "/api/v1/plugin/register-device", "not json").status, 400);

  CallJson("POST", "/admin/invites", {{"code", "later"}});
  HttpResponse late = Call("POST", "/api/v1/plugin/register-device", R"({"invite_code":"later"})");
  EXPECT_EQ(late.status, 200) << late.body;
}

}  // namespace
}  // namespace varnel::tools::devserver
