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

// Each test starts a fresh server that knows one invite code, "invite-1", and serves artifacts
// from a temporary directory.
class DevServerTest : public ::testing::Test {
 protected:
  // A failed start ends SetUp with a fatal failure, so gtest skips the test body and tests can use
  // server_ without checking it.
  void SetUp() override {
    Options options;
    options.invites = {"invite-1"};
    options.artifacts = artifacts_.path();
    Result<std::unique_ptr<Server>> s = Server::Start(options);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
  }

  // A transport failure is recorded as a test failure and yields a default-constructed
  // HttpResponse rather than dereferencing the failed result.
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

  // GET sends no body even when one is passed. The status is checked against want_status first,
  // and an answer that does not parse becomes a default Json.
  Json CallJson(const std::string& method, const std::string& path, const Json& body, int want_status = 200) {
    HttpResponse res = Call(method, path, method == "GET" ? "" : DumpJson(body),
                            {{"Content-Type", "application/json"}});
    EXPECT_EQ(res.status, want_status) << path << ": " << res.body;
    return ParseJson(res.body).value_or(Json());
  }

  // Registers a device; returns {device_id, token}.
  std::pair<std::string, std::string> Register() {
    // The invite stays usable, so each call registers one more device.
    Json r = CallJson("POST", "/api/v1/plugin/register-device",
                      {{"invite_code", "invite-1"}, {"plugin_version", "0.1.9"}, {"os", "windows"}});
    return {r.value("device_id", ""), r.value("upload_token", "")};
  }

  // Builds an event in the shape the batch endpoint accepts; the fixed time and session let a test
  // change only the field it is about.
  static Json Event(const std::string& id, const std::string& kind = "tool_ran", Json payload = Json::object()) {
    return {{"event_id", id}, {"event_type", kind}, {"occurred_at", "2026-12-15T01:02:03.5Z"},
            {"session_id", "sess-1"}, {"payload", std::move(payload)}};
  }

  // The JSON body is gzip-compressed and sent with a bearer token. The batch_id is the same for
  // every call, so duplicates here depend only on event ids.
  HttpResponse SendBatch(const std::string& token, const std::string& device_id, const std::vector<Json>& events,
                         const std::string& reason = "realtime") {
    Json body = {{"device_id", device_id}, {"batch_id", "bat_1"}, {"upload_reason", reason}, {"events", events}};
    Result<std::string> gz = GzipCompress(DumpJson(body));
    EXPECT_TRUE(gz.ok());
    return Call("POST", "/api/v1/plugin/events/batch", *gz,
                {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"},
                 {"Content-Encoding", "gzip"}});
  }

