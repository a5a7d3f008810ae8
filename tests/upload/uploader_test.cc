/*
 * Drives the Uploader against a FakeService on a buffer in a temporary directory and checks what
 * each pass sends, deletes, dead-letters and logs. It also covers the retry backoff, the progress
 * and recovery lines of uploadLogState, and the background Loop. Each test enqueues events and
 * sets how the service answers. It then runs one pushOnceDetailed pass or the Loop and reads back
 * the recorded requests and the logged lines.
 */
#include "upload/uploader.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keystore/keystore.h"
#include "testing/temp_dir.h"
#include "upload/batch.h"
#include "upload/errors.h"
#include "upload/fake_service.h"
#include "upload/log_lines.h"

namespace varnel::upload {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::AcceptAll;
using testing::Answer;
using testing::FakeService;
using testing::LogLines;
using testing::RecordedRequest;

// Ids are zero-padded to four digits, e.g. i = 7 gives evt_0007. A non-empty reason goes into the
// payload under the upload-reason marker, from which the tests expect the batch's upload_reason.
event::Event MakeEvent(int i, std::string reason = "", std::string type = "token_usage") {
  event::Event e;
  e.ID = fmt::format("evt_{:04d}", i);
  e.Type = std::move(type);
  // Distinct times keep the pull order equal to i.
  e.OccurredAt = Time::FromUnixMillis(1767225600000 + i);
  e.Payload = Json{{"n", i}};
  if (!reason.empty()) e.Payload[std::string(kUploadReasonMarker)] = reason;
  return e;
}

// A tool_ran event naming update_plan; the first test expects a pass to drop such events locally
// instead of sending them.
event::Event Routine(int i) {
  event::Event e = MakeEvent(i, "", "tool_ran");
  e.Payload = Json{{"command_name", "update_plan"}};
  return e;
}

std::vector<std::string> SentIDs(const RecordedRequest& r) {
  std::vector<std::string> ids;
  for (const Json& e : r.json["events"]) ids.push_back(e["event_id"]);
  return ids;
}

class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = keystore::NewFileStoreAt(dir_.path() / "keystore.json");
    auto b = buffer::Buffer::Open(dir_.path() / "buffer.db", *keys_);
    ASSERT_TRUE(b.ok()) << b.error().message();
    buf_ = std::move(*b);
    up_.BaseURL = svc_.url();
    up_.Token = "tok";
    up_.DeviceID = "dev_1";
    up_.Buf = buf_.get();
    up_.Logger = log_.logger();
  }

  void Enqueue(const std::vector<event::Event>& events) {
    for (const event::Event& e : events) ASSERT_TRUE(buf_->Enqueue(e).ok());
  }
  int64_t Len() { return buf_->Len().value_or(-1); }
  // -1 marks a failed read, so it never equals an expected count.
  int64_t DeadLetters() { return buf_->Stats().ok() ? buf_->Stats()->DeadLetters : -1; }

  // Members are destroyed in reverse order, so up_ goes first while the logger, service and buffer
  // it points at still exist, and the directory is removed after the buffer.
  varnel::testing::TempDir dir_;
  std::unique_ptr<keystore::Keystore> keys_;
  std::unique_ptr<buffer::Buffer> buf_;
  FakeService svc_{AcceptAll};
  LogLines log_;
  Uploader up_;
};

TEST_F(UploaderTest, PassDropsRoutineEventsAndDeletesAcknowledged) {
  std::vector<event::Event> events;
  // i % 33 == 1 makes events 1, 34, 67 and 100 routine; the other 101 are token_usage.
  for (int i = 0; i < 105; ++i) events.push_back(i % 33 == 1 ? Routine(i) : MakeEvent(i));
  Enqueue(events);
  PassResult pass = up_.pushOnceDetailed(nullptr);
  ASSERT_TRUE(pass.err.ok()) << pass.err.message();
  // 100 pulled; 4 of them (1, 34, 67 and 100 is outside) -> 3 routine ones.
  EXPECT_EQ(pass.processed, 100);
  EXPECT_EQ(pass.server_processed, 97);
  // Events 100 to 104 were never pulled, so five remain; every pulled one was deleted, the dropped
  // routine ones included.
  EXPECT_EQ(Len(), 5);
  EXPECT_THAT(log_.lines(), ElementsAre("dropped 3 low-value local events"));
  ASSERT_EQ(svc_.count(), 1u);
  EXPECT_EQ(svc_.requests()[0].json["events"].size(), 97u);
}

