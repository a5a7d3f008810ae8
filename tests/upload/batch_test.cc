/*
 * Tests the batch upload path. The first group covers normalizing an upload reason and reading it
 * from a payload marker, splitting events into runs by reason, and sorting events into uploadable,
 * dropped and invalid. It also covers decoding the service's batch answer and trimming log text.
 * The PushEventsWithReason tests go through a loopback service that records each request: they
 * check the gzip request's shape and key order, how statuses map to errors, the cap on an answer
 * body, and transport failures.
 */
#include "upload/batch.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "event/policy.h"
#include "upload/errors.h"
#include "upload/fake_service.h"

namespace varnel::upload {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::AcceptAll;
using testing::Answer;
using testing::FakeService;
using testing::RecordedRequest;

// Every event gets the same fixed timestamp, so request bodies do not depend on the clock.
event::Event MakeEvent(std::string id, Json payload = Json::object(), std::string type = "token_usage") {
  event::Event e;
  e.ID = std::move(id);
  e.Type = std::move(type);
  e.OccurredAt = Time::FromUnix(1767225600);
  e.Payload = std::move(payload);
  return e;
}

// The marker sits next to an ordinary "total" member, so tests can check that stripping removes
// only the marker.
event::Event Marked(std::string id, std::string reason) {
  return MakeEvent(std::move(id), Json{{"total", 1}, {std::string(kUploadReasonMarker), reason}});
}

// A routine bookkeeping tool call that the upload policy drops.
event::Event Routine(std::string id) {
  return MakeEvent(std::move(id), Json{{"command_name", "update_plan"}}, "tool_ran");
}

TEST(UploadReasonTest, NormalizesAndReadsMarker) {
  struct Case {
    std::string in;
    std::string normalized;
  };
  // Reasons are trimmed and lowercased. An empty or unknown value becomes "realtime".
  for (const Case& c : std::vector<Case>{{"repair", "repair"},
                                         {"  Backfill\n", "backfill"},
                                         {"REPAIR", "repair"},
                                         {"", "realtime"},
                                         {"later", "realtime"}}) {
    EXPECT_EQ(normalizeUploadReason(c.in), c.normalized) << c.in;
  }
  // A marker's value goes through the same normalization, so " BACKFILL " reads as "backfill".
  EXPECT_EQ(uploadReasonForEvent(Marked("a", " BACKFILL ")), "backfill");
  // Only a caller of the push can choose repair; a marker cannot.
  EXPECT_EQ(uploadReasonForEvent(Marked("a", "repair")), "realtime");
  // A marker that is not a string, or a null payload, also falls back to "realtime".
  EXPECT_EQ(uploadReasonForEvent(MakeEvent("a", Json{{std::string(kUploadReasonMarker), 7}})), "realtime");
  EXPECT_EQ(uploadReasonForEvent(MakeEvent("a", Json())), "realtime");
}

TEST(UploadReasonTest, StripLeavesOriginalAlone) {
  event::Event e = Marked("a", "backfill");
  // Stripping returns a changed copy; the original event keeps its marker.
  event::Event stripped = stripUploadReasonMarker(e);
  EXPECT_EQ(stripped.Payload, (Json{{"total", 1}}));
  EXPECT_TRUE(e.Payload.contains(kUploadReasonMarker));
  event::Event plain = MakeEvent("b", Json{{"x", 1}});
  EXPECT_EQ(stripUploadReasonMarker(plain).Payload, plain.Payload);
}

TEST(SplitUploadBatchesTest, RunsOfEqualReasonInOrder) {
  // "1" and "2" are both realtime, so they share a batch; "3" starts a backfill batch. The
  // "repair" marker on "4" reads as realtime, which opens a third batch: runs split on every
  // change of reason and are never merged by reason.
  std::vector<uploadBatch> batches = splitUploadBatches(
      {Marked("1", "realtime"), MakeEvent("2"), Marked("3", "backfill"), Marked("4", "repair")});
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].Reason, "realtime");
  EXPECT_EQ(eventIDs(batches[0].Events), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(batches[1].Reason, "backfill");
  EXPECT_EQ(eventIDs(batches[1].Events), (std::vector<std::string>{"3"}));
  EXPECT_EQ(batches[2].Reason, "realtime");
  for (const uploadBatch& b : batches) {
    for (const event::Event& e : b.Events) EXPECT_FALSE(e.Payload.contains(kUploadReasonMarker));
  }
}

