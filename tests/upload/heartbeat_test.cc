/*
 * Tests Heartbeater against a loopback service that records requests. Each test builds a
 * heartbeater with the four required fields and then sets optional hooks, a logger or an interval.
 * A single beat is checked for its body and member order, for path scrubbing in error fields, and
 * for how status and body map to results. Other single-beat tests cover revocation and when an
 * update directive is handed to its callback. Loop is run on a thread with a short interval to
 * check its connect, error and recovery log lines, its exit on revocation, and cancellation.
 */
#include "upload/heartbeat.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "upload/errors.h"
#include "upload/fake_service.h"
#include "upload/log_lines.h"

namespace varnel::upload {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Answer;
using testing::FakeService;
using testing::LogLines;
using testing::RecordedRequest;

// Only the required fields are set; every hook stays empty, so the bare body can be checked.
Heartbeater MakeHeartbeater(const FakeService& svc) {
  Heartbeater hb;
  hb.BaseURL = svc.url();
  hb.Token = "tok";
  hb.DeviceID = "dev_1";
  hb.PluginVersion = "1.2.3";
  return hb;
}

TEST(HeartbeatTest, RequestCarriesOnlyWhatIsGiven) {
  FakeService svc([](const RecordedRequest&) { return Answer{200, "{}"}; });
  Heartbeater hb = MakeHeartbeater(svc);
  // sendOnce returns only an Error, while SendOnce also returns the decoded HeartbeatResponse.
  ASSERT_TRUE(hb.sendOnce(nullptr).ok());
  RecordedRequest bare = svc.requests().at(0);
  EXPECT_EQ(bare.path, "/api/v1/plugin/heartbeat");
  EXPECT_EQ(bare.authorization, "Bearer tok");
  EXPECT_EQ(bare.content_type, "application/json");
  // Unlike the batch upload, the heartbeat body is sent uncompressed.
  EXPECT_EQ(bare.content_encoding, "");
  // With no hooks, the body carries device_id, service_url (the BaseURL), plugin_version and
  // buffer_depth 0. It has no collector_mode, collector_health or update member.
  EXPECT_EQ(bare.body, R"({"device_id":"dev_1","service_url":")" + svc.url() +
                           R"(","plugin_version":"1.2.3","buffer_depth":0})");

  hb.CollectorMode = "log_file";
  hb.BufferDepthFn = [] { return int64_t{42}; };
  hb.CollectorHealthFn = [] { return OrderedJson{{"tracked_files", 3}}; };
  hb.UpdateTelemetryFn = [] {
    UpdateTelemetry t;
    t.CurrentVersion = "1.2.3";
    t.TargetVersion = "";  // set but empty: still sent
    t.Status = "idle";
    return t;
  };
  ASSERT_TRUE(hb.sendOnce(nullptr).ok());
  // Each hook adds its own member. collector_mode comes before buffer_depth, and the hook members
  // follow it in a fixed order.
  EXPECT_EQ(svc.requests().at(1).body,
            R"({"device_id":"dev_1","service_url":")" + svc.url() +
                R"(","plugin_version":"1.2.3","collector_mode":"log_file","buffer_depth":42,)"
                R"("collector_health":{"tracked_files":3},)"
                R"("update":{"current_version":"1.2.3","target_version":"","status":"idle"}})");
}

TEST(HeartbeatTest, ErrorFieldsAreScrubbed) {
  FakeService svc;
  Heartbeater hb = MakeHeartbeater(svc);
  // The health map has error-named keys at the top level, in a nested object and in arrays, plus a
  // plain path field.
  hb.CollectorHealthFn = [] {
    return OrderedJson{{"last_error", "open /home/dev/x.jsonl: denied"},
                       {"codex_app_source", "/home/dev/app"},
                       {"nested", {{"Git_Error", "C:\\Users\\dev\\repo failed"}, {"count", 2}}},
                       {"recent_error", {"/Users/a/1", "ok"}},
                       {"recent_errors", {"/Users/a/1"}}};
  };
  hb.UpdateTelemetryFn = [] {
    UpdateTelemetry t;
    t.LastError = "download to /tmp/varnel/x failed";
    return t;
  };
  ASSERT_TRUE(hb.sendOnce(nullptr).ok());
  Json body = svc.requests().at(0).json;
  // The cases show that values under keys ending in "error", in any case and at any depth, have
  // their paths replaced by <local-path>. The colon right after the path is consumed too.
  // codex_app_source and the array under recent_errors stay as they are.
  EXPECT_EQ(body["collector_health"]["last_error"], "open <local-path> denied");
  EXPECT_EQ(body["collector_health"]["codex_app_source"], "/home/dev/app");
  EXPECT_EQ(body["collector_health"]["nested"]["Git_Error"], "<local-path> failed");
  EXPECT_EQ(body["collector_health"]["nested"]["count"], 2);
  EXPECT_EQ(body["collector_health"]["recent_error"], (Json{"<local-path>", "ok"}));
  EXPECT_EQ(body["collector_health"]["recent_errors"], (Json{"/Users/a/1"}));
  EXPECT_EQ(body["update"]["last_error"], "download to <local-path> failed");
}