TEST_F(UploaderTest, BatchesFollowReasonRunsAnd400DeadLettersOnlyItsBatch) {
  // In pull order the reasons run realtime, backfill, backfill, repair, which must give three
  // requests. Event 4 is not merged with event 1 because the backfill run lies between them.
  Enqueue({MakeEvent(1), MakeEvent(2, "backfill"), MakeEvent(3, "backfill"), MakeEvent(4, "repair")});
  svc_.SetHandler([](const RecordedRequest& r) {
    if (r.json["upload_reason"] == "backfill") return Answer{400, "  bad schema \n"};
    return AcceptAll(r);
  });
  PassResult pass = up_.pushOnceDetailed(nullptr);
  ASSERT_TRUE(pass.err.ok()) << pass.err.message();
  std::vector<RecordedRequest> reqs = svc_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].json["upload_reason"], "realtime");
  EXPECT_EQ(reqs[1].json["upload_reason"], "backfill");
  EXPECT_EQ(reqs[2].json["upload_reason"], "realtime");
  EXPECT_THAT(SentIDs(reqs[1]), ElementsAre("evt_0002", "evt_0003"));
  // The repair marker travels as realtime and never leaves the machine.
  EXPECT_EQ(reqs[2].json["events"][0]["payload"], (Json{{"n", 4}}));
  // Events 2 and 3 count as processed though they were dead-lettered; the service accepted only 1
  // and 4.
  EXPECT_EQ(pass.processed, 4);
  EXPECT_EQ(pass.server_processed, 2);
  EXPECT_EQ(Len(), 0);
  EXPECT_EQ(DeadLetters(), 2);
  // The 400 body is trimmed of its surrounding spaces and newline in the log line.
  EXPECT_THAT(log_.lines(), ElementsAre("dead-lettered 2 events after server 400 response: bad schema"));
}

TEST_F(UploaderTest, OtherFailureStopsThePassAndKeepsEverything) {
  Enqueue({MakeEvent(1), MakeEvent(2, "backfill")});
  svc_.SetHandler([](const RecordedRequest&) { return Answer{500, "boom"}; });
  PassResult pass = up_.pushOnceDetailed(nullptr);
  // The first request fails, so the backfill batch is never sent and nothing is deleted or
  // dead-lettered.
  EXPECT_EQ(pass.err.message(), "upload 500: boom");
  EXPECT_EQ(svc_.count(), 1u);
  EXPECT_EQ(Len(), 2);
  EXPECT_EQ(DeadLetters(), 0);
}

TEST_F(UploaderTest, RejectedAreDeadLetteredAndUnansweredStay) {
  Enqueue({MakeEvent(1), MakeEvent(2), MakeEvent(3), MakeEvent(4)});
  svc_.SetHandler([](const RecordedRequest&) {
    // The rejected entry without an id matches no event, so only evt_0003 is dead-lettered.
    // evt_0004 gets no answer at all and must stay queued.
    return Answer{200, R"({"accepted":["evt_0001"],"duplicates":["evt_0002"],"rejected":[{"id":"evt_0003"},{"reason":"no id"}]})"};
  });
  PassResult pass = up_.pushOnceDetailed(nullptr);
  ASSERT_TRUE(pass.err.ok()) << pass.err.message();
  // Accepted, duplicate and rejected give three; a duplicate counts like an accepted event.
  EXPECT_EQ(pass.processed, 3);
  EXPECT_EQ(pass.server_processed, 3);
  EXPECT_EQ(DeadLetters(), 1);
  Result<std::vector<event::Event>> left = buf_->PullBatch(10);
  ASSERT_TRUE(left.ok());
  EXPECT_THAT(eventIDs(*left), ElementsAre("evt_0004"));
  EXPECT_THAT(log_.lines(), ElementsAre("dead-lettered 1 server-rejected events"));
}