TEST(SanitizeBatchTest, SortsIntoUploadableInvalidAndDropped) {
  // 70000 characters exceed event::kStringLimit. Such a string is cut down, not treated as
  // invalid.
  event::Event big = MakeEvent("big", Json{{"text", std::string(70000, 'x')}});
  event::Event untyped = MakeEvent("bad", Json::object(), "");
  SanitizedBatch b = sanitizeBatch({MakeEvent("ok"), Routine("routine"), untyped, big});
  // Uploadable events keep their input order. The policy drops the routine event, and the empty
  // type makes "bad" invalid.
  EXPECT_EQ(eventIDs(b.uploadable), (std::vector<std::string>{"ok", "big"}));
  EXPECT_THAT(b.dropped_ids, ElementsAre("routine"));
  EXPECT_THAT(b.invalid_ids, ElementsAre("bad"));
  EXPECT_EQ(b.uploadable[1].Payload["text"].get<std::string>().size(), event::kStringLimit);
}

TEST(DecodeBatchResponseTest, RejectedAsStringsOrObjects) {
  // Rejected entries may be bare strings or objects. In an object, "event_id" wins over "id", so
  // the third entry yields "c". The entry with neither is skipped, and the unknown top-level
  // member is ignored.
  Result<BatchResponse> r = DecodeBatchResponse(
      R"({"accepted":["x"],"rejected":["a",{"id":"b","reason":"r"},{"event_id":"c","id":"d"},{"error":"e"}],"other":1})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_THAT(r->accepted, ElementsAre("x"));
  EXPECT_THAT(r->duplicates, IsEmpty());
  EXPECT_THAT(rejectedEventIDs(r->rejected), ElementsAre("a", "b", "c"));
  EXPECT_EQ(r->rejected[1].Reason, "r");

  // Each of these fails: non-JSON, a non-object top level, a non-string list item or id, and a
  // list field of the wrong type.
  for (const char* bad : {"", "not json", "[]", R"({"accepted":[1]})", R"({"rejected":[5]})",
                          R"({"rejected":[{"id":3}]})", R"({"duplicates":"x"})"}) {
    EXPECT_FALSE(DecodeBatchResponse(bad).ok()) << bad;
  }
  // An empty object decodes, with all lists empty.
  EXPECT_TRUE(DecodeBatchResponse("{}").ok());
}

TEST(TruncateLogTest, TrimsAndCuts) {
  EXPECT_EQ(truncateLog("  short \n"), "short");
  std::string long_body(600, 'b');
  // Trimming comes first, then the remaining 600 characters are cut to 512 with "..." appended. A
  // body of exactly 512 is kept without the suffix.
  EXPECT_EQ(truncateLog(" " + long_body), std::string(512, 'b') + "...");
  EXPECT_EQ(truncateLog(std::string(512, 'c')), std::string(512, 'c'));
}

TEST(PushEventsTest, SendsGzipBatchAndReadsAnswer) {
  FakeService svc([](const RecordedRequest&) {
    return Answer{200, R"({"accepted":["e1"],"duplicates":["e2"],"rejected":[{"event_id":"e3","reason":"bad"}]})"};
  });
  // r1 is a routine event, so the policy drops it before sending.
  std::vector<event::Event> events = {Marked("e1", "backfill"), MakeEvent("e2"), Routine("r1"), MakeEvent("e3")};
  // The caller's reason " Repair " becomes "repair" and applies to the whole request, even though
  // e1's marker says backfill.
  Result<BatchResponse> r = PushEventsWithReason(nullptr, svc.url(), "tok", "dev_1", " Repair ", events);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The dropped event counts as accepted so the caller forgets it.
  EXPECT_THAT(r->accepted, ElementsAre("e1", "r1"));
  EXPECT_THAT(r->duplicates, ElementsAre("e2"));
  EXPECT_THAT(rejectedEventIDs(r->rejected), ElementsAre("e3"));

  ASSERT_EQ(svc.count(), 1u);
  RecordedRequest req = svc.requests()[0];
  EXPECT_EQ(req.path, "/api/v1/plugin/events/batch");
  EXPECT_EQ(req.authorization, "Bearer tok");
  EXPECT_EQ(req.content_type, "application/json");
  EXPECT_EQ(req.content_encoding, "gzip");
  // Keys in the documented order.
  EXPECT_THAT(req.body, ::testing::StartsWith(R"({"device_id":"dev_1","batch_id":"bat_)"));
  EXPECT_THAT(req.body, HasSubstr(R"("upload_reason":"repair","events":[)"));
  // Only e1, e2 and e3 are sent, since r1 was dropped.
  ASSERT_EQ(req.json["events"].size(), 3u);
  EXPECT_EQ(req.json["events"][0]["event_id"], "e1");
  // The reason marker is removed from each payload sent.
  EXPECT_EQ(req.json["events"][0]["payload"], (Json{{"total", 1}}));
  // A batch id is the 4-character "bat_" prefix plus a 26-character suffix.
  EXPECT_EQ(req.json["batch_id"].get<std::string>().size(), 4u + 26u);
}

TEST(PushEventsTest, NothingSentWithoutUploadableEvents) {
  FakeService svc;
  // With no events, no request is made and the answer is empty.
  Result<BatchResponse> none = PushEventsWithReason(nullptr, svc.url(), "t", "d", "", {});
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(none->accepted, IsEmpty());

  // When every event is dropped, nothing is sent, but their ids come back as accepted.
  Result<BatchResponse> dropped = PushEventsWithReason(nullptr, svc.url(), "t", "d", "", {Routine("r1"), Routine("r2")});
  ASSERT_TRUE(dropped.ok());
  EXPECT_THAT(dropped->accepted, ElementsAre("r1", "r2"));

  // An empty type and an empty id each make an event invalid. Two invalid events fail the whole
  // push, so the valid "ok" is not sent either.
  Result<BatchResponse> invalid = PushEventsWithReason(
      nullptr, svc.url(), "t", "d", "", {MakeEvent("ok"), MakeEvent("x", Json::object(), ""), MakeEvent("", Json::object())});
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message(), "client rejected 2 invalid events before upload");
  // All three calls above finished without contacting the service.
  EXPECT_EQ(svc.count(), 0u);
}

TEST(PushEventsTest, StatusesMapToErrors) {
  struct Case {
    int status;
    std::string body;
    bool revoked;
    std::string message;  // empty: no HTTPStatusError expected
  };
  // 401 and 410 map to ErrRevoked. Any other non-success status gives an HTTPStatusError with
  // message "upload <status>: <body>".
  std::vector<Case> cases = {
      {401, "nope", true, ""},
      {410, "", true, ""},
      {400, "schema", false, "upload 400: schema"},
      {500, "boom", false, "upload 500: boom"},
      {429, "", false, "upload 429: "},
  };
  FakeService svc;
  for (const Case& c : cases) {
    // The same server is reused, and the handler is swapped under its mutex before each request.
    svc.SetHandler([&](const RecordedRequest&) { return Answer{c.status, c.body}; });
    Result<BatchResponse> r = PushEventsWithReason(nullptr, svc.url(), "t", "d", "", {MakeEvent("e")});
    ASSERT_FALSE(r.ok()) << c.status;
    EXPECT_EQ(r.error().Is(ErrRevoked), c.revoked) << c.status;
    if (c.revoked) {
      EXPECT_EQ(Error::Wrap(r.error(), "push").message(), "push: device token revoked or device not found");
      continue;
    }
    EXPECT_EQ(r.error().message(), c.message);
    // As<HTTPStatusError> still finds the detail through a Wrap layer, keeping status and body.
    const HTTPStatusError* detail = Error::Wrap(r.error(), "ctx").As<HTTPStatusError>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->StatusCode, c.status);
    EXPECT_EQ(detail->Body, c.body);
  }
}

