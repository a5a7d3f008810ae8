/*
 * Checks the event model: deterministic ids built from a kind, an occurrence time and an identity
 * string, monotonic batch ids, validation, and the JSON encoding and decoding of events.
 * Deterministic ids must depend on the instant and not on its written offset, keep a millisecond
 * time prefix that sorts with time, and fall back to a zero prefix outside the ULID time range.
 * The encoding tests pin key order, optional keys and time formatting, and decoding must give back
 * the same event, offset included.
 */
#include "event/event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "base/ulid.h"
#include "testing/temp_dir.h"

namespace varnel::event {
namespace {

// The 120 ms fraction gives the millisecond time prefix a non-zero sub-second part.
const Time kAt = Time::FromCivil(2025, 3, 4, 5, 6, 7, 120'000'000);

TEST(DeterministicIdTest, KnownTextIsStableAcrossRunsAndZones) {
  // Pinned so that a change to the hash input or the ULID layout, which
  // would make a restarted collector re-send everything, cannot go unseen.
  const std::string identity = JoinIdentity({"rollout", "user_message", "sess-1", "42", "abcdef0123456789"});
  const std::string id = NewDeterministicID(kPromptSubmitted, kAt, identity);
  EXPECT_EQ(id, "evt_01JNFRR1MG7CD1N3174V4MK0MP");
  // Thirty characters: "evt_" followed by a 26-character ULID.
  EXPECT_EQ(id.size(), 30u);

  // The same instant written in other offsets, and with other local zones.
  for (const char* tz : {"UTC", "America/Los_Angeles", "Asia/Kolkata", "Pacific/Chatham"}) {
    // ScopedEnv sets TZ for one iteration only, and tzset makes the C library re-read it; the
    // tzset after the loop re-reads the zone restored when the last ScopedEnv ended.
    testing::ScopedEnv env("TZ", tz);
    tzset();
    // Local time and the fixed offsets of -7:00 and +5:45 all name the instant kAt, so the id must
    // stay the same.
    EXPECT_EQ(NewDeterministicID(kPromptSubmitted, kAt.Local(), identity), id) << tz;
    EXPECT_EQ(NewDeterministicID(kPromptSubmitted, kAt.WithOffset(-7 * 3600), identity), id) << tz;
    EXPECT_EQ(NewDeterministicID(kPromptSubmitted, kAt.WithOffset(5 * 3600 + 45 * 60), identity), id) << tz;
  }
  tzset();
}

TEST(DeterministicIdTest, EveryInputChangesTheEntropyButNotTheMillisecond) {
  const std::string base = NewDeterministicID("tool_ran", kAt, "a");
  struct Case {
    const char* name;
    std::string id;
  };
  // One nanosecond later stays in the same millisecond, so the prefix matches while the id still
  // differs: the entropy takes the full-precision time as well as the kind and identity, and even
  // an empty identity differs from "a".
  const Case cases[] = {
      {"one nanosecond later", NewDeterministicID("tool_ran", kAt.Add(Duration(1)), "a")},
      {"identity byte", NewDeterministicID("tool_ran", kAt, "b")},
      {"kind", NewDeterministicID("tool_rax", kAt, "a")},
      // The zero byte separators keep kind and time apart from identity.
      {"shifted separator", NewDeterministicID("tool_ra", kAt, std::string("n\0", 2) + "a")},
      {"empty identity", NewDeterministicID("tool_ran", kAt, "")},
  };
  for (const Case& c : cases) {
    EXPECT_NE(c.id, base) << c.name;
    EXPECT_EQ(c.id.substr(0, 14), base.substr(0, 14)) << c.name;  // "evt_" + 10 time characters
    EXPECT_EQ(c.id.size(), 30u) << c.name;
  }
}

TEST(DeterministicIdTest, SortsByTimeAtMillisecondResolution) {
  std::vector<std::pair<Time, std::string>> events;
  // Starting 2 ms before the year ends, with 7 ms steps, the second id falls 5 ms into the new
  // year and no two ids share a millisecond.
  Time t = Time::FromCivil(2024, 12, 31, 23, 59, 59, 998'000'000);
  for (int i = 0; i < 50; ++i) {
    Time at = t.Add(std::chrono::milliseconds(i * 7));
    // Identities chosen so that entropy order differs from time order.
    events.emplace_back(at, NewDeterministicID("tool_ran", at, std::to_string(50 - i)));
  }
  // Comparing whole ids shows the time prefix outranks the entropy, since the identities count
  // down from "50".
  for (size_t i = 1; i < events.size(); ++i) EXPECT_LT(events[i - 1].second, events[i].second) << i;
}

TEST(DeterministicIdTest, TimesOutsideTheUlidRangeUseTimeZero) {
  // Each of these lies before the Unix epoch or after the largest millisecond count that a 48-bit
  // ULID time holds.
  const Time outside[] = {
      Time(),                                             // the zero time
      Time::FromCivil(1969, 12, 31, 23, 59, 59, 999'000'000),
      Time::FromUnixMillis(static_cast<int64_t>(kUlidMaxTime) + 1),
      Time::FromCivil(20000, 1, 1, 0, 0, 0),
  };
  for (const Time& at : outside) {
    std::string id = NewDeterministicID("git_commit", at, "x");
    EXPECT_EQ(id.substr(0, 14), "evt_0000000000") << FormatRFC3339Nano(at);
  }
  // The bounds themselves are representable.
  EXPECT_EQ(NewDeterministicID("git_commit", Time::FromUnix(0), "x").substr(0, 14), "evt_0000000000");
  // Ten base-32 characters carry 50 bits, so the 48-bit maximum begins with 7.
  EXPECT_EQ(NewDeterministicID("git_commit", Time::FromUnixMillis(static_cast<int64_t>(kUlidMaxTime)), "x")
                .substr(0, 14),
            "evt_7ZZZZZZZZZ");
  // Time 0 keeps the identity-dependent entropy.
  EXPECT_NE(NewDeterministicID("git_commit", Time(), "x"), NewDeterministicID("git_commit", Time(), "y"));
}

// Each thread's ids must rise strictly, and the set must end up with all 2000, so no two threads
// ever received the same id.
TEST(BatchIdTest, StrictlyIncreasingAcrossThreads) {
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) got[t].push_back(NewBatchID());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& ids : got) {
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_EQ(ids[i].size(), 30u);
      ASSERT_EQ(ids[i].substr(0, 4), "bat_");
      if (i > 0) {
        ASSERT_GT(ids[i], ids[i - 1]);
      }
      all.insert(ids[i]);
    }
  }
  EXPECT_EQ(all.size(), size_t{kThreads * kPerThread});
}