TEST_F(UploaderTest, EmptyBufferAndClosedBuffer) {
  PassResult idle = up_.pushOnceDetailed(nullptr);
  EXPECT_TRUE(idle.err.ok());
  EXPECT_EQ(idle.processed, 0);
  EXPECT_EQ(svc_.count(), 0u);

  ASSERT_TRUE(buf_->Close().ok());
  PassResult closed = up_.pushOnceDetailed(nullptr);
  EXPECT_FALSE(closed.err.ok());
  EXPECT_EQ(closed.processed, 0);
}

TEST(BackoffTest, DoublesWithinBounds) {
  using std::chrono::seconds;
  std::vector<int64_t> waits;
  Duration d = seconds(1);
  for (int i = 0; i < 10; ++i) {
    d = backoff(d);
    waits.push_back(std::chrono::duration_cast<seconds>(d).count());
  }
  // Each call doubles the wait up to a 300 s ceiling: 256 s would become 512 s and is cut to 300,
  // and a zero wait starts at one second.
  EXPECT_EQ(waits, (std::vector<int64_t>{2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));
  EXPECT_EQ(backoff(seconds(60)), seconds(120));
  EXPECT_EQ(backoff(Duration::zero()), seconds(1));
  EXPECT_EQ(FormatDuration(backoff(seconds(32))), "1m4s");
  EXPECT_EQ(FormatDuration(backoff(seconds(256))), "5m0s");
}

TEST(UploadLogStateTest, ProgressLinesAreRateLimited) {
  LogLines log;
  uploadLogState s;
  Time t0 = Time::FromUnix(1767225600);
  // 999 events at t0 log nothing. One more a second later brings the total to 1000 and logs. After
  // that a line needs 30 s since the previous one.
  s.recordProcessed(log.logger(), 999, 999, t0);
  EXPECT_THAT(log.lines(), IsEmpty());
  s.recordProcessed(log.logger(), 1, 1, t0.Add(std::chrono::seconds(1)));
  EXPECT_THAT(log.lines(), ElementsAre("upload backlog progress: server processed 1000 events total (1000 since last log)"));
  log.clear();
  s.recordProcessed(log.logger(), 5, 5, t0.Add(std::chrono::seconds(30)));
  EXPECT_THAT(log.lines(), IsEmpty());  // 29 s since the last line
  s.recordProcessed(log.logger(), 5, 0, t0.Add(std::chrono::seconds(40)));
  EXPECT_THAT(log.lines(), IsEmpty());  // nothing the service answered for
  // This is 30 s after the line at t0+1. The 5 server-processed events from t0+30 and these 5 make
  // the 10, while the t0+40 call added none.
  s.recordProcessed(log.logger(), 5, 5, t0.Add(std::chrono::seconds(31)));
  EXPECT_THAT(log.lines(), ElementsAre("upload backlog progress: server processed 1010 events total (10 since last log)"));
}

TEST(UploadLogStateTest, ResumeAndDrainLines) {
  struct Step {
    int64_t processed, server;  // -1: an error; 0/0: idle
  };
  struct Case {
    std::vector<Step> steps;
    std::vector<std::string> lines;
  };
  // The resume line comes with the first pass after an error in which the service processed
  // something; {3, 0} does not trigger it. The drain line comes once, on the first idle pass after
  // work. The overall count appears when local and server totals differ, 15 against 10.
  std::vector<Case> cases = {
      {{{-1, -1}, {10, 10}, {0, 0}},
       {"upload resumed after error; server processed 10 events",
        "upload backlog drained; server processed 10 events total"}},
      {{{-1, -1}, {3, 0}, {12, 10}, {0, 0}},
       {"upload resumed after error; server processed 10 events (12 processed total)",
        "upload backlog drained; server processed 10 events total; processed 15 events overall"}},
      {{{250, 250}, {0, 0}, {0, 0}}, {"upload backlog drained; server processed 250 events total"}},
      {{{4, 0}, {0, 0}}, {"upload backlog drained; processed 4 local events total"}},
      // An error flag with nothing processed survives an idle pass.
      {{{-1, -1}, {0, 0}, {2, 2}}, {"upload resumed after error; server processed 2 events"}},
  };
  Time now = Time::FromUnix(1767225600);
  for (size_t i = 0; i < cases.size(); ++i) {
    LogLines log;
    uploadLogState s;
    for (const Step& st : cases[i].steps) {
      if (st.processed < 0) {
        s.recordError();
      } else if (st.processed == 0) {
        s.recordIdle(log.logger());
      } else {
        s.recordProcessed(log.logger(), st.processed, st.server, now);
      }
    }
    EXPECT_EQ(log.lines(), cases[i].lines) << "case " << i;
  }
}

// Polls until `pred` holds or 10 s pass.
template <typename Pred>
bool Eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A last check after the deadline catches a predicate that turned true during the final sleep.
  return pred();
}