TEST(HeartbeatTest, AnswersAndErrors) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool revoked;
    std::string error;  // expected text when not ok and not revoked
  };
  // A null revoked_at is not a revocation, but an empty string is. A 200 or 202 with a bad body is
  // reported as malformed. Other statuses give "heartbeat <status>: <body>" with the body cut to
  // 4096 characters, 5000 down to 4096, with no suffix.
  std::vector<Case> cases = {
      {"ok", 200, R"({"update":null,"extra":1})", false, ""},
      {"null revoked_at", 200, R"({"revoked_at":null})", false, ""},
      {"empty revoked_at", 200, R"({"revoked_at":""})", true, ""},
      {"revoked_at", 200, R"({"revoked_at":"2026-01-01T00:00:00Z"})", true, ""},
      {"401", 401, "", true, ""},
      {"410", 410, "gone", true, ""},
      {"empty body", 200, "", false, "heartbeat 200: malformed response: invalid json"},
      {"wrong type", 202, R"({"update":"apply"})", false, "heartbeat 202: malformed response: update is not an object"},
      {"503", 503, "busy", false, "heartbeat 503: busy"},
      {"long 500", 500, std::string(5000, 'e'), false, "heartbeat 500: " + std::string(4096, 'e')},
  };
  FakeService svc;
  for (const Case& c : cases) {
    svc.SetHandler([&](const RecordedRequest&) { return Answer{c.status, c.body}; });
    LogLines log;
    Heartbeater hb = MakeHeartbeater(svc);
    hb.Logger = log.logger();
    // Each case gets a new heartbeater and log, so no error counter or log line carries over.
    Result<HeartbeatResponse> r = hb.SendOnce(nullptr);
    if (c.error.empty() && !c.revoked) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Is(ErrRevoked), c.revoked) << c.name;
    if (!c.revoked) {
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(HeartbeatTest, RevocationIsLoggedAndDirectiveWithheld) {
  FakeService svc([](const RecordedRequest&) {
    return Answer{200, R"({"revoked_at":"2026-01-02T03:04:05Z","update":{"action":"apply"}})"};
  });
  LogLines log;
  Heartbeater hb = MakeHeartbeater(svc);
  hb.Logger = log.logger();
  int calls = 0;
  hb.UpdateDirectiveFn = [&](const UpdateDirective&) { ++calls; };
  // A revoked_at value revokes the device even on status 200.
  EXPECT_TRUE(hb.sendOnce(nullptr).Is(ErrRevoked));
  // The update directive in the same answer is never passed on after a revocation.
  EXPECT_EQ(calls, 0);
  EXPECT_THAT(log.lines(), ElementsAre("service reports device revoked at 2026-01-02T03:04:05Z"));
}

TEST(HeartbeatTest, DirectiveHandedOnOnlyWithAction) {
  FakeService svc;
  std::vector<UpdateDirective> seen;
  Heartbeater hb = MakeHeartbeater(svc);
  hb.UpdateDirectiveFn = [&](const UpdateDirective& d) { seen.push_back(d); };

  svc.SetHandler([](const RecordedRequest&) {
    // A directive with an empty action is not passed to UpdateDirectiveFn.
    return Answer{200, R"({"update":{"action":"","version":"2.0.0","artifact_url":"http://127.0.0.1/x"}})"};
  });
  ASSERT_TRUE(hb.sendOnce(nullptr).ok());
  EXPECT_TRUE(seen.empty());

  svc.SetHandler([](const RecordedRequest&) {
    return Answer{200, R"({"update":{"action":"apply","version":"2.0.0","artifact_url":"http://127.0.0.1/x",)"
                       R"("sha256":"ab","signature":"c2ln","mandatory":true,"restart":true,"reason":"r"}})"};
  });
  Result<HeartbeatResponse> r = hb.SendOnce(nullptr);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(seen.size(), 1u);
  // UpdateDirectiveToJson writes a fixed member order, with reason second, whatever order the
  // answer used.
  EXPECT_EQ(DumpJson(UpdateDirectiveToJson(seen[0])),
            R"({"action":"apply","reason":"r","version":"2.0.0","artifact_url":"http://127.0.0.1/x",)"
            R"("sha256":"ab","signature":"c2ln","mandatory":true,"restart":true})");
  // The directive is also returned in the response from SendOnce.
  EXPECT_EQ(r->Update.Version, "2.0.0");
}

// Runs Loop on a thread with a short interval, answering with `statuses` in
// turn (the last one repeating), until `beats` requests were made.
std::vector<std::string> RunLoop(std::vector<int> statuses, size_t beats, Error* result) {
  // The handler runs on the server's thread, so the counter must be atomic.
  std::atomic<size_t> n{0};
  FakeService svc([&](const RecordedRequest&) {
    size_t i = n++;
    // The index is clamped, so the last status repeats once the list runs out.
    int status = statuses[std::min(i, statuses.size() - 1)];
    // Statuses below 400 answer "{}", which decodes; other statuses answer "down".
    return Answer{status, status < 400 ? "{}" : "down"};
  });
  LogLines log;
  Heartbeater hb = MakeHeartbeater(svc);
  hb.Logger = log.logger();
  hb.Interval = std::chrono::milliseconds(20);
  CancelToken cancel;
  // Loop writes through `result` on its own thread; the caller reads it only after join.
  std::thread t([&] { *result = hb.Loop(cancel); });
  // The return value is ignored. If the beats never arrive, the wait ends after 10 s and the log
  // assertions fail instead.
  svc.WaitForCount(beats);
  // Let the last beat's log line land, then stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  cancel.Cancel();
  t.join();
  return log.lines();
}

TEST(HeartbeatLoopTest, LogsConnectErrorsAndOneRecovery) {
  Error result;
  // Trace: the first 200 logs "connected", each of the three 503s logs an error, the next 200 logs
  // "recovered after 3 error(s)", and the final 200 logs nothing.
  std::vector<std::string> lines = RunLoop({200, 503, 503, 503, 200, 200}, 6, &result);
  EXPECT_TRUE(result.ok());
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "heartbeat connected");
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(lines[i], "heartbeat error: heartbeat 503: down");
  EXPECT_EQ(lines[4], "heartbeat recovered after 3 error(s)");
  EXPECT_EQ(lines.size(), 5u);  // a success after a success logs nothing
}

TEST(HeartbeatLoopTest, RevocationEndsLoop) {
  Error result;
  // The first success follows an error, so it logs a recovery instead of "connected". The 401 then
  // ends Loop with ErrRevoked and adds no log line.
  std::vector<std::string> lines = RunLoop({503, 200, 401}, 3, &result);
  EXPECT_TRUE(result.Is(ErrRevoked));
  EXPECT_THAT(lines, ElementsAre("heartbeat error: heartbeat 503: down", "heartbeat recovered after 1 error(s)"));
}

TEST(HeartbeatLoopTest, FirstBeatAtOnceAndCancelEndsWait) {
  FakeService svc([](const RecordedRequest&) { return Answer{200, "{}"}; });
  Heartbeater hb = MakeHeartbeater(svc);  // the real 60 s interval
  CancelToken cancel;
  // Starting from a non-ok error proves that result.ok() below comes from Loop's own return value.
  Error result = Error::New("not run");
  std::thread t([&] { result = hb.Loop(cancel); });
  // The first beat goes out as soon as Loop starts, not after the interval.
  EXPECT_TRUE(svc.WaitForCount(1));
  cancel.Cancel();
  t.join();  // returns promptly, not after 60 s
  EXPECT_TRUE(result.ok());
  // Only one beat went out: cancelling ended the 60 s wait, so Loop returned without sending
  // another.
  EXPECT_EQ(svc.count(), 1u);
}

}  // namespace
}  // namespace varnel::upload