TEST(EventTest, Validate) {
  // A zero time, an empty session and a null payload all pass; only an empty id or type fails.
  Event ok{"evt_1", kToolRan, Time(), "", Json()};
  EXPECT_TRUE(ok.Validate().ok());
  for (Event bad : {Event{"", kToolRan, kAt, "s", Json::object()}, Event{"evt_1", "", kAt, "s", Json::object()}}) {
    EXPECT_EQ(bad.Validate().message(), "event missing id or type");
  }
}

TEST(EventTest, JsonFormKeyOrderAndOptionalKeys) {
  struct Case {
    const char* name;
    Event e;
    std::string want;
  };
  // Keys come in a fixed order, with session_id only when non-empty and payload even when null;
  // payload members are sorted, a zero time prints as year 1, a 3 ns tail prints all nine digits,
  // and kAt at -03:30 prints as 01:36:07.12 with trailing zeros dropped.
  const Case cases[] = {
      {"no session, no payload", Event{"evt_1", kTurnCompleted, Time(), "", Json()},
       R"({"event_id":"evt_1","event_type":"turn_completed","occurred_at":"0001-01-01T00:00:00Z","payload":null})"},
      {"session and nested payload",
       Event{"evt_2", kToolRan, kAt.Add(Duration(3)), "s-1", Json{{"z", 1}, {"a", Json{{"y", true}, {"b", nullptr}}}}},
       R"({"event_id":"evt_2","event_type":"tool_ran","occurred_at":"2025-03-04T05:06:07.120000003Z",)"
       R"("session_id":"s-1","payload":{"a":{"b":null,"y":true},"z":1}})"},
      {"offset kept", Event{"evt_3", kGitCommit, kAt.WithOffset(-(3 * 3600 + 30 * 60)), "", Json::object()},
       R"({"event_id":"evt_3","event_type":"git_commit","occurred_at":"2025-03-04T01:36:07.12-03:30","payload":{}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeEvent(c.e), c.want) << c.name;
    // The encoder and the Json form must give the same bytes.
    EXPECT_EQ(DumpJson(EventToJson(c.e)), c.want) << c.name;
  }
}

TEST(EventTest, DecodeRoundTripKeepsTimeOffsetAndNumbers) {
  // 2^40 needs more than 32 bits, and the +2:00 offset with its 5 ns tail must survive decoding.
  Event e{"evt_9", kTokenUsage, kAt.WithOffset(2 * 3600).Add(Duration(5)), "sess",
          Json{{"total_tokens", int64_t{1} << 40}, {"ratio", 0.5}, {"list", Json::array({1, "two"})}}};
  Result<Event> got = DecodeEvent(EncodeEvent(e));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->ID, e.ID);
  EXPECT_EQ(got->Type, e.Type);
  EXPECT_EQ(got->SessionID, e.SessionID);
  EXPECT_EQ(got->OccurredAt, e.OccurredAt);
  EXPECT_EQ(got->OccurredAt.utc_offset_seconds(), 2 * 3600);
  EXPECT_EQ(JsonInt64Member(got->Payload, "total_tokens"), int64_t{1} << 40);
  EXPECT_EQ(got->Payload, e.Payload);
  EXPECT_EQ(EncodeEvent(*got), EncodeEvent(e));

  // Whole doubles, as other writers may produce, still read as integers.
  Result<Event> doubles = DecodeEvent(R"({"event_id":"e","event_type":"tool_ran","occurred_at":"2025-01-01T00:00:00Z",)"
                                      R"("payload":{"exit_code":2.0}})");
  ASSERT_TRUE(doubles.ok());
  // A whole double such as 2.0 reads back as 2, and an absent session_id decodes as empty.
  EXPECT_EQ(JsonInt64Member(doubles->Payload, "exit_code"), 2);
  EXPECT_TRUE(doubles->SessionID.empty());
}

TEST(EventTest, DecodeRejectsMalformedInput) {
  // Empty text, a top-level array, an unparsable time, a numeric id and an array payload must each
  // be refused.
  const char* bad[] = {
      "",
      "[1,2]",
      R"({"event_id":"e","event_type":"t","occurred_at":"yesterday","payload":null})",
      R"({"event_id":7,"event_type":"t","occurred_at":"2025-01-01T00:00:00Z","payload":null})",
      R"({"event_id":"e","event_type":"t","occurred_at":"2025-01-01T00:00:00Z","payload":[1]})",
  };
  for (const char* text : bad) EXPECT_FALSE(DecodeEvent(text).ok()) << text;
}

}  // namespace
}  // namespace varnel::event