TEST_F(UploaderTest, LoopBacksOffWakesOnEnqueueAndReportsRecovery) {
  std::atomic<bool> failing{true};
  svc_.SetHandler([&](const RecordedRequest& r) { return failing ? Answer{503, "down"} : AcceptAll(r); });
  Enqueue({MakeEvent(1), MakeEvent(2)});  // leaves a pending wake-up
  CancelToken cancel;
  // Loop runs on its own thread so the test can feed events and watch the log; it ends only on
  // cancel.
  std::thread t([&] { up_.Loop(cancel); });

  // The first failure logs a 2 s retry, one backoff step from the 1 s first wait.
  ASSERT_TRUE(Eventually([&] { return log_.lines().size() >= 1; }));
  // The backoff wait ends early on each new event.
  Enqueue({MakeEvent(3)});
  ASSERT_TRUE(Eventually([&] { return log_.lines().size() >= 2; }));
  failing = false;
  Enqueue({MakeEvent(4)});
  // After recovery the resume line counts all four events.
  ASSERT_TRUE(Eventually([&] { return Len() == 0; }));
  ASSERT_TRUE(Eventually([&] { return log_.lines().size() >= 3; }));
  // The next wake-up finds nothing: the backlog is reported drained.
  buf_->NotifyCh().Notify();
  ASSERT_TRUE(Eventually([&] { return log_.lines().size() >= 4; }));
  cancel.Cancel();
  t.join();
  EXPECT_THAT(log_.lines(), ElementsAre("upload error: upload 503: down (retrying in 2s)",
                                        "upload error: upload 503: down (retrying in 4s)",
                                        "upload resumed after error; server processed 4 events",
                                        "upload backlog drained; server processed 4 events total"));
}

TEST_F(UploaderTest, LoopStopsOnRevocation) {
  svc_.SetHandler([](const RecordedRequest&) { return Answer{401, ""}; });
  Enqueue({MakeEvent(1)});
  CancelToken cancel;
  // The 401 ends the loop without cancellation, and the event is kept, not dead-lettered.
  up_.Loop(cancel);  // returns by itself
  EXPECT_THAT(log_.lines(), ElementsAre("token revoked \u2014 stopping uploader"));
  EXPECT_EQ(Len(), 1);
}

TEST_F(UploaderTest, LoopEndsPromptlyOnCancel) {
  CancelToken cancel;
  std::thread t([&] { up_.Loop(cancel); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel.Cancel();
  t.join();  // not after the 1 s first wait
  EXPECT_THAT(log_.lines(), IsEmpty());
}

}  // namespace
}  // namespace varnel::upload
