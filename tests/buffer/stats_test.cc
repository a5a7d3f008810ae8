/*
 * Checks the buffer's statistics in two ways: Buffer::Stats on an open buffer, and ReadStats,
 * which reads a buffer file from outside. The tests compare the two field by field. They run
 * ReadStats on hand-made files with missing or odd tables, and confirm that it leaves the file's
 * bytes unchanged and creates no file or directory. A fixed clock makes the recorded eviction and
 * dead-letter times exact.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "buffer/buffer.h"
#include "buffer/buffer_test_util.h"
#include "testing/temp_dir.h"

namespace varnel::buffer {
namespace {

using ::testing::HasSubstr;
using testing::FakeKeystore;
using testing::MakeEvent;
using testing::RawDb;

// A fixed clock reading in Unix milliseconds.
constexpr int64_t kNow = 1760000000123;

Options FixedClock() {
  Options o;
  o.clock = [] { return Time::FromUnixMillis(kNow); };
  return o;
}

// Compares each field on its own, so a failure names the field that differs.
void ExpectSameStats(const Stats& a, const Stats& b) {
  EXPECT_EQ(a.Rows, b.Rows);
  EXPECT_EQ(a.Bytes, b.Bytes);
  EXPECT_EQ(a.OldestCreatedAt, b.OldestCreatedAt);
  EXPECT_EQ(a.DeadLetters, b.DeadLetters);
  EXPECT_EQ(a.LastDeadLetterAt, b.LastDeadLetterAt);
  EXPECT_EQ(a.EvictedEvents, b.EvictedEvents);
  EXPECT_EQ(a.LastEvictedAt, b.LastEvictedAt);
}

TEST(BufferStatsTest, FreshBufferIsAllZero) {
  varnel::testing::TempDir dir;
  FakeKeystore keys;
  auto b = Buffer::Open(dir.path() / "buffer.db", keys, FixedClock());
  ASSERT_TRUE(b.ok());
  auto own = (*b)->Stats();
  ASSERT_TRUE(own.ok());
  // A fresh buffer reports all zeros, and its oldest time is the zero Time, not the epoch.
  ExpectSameStats(*own, Stats{});
  EXPECT_TRUE(own->OldestCreatedAt.IsZero());
  auto other = ReadStats(dir.path() / "buffer.db");
  ASSERT_TRUE(other.ok()) << other.error().message();
  ExpectSameStats(*other, Stats{});
}

// The open buffer and a separate read-only reader (as status and doctor are)
// see the same figures while the buffer is open.
TEST(BufferStatsTest, OpenBufferAndReaderAgree) {
  varnel::testing::TempDir dir;
  const auto path = dir.path() / "buffer.db";
  FakeKeystore keys;
  Options o = FixedClock();
  // 102 rows fill the buffer, so the next insert evicts.
  o.max_rows = 102;
  auto b = Buffer::Open(path, keys, o);
  ASSERT_TRUE(b.ok());
  Buffer& buf = **b;
  std::vector<event::Event> old;
  for (int i = 0; i < 102; ++i) old.push_back(MakeEvent("evt_old_" + std::to_string(i), 5000 + i));
  ASSERT_TRUE(buf.EnqueueBatch(old).ok());
  // Evicts the 100 oldest, leaving evt_old_100 and evt_old_101.
  ASSERT_TRUE(buf.Enqueue(MakeEvent("evt_epoch", 0)).ok());
  // Moving evt_old_101 aside leaves evt_old_100 and evt_epoch, two rows in all.
  ASSERT_TRUE(buf.DeadLetter({"evt_old_101"}, "server_rejected_event").ok());

  auto own = buf.Stats();
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->Rows, 2);
  RawDb raw(path);
  // Bytes counts each row's payload plus its 12-byte nonce.
  EXPECT_EQ(own->Bytes, raw.Int("SELECT SUM(length(payload)) FROM events") + 2 * 12);
  // created_at 0 is the Unix epoch, a real time, not "none".
  EXPECT_EQ(own->OldestCreatedAt, Time::FromUnixMillis(0));
  EXPECT_FALSE(own->OldestCreatedAt.IsZero());
  EXPECT_EQ(own->DeadLetters, 1);
  EXPECT_EQ(own->LastDeadLetterAt, Time::FromUnixMillis(kNow));
  EXPECT_EQ(own->EvictedEvents, 100);
  EXPECT_EQ(own->LastEvictedAt, Time::FromUnixMillis(kNow));
  // The recorded eviction time comes back in UTC.
  EXPECT_EQ(own->LastEvictedAt.utc_offset_seconds(), 0);

  auto other = ReadStats(path);
  ASSERT_TRUE(other.ok()) << other.error().message();
  // ReadStats on its own connection sees the same values while the buffer still has the file open.
  ExpectSameStats(*other, *own);
}

// Files written by hand, as older or damaged buffer files may look.
TEST(BufferStatsTest, ReadStatsOfPartialFiles) {
  // One row with a 100-byte payload, a 12-byte nonce and a created_at of 0.
  const std::string events_table =
      "CREATE TABLE events (event_id TEXT PRIMARY KEY, nonce BLOB NOT NULL, payload BLOB NOT NULL, "
      "created_at INTEGER NOT NULL);"
      "INSERT INTO events VALUES ('evt_a', zeroblob(12), zeroblob(100), 0);";
  struct Case {
    const char* name;
    std::string sql;
    std::string error;  // substring of the expected error; "" for success
    int64_t evicted;
    Time last_evicted;
  };
  // Missing dead-letter and counter tables read as zeros. A last_evicted_at entry without a total
  // still sets the time. A counters table without a value column, or a file without an events
  // table, fails with SQLite's own error.
  const Case cases[] = {
      {"no dead letter or counters table", events_table, "", 0, Time()},
      {"last_evicted_at without a total", events_table +
           "CREATE TABLE buffer_counters (key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
           "INSERT INTO buffer_counters VALUES ('last_evicted_at', 1700000000000);",
       "", 0, Time::FromUnixMillis(1700000000000)},
      {"counters table of another shape", events_table + "CREATE TABLE buffer_counters (key TEXT);",
       "no such column: value", 0, Time()},
      {"no events table", "CREATE TABLE other (x);", "no such table: events", 0, Time()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    varnel::testing::TempDir dir;
    const auto path = dir.path() / "buffer.db";
    {
      RawDb raw(path);
      raw.Exec(c.sql);
    }
    const std::string before = varnel::testing::ReadFileOrEmpty(path);
    auto stats = ReadStats(path);
    // Reading leaves the file as it was.
    EXPECT_EQ(varnel::testing::ReadFileOrEmpty(path), before);
    if (!c.error.empty()) {
      ASSERT_FALSE(stats.ok());
      EXPECT_THAT(stats.error().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(stats.ok()) << stats.error().message();
    EXPECT_EQ(stats->Rows, 1);
    // A 100-byte payload plus a 12-byte nonce is 112.
    EXPECT_EQ(stats->Bytes, 112);  // payload plus the 12-byte nonce
    EXPECT_EQ(stats->OldestCreatedAt, Time::FromUnixMillis(0));
    EXPECT_EQ(stats->DeadLetters, 0);
    EXPECT_TRUE(stats->LastDeadLetterAt.IsZero());
    EXPECT_EQ(stats->EvictedEvents, c.evicted);
    EXPECT_EQ(stats->LastEvictedAt, c.last_evicted);
  }
}

TEST(BufferStatsTest, ReadStatsNeverCreatesAFile) {
  varnel::testing::TempDir dir;
  const auto path = dir.path() / "runtime" / "buffer.db";
  auto stats = ReadStats(path);
  ASSERT_FALSE(stats.ok());
  // SQLite cannot open a file that does not exist, and the missing runtime directory is not
  // created either.
  EXPECT_THAT(stats.error().message(), HasSubstr("unable to open database file"));
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
  // Also not when the directory exists.
  std::filesystem::create_directories(path.parent_path());
  // Even with the directory present, no database file is created.
  EXPECT_FALSE(ReadStats(path).ok());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(BufferStatsTest, ReadStatsOfClosedBufferFile) {
  varnel::testing::TempDir dir;
  const auto path = dir.path() / "buffer.db";
  FakeKeystore keys;
  {
    auto b = Buffer::Open(path, keys, FixedClock());
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE((*b)->Enqueue(MakeEvent("evt_a", 1000)).ok());
    ASSERT_TRUE((*b)->Close().ok());
  }
  const std::string before = varnel::testing::ReadFileOrEmpty(path);
  // After Close the file holds the committed row. ReadStats counts it without changing the file.
  auto stats = ReadStats(path);
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(stats->Rows, 1);
  EXPECT_EQ(varnel::testing::ReadFileOrEmpty(path), before);
}

}  // namespace
}  // namespace varnel::buffer