TEST(PushEventsTest, AnswerBodyReadOnlyUpToLimit) {
  FakeService svc([](const RecordedRequest&) { return Answer{503, std::string(100000, 'z')}; });
  Result<BatchResponse> r = PushEventsWithReason(nullptr, svc.url(), "t", "d", "", {MakeEvent("e")});
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().As<HTTPStatusError>(), nullptr);
  // Only the first kMaxBatchResponseBytes of the answer body are read and kept.
  EXPECT_EQ(r.error().As<HTTPStatusError>()->Body.size(), kMaxBatchResponseBytes);
}

TEST(PushEventsTest, MalformedSuccessAndTransportErrorsFail) {
  // A 200 status whose body is not JSON still fails, because decoding the answer fails.
  FakeService svc([](const RecordedRequest&) { return Answer{200, "<html>"}; });
  EXPECT_FALSE(PushEventsWithReason(nullptr, svc.url(), "t", "d", "", {MakeEvent("e")}).ok());
  // Nothing listens on port 1 of loopback.
  Result<BatchResponse> r = PushEventsWithReason(nullptr, "http://127.0.0.1:1", "t", "d", "", {MakeEvent("e")});
  ASSERT_FALSE(r.ok());
  // A connection failure has no HTTP status, so there is no HTTPStatusError to find.
  EXPECT_EQ(r.error().As<HTTPStatusError>(), nullptr);
}

}  // namespace
}  // namespace varnel::upload
