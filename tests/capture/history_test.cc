/*
 * Tests for reading the prompt history file into prompt_submitted events with ParseHistoryAt. Each
 * line's start offset, counted from the base offset the caller passes, goes into the event
 * identity together with session, timestamp and text. Reading from a later offset must therefore
 * reproduce the same IDs. The tests cover fixture lines, skipped bad lines, a last line without a
 * line feed, and a read error partway through.
 */
#include "capture/history.h"

#include <string>

#include <gtest/gtest.h>

#include "capture/test_util.h"

namespace varnel::capture {
namespace {

using testutil::ChunkedSource;
using testutil::Encoded;

// Rebuilds the ID the parser should produce: a deterministic ID from the prompt event type, the
// timestamp taken as Unix seconds, and the joined identity parts.
std::string IdentityID(std::string_view session, int64_t ts, int64_t offset, std::string_view text) {
  std::string identity =
      event::JoinIdentity({"history", session, std::to_string(ts), std::to_string(offset), text});
  return event::NewDeterministicID(event::kPromptSubmitted, Time::FromUnix(ts), identity);
}

TEST(HistoryTest, FixtureLinesBecomeEventsNumberedByOffset) {
  std::string data = testutil::Fixture("history.jsonl");
  // Byte offsets at which each fixture line begins, used to predict IDs.
  auto starts = testutil::LineStarts(data);
  StringSource src(data);
  auto out = ParseHistoryAt(&src, 0);
  ASSERT_TRUE(out.error.ok());
  ASSERT_EQ(out.value.size(), 3u);
  EXPECT_EQ(out.end_offset, static_cast<int64_t>(data.size()));

  const auto& e = out.value[0];
  EXPECT_EQ(e.Type, "prompt_submitted");
  EXPECT_EQ(e.SessionID, "019b1a2e-0000-7000-8000-000000000001");
  EXPECT_EQ(FormatRFC3339Nano(e.OccurredAt), "2026-12-10T10:00:00Z");
  EXPECT_EQ(e.Payload, (Json{{"text", "add a health endpoint"}}));
  EXPECT_EQ(e.ID, IdentityID(e.SessionID, 1796896800, starts[0], "add a health endpoint"));
  // The same prompt twice in the same second: told apart by the offset.
  EXPECT_EQ(out.value[1].ID, IdentityID(e.SessionID, 1796896800, starts[1], "add a health endpoint"));
  EXPECT_NE(out.value[0].ID, out.value[1].ID);
  // Text is kept exactly as typed.
  EXPECT_EQ(out.value[2].Payload["text"], "  why is CI red?  ");
  EXPECT_EQ(out.value[2].ID, IdentityID(out.value[2].SessionID, 1796896900, starts[2], "  why is CI red?  "));

  // Reading again from the offset of the second line gives the later events unchanged.
  StringSource again(std::string_view(data).substr(starts[1]));
  // Passing starts[1] as the base keeps offsets, and so IDs, equal to those of the full read.
  auto later = ParseHistoryAt(&again, starts[1]);
  std::vector<event::Event> tail(out.value.begin() + 1, out.value.end());
  EXPECT_EQ(Encoded(later.value), Encoded(tail));
}

TEST(HistoryTest, BadLinesAreSkippedAndCRLFCountsInOffsets) {
  // Only the first and last lines make events. Blank, non-JSON, missing or empty text, fractional
  // or string ts, non-object JSON, invalid UTF-8, binary bytes and a ts at the largest int64 value
  // are all skipped. Whitespace-only text and a missing session are kept.
  std::string lines[] = {
      "{\"session_id\":\"s\",\"ts\":100,\"text\":\"one\"}\r\n",
      "\n",
      "not json\n",
      "{\"session_id\":\"s\",\"ts\":100}\n",
      "{\"session_id\":\"s\",\"ts\":100,\"text\":\"\"}\n",
      "{\"session_id\":\"s\",\"ts\":100.5,\"text\":\"fraction\"}\n",
      "{\"session_id\":\"s\",\"ts\":\"100\",\"text\":\"string ts\"}\n",
      "[1,2]\n",
      "{\"session_id\":\"s\",\"ts\":100,\"text\":\"bad \xff utf8\"}\n",
      std::string("\x00\x01\x02garbage\n", 11),
      "{\"session_id\":\"s\",\"ts\":9223372036854775807,\"text\":\"far future\"}\n",
      "{\"ts\":200,\"text\":\"  \"}\n",
  };
  std::string data;
  for (const auto& l : lines) data += l;
  // Five-byte reads force lines to be joined across reads.
  ChunkedSource src(data, 5);
  auto out = ParseHistoryAt(&src, 1000);
  ASSERT_TRUE(out.error.ok());
  ASSERT_EQ(out.value.size(), 2u);
  // The first line starts at base 1000, and its \r\n ending counts toward every later offset.
  EXPECT_EQ(out.value[0].ID, IdentityID("s", 100, 1000, "one"));
  int64_t last_start = 1000 + static_cast<int64_t>(data.size() - lines[11].size());
  EXPECT_EQ(out.value[1].ID, IdentityID("", 200, last_start, "  "));
  EXPECT_EQ(out.value[1].SessionID, "");
  // An empty session ID is left out of the encoded event.
  EXPECT_EQ(event::EncodeEvent(out.value[1]).find("session_id"), std::string::npos);
  EXPECT_EQ(out.end_offset, 1000 + static_cast<int64_t>(data.size()));
}

// A last line without a line feed is used when it is complete JSON; a piece
// still being written is neither used nor counted as consumed.
TEST(HistoryTest, FinalLineWithoutLineFeed) {
  std::string first = "{\"session_id\":\"s\",\"ts\":1,\"text\":\"a\"}\n";
  struct Case {
    std::string tail;
    size_t events;
    bool consumed;
  } cases[] = {
      {"{\"session_id\":\"s\",\"ts\":2,\"text\":\"b\"}", 2, true},
      {"{\"session_id\":\"s\",\"ts\":2,\"te", 1, false},
      {"{\"session_id\":\"s\",\"ts\":2,\"text\":\"b\"}\r", 2, true},
      {"", 1, true},
  };
  // A complete final object, with or without a stray carriage return, is used and consumed. A
  // cut-off one leaves end_offset at the end of the first line, so the next read starts over at
  // it.
  for (const auto& c : cases) {
    std::string data = first + c.tail;
    StringSource src(data);
    auto out = ParseHistoryAt(&src, 0);
    EXPECT_EQ(out.value.size(), c.events) << c.tail;
    EXPECT_EQ(out.end_offset, static_cast<int64_t>(c.consumed ? data.size() : first.size())) << c.tail;
  }
}

TEST(HistoryTest, ReadErrorReturnsEventsSoFar) {
  std::string data =
      "{\"session_id\":\"s\",\"ts\":1,\"text\":\"a\"}\n{\"session_id\":\"s\",\"ts\":2,\"text\":\"b\"}";
  // Seven-byte chunks followed by an error: the first line is complete before the error, the
  // second is not.
  ChunkedSource src(data, 7, Error::New("read history: device error"));
  auto out = ParseHistoryAt(&src, 0);
  EXPECT_EQ(out.error.message(), "read history: device error");
  ASSERT_EQ(out.value.size(), 1u);
  // end_offset stops after the last complete line, so a retry rereads the unfinished one.
  EXPECT_EQ(out.end_offset, static_cast<int64_t>(data.find('\n') + 1));
}

}  // namespace
}  // namespace varnel::capture
