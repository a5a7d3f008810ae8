// End-to-end runs of `varnel run` against the local service.
#include <signal.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "e2e/agent_harness.h"

namespace varnel::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Shaped so the redactor reports it as openai_api_key; every stored event is later checked to be
// free of it.
constexpr const char* kApiKey = "sk-proj-Abcdefghijklmnopqrstuvwxyz0123";

class RuntimeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(h_.binary())) << h_.binary();
    ASSERT_TRUE(h_.serviceUp()) << "the local service did not start";
  }

  // The stored event whose payload member `key` equals `value`.
  std::optional<Json> FindEvent(const std::string& kind, const std::string& key, const Json& value) {
    // Returns the first event of `kind` whose payload member `key` equals `value`; events with
    // non-object payloads are skipped, and a missing key yields the Json() default, so a null
    // `value` would match events that lack the key.
    for (const Json& e : h_.Events(kind)) {
      if (e["payload"].is_object() && e["payload"].value(key, Json()) == value) return e;
    }
    return std::nullopt;
  }

  // Stops the agent with `sig` and checks the orderly shutdown.
  void StopAgent(Child& agent, int sig, const std::string& name) {
    // ASSERT_EQ only returns from this helper, so a failed wait does not end the calling test; a
    // clean stop must log the signal name the caller passes ("interrupt" for SIGINT, "terminated"
    // for SIGTERM here) and remove the pid file.
    agent.Signal(sig);
    std::optional<int> code = agent.Wait(15s);
    ASSERT_EQ(code, 0) << agent.Output();
    EXPECT_THAT(agent.Output(), HasSubstr("shutdown requested: signal=" + name + "\n"));
    EXPECT_THAT(agent.Output(), HasSubstr("shutdown complete\n"));
    EXPECT_FALSE(fs::exists(h_.runtimeDir() / "pid"));
  }

  Harness h_;
};

TEST_F(RuntimeE2ETest, BackfillsTodayThenStreamsNewActivityRedacted) {
  // Ninety seconds back puts these lines before the agent starts, so they must arrive as backfill
  // rather than realtime.
  Time earlier = Time::Now().Add(-std::chrono::seconds(90));
  // Today's activity from before the agent's first start.
  AppendLine(h_.codexHome() / "history.jsonl", HistoryLine("11111111-2222-7333-8444-555555555555", earlier, "earlier prompt"));
  Session old = NewRollout(h_.codexHome(), "/work/app");
  AppendLine(old.path, TokenCountLine(earlier, 1000, 200, 1200));

  h_.Init();
  Child agent = h_.StartAgent();
  ASSERT_TRUE(agent.started());
  // The two events awaited here are the backfilled prompt and token count.
  ASSERT_TRUE(Eventually([&] { return h_.EventsTotal() >= 2; })) << agent.Output();

  // New activity while the agent runs.
  Time now = Time::Now();
  // The API key goes into a realtime prompt, which must reach the service redacted.
  AppendLine(h_.codexHome() / "history.jsonl",
             HistoryLine("99999999-2222-7333-8444-555555555555", now, std::string("deploy with key ") + kApiKey));
  Session live = NewRollout(h_.codexHome(), "/work/app");
  AppendLine(live.path, UserMessageLine(now, "add a health check"));
  AppendLine(live.path, TokenCountLine(now, 5000, 700, 5700));
  AppendLine(live.path, TaskCompleteLine(now, "turn-1"));

  // Six in all: the two backfilled events plus four realtime ones, namely the history prompt, the
  // rollout's user message, its token count and its turn completion; the two prompt sources give
  // the two prompt_submitted/realtime entries.
  ASSERT_TRUE(Eventually([&] { return h_.EventsTotal() >= 6; })) << agent.Output();
  std::vector<Json> events = h_.Events();
  std::multiset<std::string> kinds;
  // Each event reduces to "event_type/upload_reason", so the multiset compares kinds and reasons
  // whatever the arrival order.
  for (const Json& e : events) kinds.insert(e["event_type"].get<std::string>() + "/" + e["upload_reason"].get<std::string>());
  EXPECT_EQ(kinds, (std::multiset<std::string>{"prompt_submitted/backfill", "token_usage/backfill",
                                               "prompt_submitted/realtime", "prompt_submitted/realtime",
                                               "token_usage/realtime", "turn_completed/realtime"}));

  std::optional<Json> backfilled = FindEvent("prompt_submitted", "text", "earlier prompt");
  ASSERT_TRUE(backfilled);
  // The reason is read from the event's upload_reason field; the payload must not carry a
  // _varnel_upload_reason member.
  EXPECT_FALSE((*backfilled)["payload"].contains("_varnel_upload_reason"));

  // The key is replaced in place by a typed marker, and the report holds one hit with a sha256
  // fingerprint instead of the secret.
  std::optional<Json> secret = FindEvent("prompt_submitted", "text", "deploy with key [REDACTED:openai_api_key]");
  ASSERT_TRUE(secret) << h_.Get("/admin/events?kind=prompt_submitted").dump();
  const Json& hits = (*secret)["payload"]["redaction_report"]["hits"];
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["kind"], "openai_api_key");
  EXPECT_THAT(hits[0]["fingerprint"].get<std::string>(), ::testing::StartsWith("sha256:"));
  for (const Json& e : events) EXPECT_THAT(e.dump(), Not(HasSubstr(kApiKey)));

  // Found by its total, this event must also carry the live rollout's session id.
  std::optional<Json> tokens = FindEvent("token_usage", "total_tokens", 5700);
  ASSERT_TRUE(tokens);
  EXPECT_EQ((*tokens)["payload"]["input_tokens"], 5000);
  EXPECT_EQ((*tokens)["session_id"], live.id);
  EXPECT_TRUE(FindEvent("turn_completed", "turn_id", "turn-1"));

  // The heartbeat reported the collector's health.
  Json beats = h_.Get("/admin/heartbeats");
  // The stored heartbeats must mention the log_file figure and the tracked_files figure.
  EXPECT_THAT(beats.dump(), HasSubstr("log_file"));
  EXPECT_THAT(beats.dump(), HasSubstr("tracked_files"));
  // Nothing was ever evicted, so the buffer figures are left out.
  EXPECT_THAT(beats.dump(), Not(HasSubstr("buffer_evicted_events_total")));

  // The startup, running and heartbeat lines are checked only after the stop, when the whole log
  // is in.
  StopAgent(agent, SIGINT, "interrupt");
  std::string log = agent.Output();
  EXPECT_THAT(log, HasSubstr("startup begin; version="));
  EXPECT_THAT(log, HasSubstr("running; mode=log_file version="));
  EXPECT_THAT(log, HasSubstr("heartbeat connected"));

  // A second start sends nothing again: the backfill happened once.
  Child again = h_.StartAgent();
  // The heartbeat line shows the second run is fully up before SIGTERM stops it.
  ASSERT_TRUE(Eventually([&] { return again.Output().find("heartbeat connected") != std::string::npos; }));
  StopAgent(again, SIGTERM, "terminated");
  // Still six events and no duplicates: the restart neither backfilled again nor re-sent anything.
  Json stats = h_.Stats();
  EXPECT_EQ(stats["events_total"], 6);
  EXPECT_EQ(stats["duplicates_total"], 0);
}