  // Heartbeats go uncompressed, unlike batches.
  HttpResponse Heartbeat(const std::string& token, const Json& body) {
    return Call("POST", "/api/v1/plugin/heartbeat", DumpJson(body),
                {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  }

  varnel::testing::TempDir artifacts_;
  std::unique_ptr<Server> server_;
};

TEST_F(DevServerTest, RegistersOnlyKnownInvites) {
  auto [device, token] = Register();
  // Device ids start with "dev_", and tokens are at least 32 characters.
  EXPECT_EQ(device.rfind("dev_", 0), 0u);
  EXPECT_GE(token.size(), 32u);
  auto [device2, token2] = Register();
  EXPECT_NE(device, device2);
  EXPECT_NE(token, token2);

  // Neither request sets a Content-Type. An unknown invite answers 403 with exactly this body, and
  // a body that is not JSON answers 400.
  HttpResponse refused = Call("POST", "/api/v1/plugin/register-device", R"({"invite_code":"nope"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"invalid invite code"})");
  EXPECT_EQ(Call("POST", "/api/v1/plugin/register-device", "not json").status, 400);

  // An invite added through the admin endpoint works at once.
  CallJson("POST", "/admin/invites", {{"code", "later"}});
  HttpResponse late = Call("POST", "/api/v1/plugin/register-device", R"({"invite_code":"later"})");
  EXPECT_EQ(late.status, 200) << late.body;
}


TEST_F(DevServerTest, BatchAcceptsThenReportsDuplicates) {
  auto [device, token] = Register();
  std::vector<Json> first = {Event("evt_a"),
                             Event("evt_b", "token_usage", {{"input_tokens", 10}, {"total_tokens", 15}})};
  HttpResponse res = SendBatch(token, device, first);
  ASSERT_EQ(res.status, 200) << res.body;
  Json answer = *ParseJson(res.body);
  EXPECT_EQ(answer["accepted"], Json({"evt_a", "evt_b"}));
  EXPECT_EQ(answer["duplicates"], Json::array());
  EXPECT_EQ(answer["rejected"], Json::array());

  // A resend, and an id repeated within one batch, are duplicates.
  res = SendBatch(token, device, {Event("evt_b"), Event("evt_c"), Event("evt_c")}, "backfill");
  // evt_b is known from the first batch, and the second evt_c repeats the first within this batch.
  // So one evt_c is accepted, and duplicates lists evt_b and then evt_c.
  answer = *ParseJson(res.body);
  EXPECT_EQ(answer["accepted"], Json({"evt_c"}));
  EXPECT_EQ(answer["duplicates"], Json({"evt_b", "evt_c"}));

  // Three events are stored (evt_a, evt_b, evt_c) and there are two duplicates. The resent evt_b
  // had kind tool_ran, yet tool_ran counts only evt_a and evt_c, so a duplicate does not change
  // the stored event. Both first-batch events count as realtime and evt_c as backfill. The token
  // figures match evt_b's payload.
  Json stats = CallJson("GET", "/admin/stats", {});
  EXPECT_EQ(stats["events_total"], 3);
  EXPECT_EQ(stats["accepted_total"], 3);
  EXPECT_EQ(stats["duplicates_total"], 2);
  EXPECT_EQ(stats["events_by_kind"], Json({{"tool_ran", 2}, {"token_usage", 1}}));
  EXPECT_EQ(stats["events_by_upload_reason"], Json({{"backfill", 1}, {"realtime", 2}}));
  EXPECT_EQ(stats["tokens"]["input_tokens"], 10);
  EXPECT_EQ(stats["tokens"]["total_tokens"], 15);

  // Stored events come back with their payload and batch facts.
  Json events = CallJson("GET", "/admin/events?kind=token_usage", {});
  ASSERT_EQ(events["events"].size(), 1u);
  EXPECT_EQ(events["events"][0]["payload"]["input_tokens"], 10);
  EXPECT_EQ(events["events"][0]["session_id"], "sess-1");
  EXPECT_EQ(events["events"][0]["upload_reason"], "realtime");
  EXPECT_EQ(events["events"][0]["device_id"], device);
}

TEST_F(DevServerTest, BatchRejectsBadEventsAndRuleMatches) {
  auto [device, token] = Register();
  // Besides one valid event, the batch holds an unknown kind, an unparsable time, an event without
  // an id, and one that matches an admin rule.
  Json bad_time = Event("evt_t");
  bad_time["occurred_at"] = "yesterday";
  Json no_id = Event("x");
  no_id.erase("event_id");
  // The rule set before sending refuses every git_commit event with the reason "policy".
  CallJson("POST", "/admin/reject", {{"kind", "git_commit"}, {"reason", "policy"}});
  HttpResponse res = SendBatch(token, device,
                               {Event("evt_ok"), Event("evt_kind", "nonsense"), bad_time, no_id,
                                Event("evt_git", "git_commit")});
  ASSERT_EQ(res.status, 200) << res.body;
  Json answer = *ParseJson(res.body);
  // Rejected entries follow the order the events were sent. The event without an id is reported
  // with an empty event_id, and each reason is a fixed string.
  EXPECT_EQ(answer["accepted"], Json({"evt_ok"}));
  std::vector<std::pair<std::string, std::string>> rejected;
  for (const Json& r : answer["rejected"]) rejected.emplace_back(r["event_id"], r["reason"]);
  EXPECT_EQ(rejected, (std::vector<std::pair<std::string, std::string>>{{"evt_kind", "unknown_event_type"},
                                                                         {"evt_t", "invalid_occurred_at"},
                                                                         {"", "missing_event_id"},
                                                                         {"evt_git", "policy"}}));
  // All four refusals count in rejected_total, the rule match included.
  EXPECT_EQ(CallJson("GET", "/admin/stats", {})["rejected_total"], 4);
}

TEST_F(DevServerTest, BatchAuthAndSchemaErrors) {
  auto [device, token] = Register();
  auto [other_device, other_token] = Register();
  // An unknown token answers 401; a valid token used with another device's id answers 403.
  EXPECT_EQ(SendBatch("wrong", device, {Event("evt_a")}).status, 401);
  EXPECT_EQ(SendBatch(token, other_device, {Event("evt_a")}).status, 403);

  struct Case {
    const char* name;
    std::string body;
  };
  // Each body passes authentication but breaks the batch shape: unparsable, not an object, no
  // events, no batch_id, a non-object event, or an upload_reason outside the accepted ones. Each
  // must answer 400, and none sends a Content-Type.
  for (const Case& c : std::vector<Case>{
           {"not json", "{"},
           {"array", "[]"},
           {"no events", R"({"device_id":")" + device + R"(","batch_id":"b"})"},
           {"no batch id", R"({"device_id":")" + device + R"(","events":[]})"},
           {"event not object", R"({"device_id":")" + device + R"(","batch_id":"b","events":[1]})"},
           {"bad reason", R"({"device_id":")" + device + R"(","batch_id":"b","upload_reason":"x","events":[]})"},
       }) {
    HttpResponse res = Call("POST", "/api/v1/plugin/events/batch", *GzipCompress(c.body),
                            {{"Authorization", "Bearer " + token}, {"Content-Encoding", "gzip"}});
    EXPECT_EQ(res.status, 400) << c.name << ": " << res.body;
  }
  // Content-Encoding gzip over bytes that are not gzip.
  HttpResponse garbled = Call("POST", "/api/v1/plugin/events/batch", "plain",
                              {{"Authorization", "Bearer " + token}, {"Content-Encoding", "gzip"}});
  EXPECT_EQ(garbled.status, 400);

  // Revoking one device answers 410 to its uploads, while the other device still gets 200; evt_a
  // is new to the store because every earlier call here was refused.
  CallJson("POST", "/admin/revoke", {{"device_id", device}});
  EXPECT_EQ(SendBatch(token, device, {Event("evt_a")}).status, 410);
  EXPECT_EQ(SendBatch(other_token, other_device, {Event("evt_a")}).status, 200);
}

TEST_F(DevServerTest, HeartbeatCarriesDirectiveUntilRevoked) {
  auto [device, token] = Register();
  // Before any update is set, the answer has neither revoked_at nor update.
  HttpResponse res = Heartbeat(token, {{"device_id", device}, {"buffer_depth", 3}});
  ASSERT_EQ(res.status, 200) << res.body;
  Json answer = *ParseJson(res.body);
  EXPECT_FALSE(answer.contains("revoked_at"));
  EXPECT_FALSE(answer.contains("update"));

  // The artifact is written into the artifacts directory before the update is set. The admin
  // answer gives its download URL under /artifacts/ on the server's own URL.
  artifacts_.WriteFile("varnel-0.2.0.exe", "new build");
  Json set = CallJson("POST", "/admin/update",
                      {{"action", "apply"}, {"version", "0.2.0"}, {"artifact", "varnel-0.2.0.exe"},
                       {"signature", "c2ln"}});
  EXPECT_EQ(set["update"]["artifact_url"], server_->url() + "/artifacts/varnel-0.2.0.exe");
  // Later heartbeats carry the directive: the action as set, a sha256 field pinned here to a fixed
  // hex string, and the signature exactly as given.
  answer = *ParseJson(Heartbeat(token, {{"device_id", device}}).body);
  EXPECT_EQ(answer["update"]["action"], "apply");
  EXPECT_EQ(answer["update"]["sha256"], "9893f46b04f2b89047dac4860978f401114b41f20aedf9abac1a7bb218496321");
  EXPECT_EQ(answer["update"]["signature"], "c2ln");
  // The artifact is then served back byte for byte.
  HttpResponse artifact = Call("GET", "/artifacts/varnel-0.2.0.exe");
  EXPECT_EQ(artifact.status, 200);
  EXPECT_EQ(artifact.body, "new build");

  // An object without device_id revokes every device. The revoked device's heartbeat still answers
  // 200-style with a revoked_at string and without the update directive.
  CallJson("POST", "/admin/revoke", Json::object());
  answer = *ParseJson(Heartbeat(token, {{"device_id", device}}).body);
  EXPECT_TRUE(answer["revoked_at"].is_string());
  EXPECT_FALSE(answer.contains("update"));

  // An unknown token answers 401, and a body that is not an object answers 400.
  EXPECT_EQ(Heartbeat("unknown", {{"device_id", device}}).status, 401);
  EXPECT_EQ(Heartbeat(token, Json::array()).status, 400);
  // Only the three accepted heartbeats count, not the two refused ones; last_heartbeat holds the
  // body as it was sent.
  Json stats = CallJson("GET", "/admin/stats", {});
  EXPECT_EQ(stats["heartbeats_total"], 3);
  EXPECT_EQ(stats["last_heartbeat"]["body"]["device_id"], device);
}

TEST_F(DevServerTest, InjectedFailuresAnswerTheNextCalls) {
  auto [device, token] = Register();
  // The next two batch calls answer with the injected status and body instead of being processed.
  CallJson("POST", "/admin/fail", {{"endpoint", "batch"}, {"count", 2}, {"status", 503}, {"body", "busy"}});
  for (int i = 0; i < 2; ++i) {
    HttpResponse res = SendBatch(token, device, {Event("evt_a")});
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, "busy");
  }
  // Once the count is used up, the same batch goes through, and stats show one stored batch, so
  // the failed calls stored nothing.
  HttpResponse ok = SendBatch(token, device, {Event("evt_a")});
  EXPECT_EQ(ok.status, 200) << ok.body;
  // Failed calls stored nothing.
  EXPECT_EQ(CallJson("GET", "/admin/stats", {})["batches_total"], 1);

  // Without a count, the failure answers just the next heartbeat, and the one after gets 200
  // again. An unknown endpoint name is refused with 400.
  CallJson("POST", "/admin/fail", {{"endpoint", "heartbeat"}, {"status", 500}});
  EXPECT_EQ(Heartbeat(token, Json::object()).status, 500);
  EXPECT_EQ(Heartbeat(token, Json::object()).status, 200);
  CallJson("POST", "/admin/fail", {{"endpoint", "elsewhere"}}, 400);
}

TEST_F(DevServerTest, ReadinessFollowsTheSwitch) {
  EXPECT_EQ(Call("GET", "/api/health/ready").status, 200);
  Json not_ready = {{"checks", {{"database", {{"ok", true}}}, {"queues", {{"detail", {{"issues", {"lagging"}}}}}}}}};
  // With an explicit status and body, the readiness answer is exactly that status and body.
  CallJson("POST", "/admin/ready", {{"ready", false}, {"status", 503}, {"body", not_ready}});
  HttpResponse res = Call("GET", "/api/health/ready");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(ParseJson(res.body), not_ready);
  // With only queue_issues, the server builds its own body, where the redis check is ok and the
  // queue issues are the given list.
  CallJson("POST", "/admin/ready", {{"ready", false}, {"queue_issues", {"a", "b"}}});
  Json degraded = *ParseJson(Call("GET", "/api/health/ready").body);
  EXPECT_EQ(degraded["checks"]["redis"]["ok"], true);
  EXPECT_EQ(degraded["checks"]["queues"]["detail"]["issues"], Json({"a", "b"}));
  // ready false alone reports the database check as failed, and ready true restores the 200
  // answer.
  CallJson("POST", "/admin/ready", {{"ready", false}});
  EXPECT_EQ(ParseJson(Call("GET", "/api/health/ready").body).value()["checks"]["database"]["ok"], false);
  CallJson("POST", "/admin/ready", {{"ready", true}});
  EXPECT_EQ(Call("GET", "/api/health/ready").status, 200);
}

TEST_F(DevServerTest, ArtifactsStayInsideTheirDirectory) {
  artifacts_.WriteFile("a.bin", "x");
  // A missing file, a dot-dot segment, encoded traversal and a subdirectory path each answer 404;
  // a plain file name directly in the directory is served.
  for (const char* path : {"/artifacts/missing", "/artifacts/..", "/artifacts/%2e%2e%2fetc%2fpasswd",
                           "/artifacts/..%2fa.bin", "/artifacts/sub/a.bin"}) {
    EXPECT_EQ(Call("GET", path).status, 404) << path;
  }
  EXPECT_EQ(Call("GET", "/artifacts/a.bin").status, 200);
}

TEST_F(DevServerTest, AdminChangesNeedJsonContentType) {
  // A POST with a text/plain Content-Type answers 415, while the same request as application/json
  // goes through with 200.
  HttpResponse res = Call("POST", "/admin/revoke", "{}", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(res.status, 415);
  CallJson("POST", "/admin/revoke", Json::object());
}

// Start refuses a non-loopback host with an error that mentions "only loopback".
TEST(DevServerOptionsTest, RefusesNonLoopbackHosts) {
  Options options;
  options.host = "0.0.0.0";
  Result<std::unique_ptr<Server>> s = Server::Start(options);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("only loopback"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    bool ok;
  };
  // Another loopback address is accepted but a private network address is not. An out-of-range
  // port, a flag without its value and an unknown flag also fail, and each refusal message starts
  // with "usage:".
  for (const Case& c : std::vector<Case>{
           {{"--port", "0", "--invite", "a", "--invite=b", "--db", "x.db"}, true},
           {{"--host", "127.0.0.2"}, true},
           {{"--host", "192.168.1.1"}, false},
           {{"--port", "70000"}, false},
           {{"--port"}, false},
           {{"--bogus"}, false},
       }) {
    Result<Options> o = ParseOptions(c.args);
    EXPECT_EQ(o.ok(), c.ok) << c.args[0];
    if (!o.ok()) {
      EXPECT_EQ(o.error().message().rfind("usage:", 0), 0u);
    }
  }
  // The separate and the "=" forms of --invite both add to the list, in order.
  Result<Options> o = ParseOptions({"--port", "0", "--invite", "a", "--invite=b", "--db", "x.db"});
  EXPECT_EQ(o->invites, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o->db, "x.db");
}

// A server with a database file registers a device and is then destroyed. A Store reopened on the
// same file must still find the device by its token.
TEST(DevServerStoreTest, KeepsDataAcrossRestartsWithoutClearTokens) {
  varnel::testing::TempDir dir;
  const auto db = dir.path() / "service.db";
  std::string token;
  {
    Options options;
    options.db = db;
    options.invites = {"i"};
    auto server = Server::Start(options);
    ASSERT_TRUE(server.ok());
    // Registers through the server's store directly, not over HTTP.
    Result<Registration> reg = (*server)->store().Register("i", "v", "windows", Time::Now());
    ASSERT_TRUE(reg.ok());
    token = reg->upload_token;
  }
  // The server went out of scope at the end of the block above, so this connection opens the file
  // only after the first one is gone.
  auto store = Store::Open(db);
  ASSERT_TRUE(store.ok());
  auto device = (*store)->FindByToken(token);
  ASSERT_TRUE(device.ok());
  EXPECT_TRUE(device->has_value());
  // Tokens are stored as digests, so a byte search of the file for the clear token must find
  // nothing.
  EXPECT_EQ(varnel::testing::ReadFileOrEmpty(db).find(token), std::string::npos);
  // Masking with perms::all leaves only permission bits, and these must be exactly owner read and
  // write.
  EXPECT_EQ(std::filesystem::status(db).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace varnel::tools::devserver