TEST_F(RuntimeE2ETest, ServiceFailuresAreRetriedAndSchemaErrorsDeadLettered) {
  // Waiting from the start, so the first pass meets the failures with the
  // loop's initial 1 s wait (after an idle pass the backoff starts at 2m0s).
  Session s = NewRollout(h_.codexHome(), "/work/api");
  AppendLine(s.path, TokenCountLine(Time::Now(), 10, 5, 15));
  h_.Init();
  // Two injected 500s make the first two batch uploads fail; the log must show the wait doubling
  // from 2 s to 4 s before the third try succeeds.
  h_.Post("/admin/fail", {{"endpoint", "batch"}, {"count", 2}, {"status", 500}});
  Child agent = h_.StartAgent();
  // 30 s leaves room for the 1 s, 2 s and 4 s waits.
  ASSERT_TRUE(Eventually([&] { return h_.EventsTotal() == 1; }, 30s)) << agent.Output();
  ASSERT_TRUE(Eventually([&] {
    return agent.Output().find("upload resumed after error; server processed 1 events\n") != std::string::npos;
  })) << agent.Output();
  std::string log = agent.Output();
  EXPECT_THAT(log, HasSubstr("upload error: upload 500: {\"error\":\"injected failure\"} (retrying in 2s)\n"));
  EXPECT_THAT(log, HasSubstr("(retrying in 4s)\n"));

  // A single 400 carrying "schema mismatch" must dead-letter the next batch instead of retrying
  // it.
  h_.Post("/admin/fail", {{"endpoint", "batch"}, {"count", 1}, {"status", 400}, {"body", "schema mismatch"}});
  // The expected totals fit the last figure of each token line being a running total: 40 after 15
  // gives 25, the dead-lettered event, and 75 after 40 gives 35, the event that must arrive.
  AppendLine(s.path, TokenCountLine(Time::Now(), 20, 5, 40));
  ASSERT_TRUE(Eventually([&] {
    return agent.Output().find("dead-lettered 1 events after server 400 response: schema mismatch") !=
           std::string::npos;
  })) << agent.Output();
  // The next event goes through; the dead-lettered one is never retried.
  AppendLine(s.path, TokenCountLine(Time::Now(), 30, 5, 75));
  ASSERT_TRUE(Eventually([&] { return FindEvent("token_usage", "total_tokens", 35).has_value(); })) << agent.Output();
  EXPECT_FALSE(FindEvent("token_usage", "total_tokens", 25));
  // Only two stored events: the first token count and the one after the dead-lettered batch.
  EXPECT_EQ(h_.EventsTotal(), 2);
  StopAgent(agent, SIGINT, "interrupt");
}

// The device is revoked before the agent starts; the heartbeat loop then meets the revoked token,
// and the agent must stop itself with exit 0, record the reason in the disabled file and remove
// its pid file.
TEST_F(RuntimeE2ETest, RevocationDisablesTheAgent) {
  h_.Init();
  Json devices = h_.Get("/admin/devices").value("devices", Json::array());
  ASSERT_EQ(devices.size(), 1u) << devices.dump();
  h_.Post("/admin/revoke", {{"device_id", devices[0]["device_id"]}});

  Child agent = h_.StartAgent();
  std::optional<int> code = agent.Wait(20s);
  ASSERT_EQ(code, 0) << agent.Output();
  std::string log = agent.Output();
  EXPECT_THAT(log, HasSubstr("heartbeat loop exited: device token revoked or device not found\n"));
  EXPECT_THAT(log, HasSubstr("shutdown requested: context done\n"));
  EXPECT_THAT(log, HasSubstr("shutdown complete\n"));
  EXPECT_EQ(varnel::testing::ReadFileOrEmpty(h_.runtimeDir() / "disabled"), "token revoked by service\n");
  EXPECT_FALSE(fs::exists(h_.runtimeDir() / "pid"));

  // While the disabled file exists, run must fail at startup, never reach the running state and
  // leave no pid file.
  Harness::RunResult again = h_.Varnel({"run"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_THAT(again.output,
              HasSubstr("startup failed: varnel is disabled; run `varnel start` after reinitializing or clearing revocation"));
  EXPECT_THAT(again.output, Not(HasSubstr("running; mode=")));
  EXPECT_FALSE(fs::exists(h_.runtimeDir() / "pid"));
}

TEST_F(RuntimeE2ETest, StartupRefusals) {
  // Not registered: no pid file, exit 1.
  Harness::RunResult unregistered = h_.Varnel({"run"});
  // Without init, run fails at the registration check.
  EXPECT_EQ(unregistered.exit_code, 1);
  EXPECT_THAT(unregistered.output, HasSubstr("startup failed: registration check: not registered"));
  EXPECT_FALSE(fs::exists(h_.runtimeDir() / "pid"));

  // A live runtime's pid file is respected and left alone.
  h_.Init();
  Child first = h_.StartAgent();
  ASSERT_TRUE(Eventually([&] { return first.Output().find("running; mode=") != std::string::npos; }));
  // A second run must be refused and name the first agent's pid.
  Harness::RunResult second = h_.Varnel({"run"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_THAT(second.output, HasSubstr(fmt::format("varnel already running (pid {}); run `varnel stop` first", first.pid())));
  // find returning 0 means the pid file still begins with the first agent's pid, so the refused
  // run did not overwrite it.
  EXPECT_EQ(varnel::testing::ReadFileOrEmpty(h_.runtimeDir() / "pid").find(std::to_string(first.pid())), 0u);
  StopAgent(first, SIGINT, "interrupt");
}

// 1200 token lines written at once before the start form a backlog large enough for SIGKILL to
// land mid-upload; a restart must then deliver every event exactly once.
TEST_F(RuntimeE2ETest, KillDuringBacklogThenRestartDeliversEveryEventOnce) {
  constexpr int kEvents = 1200;
  Session s = NewRollout(h_.codexHome(), "/work/big");
  Time t = Time::Now().Add(-std::chrono::seconds(60));
  {
    std::ofstream out(s.path, std::ios::app | std::ios::binary);
    for (int i = 1; i <= kEvents; ++i) out << TokenCountLine(t, i, 1, int64_t{i} * 1000) << '\n';
  }
  h_.Init();
  Child agent = h_.StartAgent();
  ASSERT_TRUE(Eventually([&] { return h_.EventsTotal() >= 100; }, 30s)) << agent.Output();
  // SIGKILL allows no orderly shutdown, so only the exit is awaited and its code is not checked.
  agent.Signal(SIGKILL);
  ASSERT_TRUE(agent.Wait(10s).has_value());
  int64_t before = h_.EventsTotal();
  // Had the backlog already drained, the restart would prove nothing about resuming.
  EXPECT_LT(before, kEvents) << "the backlog drained before the kill";

  Child restarted = h_.StartAgent();
  ASSERT_TRUE(Eventually([&] { return h_.EventsTotal() >= kEvents; }, 60s)) << restarted.Output();
  // Let a pass that might still repeat something finish, then stop.
  ASSERT_TRUE(Eventually([&] { return restarted.Output().find("upload backlog drained") != std::string::npos; }, 30s));
  StopAgent(restarted, SIGINT, "interrupt");
  Json stats = h_.Stats();
  // events_total equal to kEvents with nothing rejected means none was lost across the kill and
  // each was stored once.
  EXPECT_EQ(stats["events_total"], kEvents);
  EXPECT_EQ(stats["accepted_total"], kEvents);
  EXPECT_EQ(stats["rejected_total"], 0);
}

}  // namespace
}  // namespace varnel::e2e
