/*
 * Tests the encrypted event buffer against a real SQLite file in a temporary directory. It covers
 * pull order, duplicate ids, rejection and rollback, dead letters, deletion, eviction at the row
 * and byte limits, key handling through a fake keystore, setting aside unreadable rows, file
 * permissions, concurrency and WAL mode. Each test opens a Buffer through the fixture with a fixed
 * clock and drives it through Enqueue, EnqueueBatch, PullBatch, Delete, DeadLetter and Stats. It
 * then reads or damages the file through a second raw connection, so facts on disk such as nonce
 * length and stored size are checked directly.
 */
#include "buffer/buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "buffer/buffer_test_util.h"
#include "buffer/seal.h"
#include "buffer/sqlite.h"
#include "event/policy.h"
#include "fmt/format.h"
#include "testing/temp_dir.h"

namespace varnel::buffer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeKeystore;
using testing::Ids;
using testing::MakeEvent;
using testing::RawDb;

// A fixed clock reading in Unix milliseconds. Eviction and dead-letter times recorded by the
// buffer equal it.
constexpr int64_t kNow = 1760000000123;

class BufferTest : public ::testing::Test {
 protected:
  // The runtime directory does not exist beforehand, so Open has to create it.
  std::filesystem::path DbPath() const { return dir_.path() / "runtime" / "buffer.db"; }

  Options TestOptions() const {
    Options o;
    o.clock = [] { return Time::FromUnixMillis(kNow); };
    return o;
  }

  // Records a test failure and returns nullptr when Open fails.
  std::unique_ptr<Buffer> MustOpen(Options o) {
    auto b = Buffer::Open(DbPath(), keys_, std::move(o));
    EXPECT_TRUE(b.ok()) << b.error().message();
    return b.ok() ? std::move(*b) : nullptr;
  }
  std::unique_ptr<Buffer> MustOpen() { return MustOpen(TestOptions()); }

  // On error it fails the test and returns an empty vector, so the ElementsAre checks then report
  // a mismatch.
  std::vector<event::Event> Pull(Buffer& b, int limit) {
    auto events = b.PullBatch(limit);
    EXPECT_TRUE(events.ok()) << events.error().message();
    return events.ok() ? *events : std::vector<event::Event>{};
  }

  // -1 marks a failed Len, so it can never equal an expected count.
  int64_t MustLen(Buffer& b) {
    auto n = b.Len();
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? *n : -1;
  }

  // Length of the sealed row that Enqueue stores for `e`.
  static int64_t SealedSize(const event::Event& e) {
    auto s = event::SanitizeForUpload(e);
    EXPECT_TRUE(s.ok());
    // The nonce is kept in its own column, so a row's payload is only the encoded sanitized event
    // plus the tag.
    return static_cast<int64_t>(event::EncodeEvent(s->event).size() + kTagSize);
  }

  varnel::testing::TempDir dir_;
  FakeKeystore keys_;
};

TEST_F(BufferTest, RoundTripsSealedEventsOldestOccurrenceFirst) {
  auto b = MustOpen();
  // Insertion order differs from occurrence order: pulls follow occurrence.
  ASSERT_TRUE(b->Enqueue(MakeEvent("evt_late", 3000, Json{{"tool", "git"}, {"n", 1}})).ok());
  ASSERT_TRUE(b->Enqueue(MakeEvent("evt_early", 1000)).ok());
  ASSERT_TRUE(b->Enqueue(MakeEvent("evt_mid", 2000)).ok());
  // Same occurrence time as evt_mid: insertion order breaks the tie.
  ASSERT_TRUE(b->Enqueue(MakeEvent("evt_mid2", 2000)).ok());

  // A limit of 2 returns the two earliest events. Pulling removes nothing, so the next pull starts
  // again from evt_early.
  EXPECT_THAT(Ids(Pull(*b, 2)), ElementsAre("evt_early", "evt_mid"));
  std::vector<event::Event> all = Pull(*b, 100);
  EXPECT_THAT(Ids(all), ElementsAre("evt_early", "evt_mid", "evt_mid2", "evt_late"));
  const event::Event& late = all.back();
  EXPECT_EQ(late.Type, event::kToolRan);
  EXPECT_EQ(late.SessionID, "sess-1");
  EXPECT_EQ(late.OccurredAt, Time::FromUnixMillis(3000));
  EXPECT_EQ(late.Payload, (Json{{"tool", "git"}, {"n", 1}}));
  // Pulling removes nothing.
  EXPECT_EQ(MustLen(*b), 4);
  // A limit of zero returns no events.
  EXPECT_TRUE(Pull(*b, 0).empty());

  // On disk: a 12-byte nonce per row, never reused, and ciphertext + tag of
  // the sanitized JSON; no plaintext.
  ASSERT_TRUE(b->Close().ok());
  RawDb raw(DbPath());
  // Every one of the four rows has a 12-byte nonce, and no two nonces are equal.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM events WHERE length(nonce) = 12"), 4);
  EXPECT_EQ(raw.Int("SELECT COUNT(DISTINCT nonce) FROM events"), 4);
  EXPECT_EQ(raw.Int("SELECT length(payload) FROM events WHERE event_id = 'evt_late'"),
            SealedSize(MakeEvent("evt_late", 3000, Json{{"tool", "git"}, {"n", 1}})));
  // created_at holds the occurrence time in milliseconds, not the clock reading at insertion.
  EXPECT_EQ(raw.Int("SELECT created_at FROM events WHERE event_id = 'evt_late'"), 3000);
  for (const std::string& payload : raw.Column("SELECT payload FROM events")) {
    // Column reads each value as raw bytes, so this check covers the stored ciphertext exactly as
    // it is on disk.
    EXPECT_THAT(payload, ::testing::Not(HasSubstr("evt_")));
  }
}

TEST_F(BufferTest, CreatedAtIsWholeMillisecondsOfOccurrence) {
  auto b = MustOpen();
  event::Event e = MakeEvent("evt_a", 0);
  // 1700000000123999999 ns is 1700000000123.999999 ms. The stored value is truncated to ...123,
  // not rounded to ...124.
  e.OccurredAt = Time::FromUnixNanos(1700000000123999999);
  ASSERT_TRUE(b->Enqueue(e).ok());
  ASSERT_TRUE(b->Close().ok());
  RawDb raw(DbPath());
  EXPECT_EQ(raw.Int("SELECT created_at FROM events"), 1700000000123);
}

TEST_F(BufferTest, WaitingEventIdIsStoredOnceAndNotifiesOnce) {
  auto b = MustOpen();
  Signal& notify = b->NotifyCh();
  EXPECT_FALSE(notify.TryTake());

  ASSERT_TRUE(b->Enqueue(MakeEvent("evt_a", 1000, Json{{"v", "first"}})).ok());
  ASSERT_TRUE(b->Enqueue(MakeEvent("evt_b", 2000)).ok());
  // Two inserts without a read in between: one wake-up.
  EXPECT_TRUE(notify.TryTake());
  EXPECT_FALSE(notify.TryTake());

  // The same id again, even with other content: nothing changes, no wake-up.
  ASSERT_TRUE(b->Enqueue(MakeEvent("evt_a", 500, Json{{"v", "second"}})).ok());
  EXPECT_FALSE(notify.TryTake());
  std::vector<event::Event> events = Pull(*b, 10);
  EXPECT_THAT(Ids(events), ElementsAre("evt_a", "evt_b"));
  // The stored payload is the first one; the later duplicate, with another time and payload, was
  // ignored.
  EXPECT_EQ(events[0].Payload, (Json{{"v", "first"}}));

  // Inside one batch the duplicate is caught too.
  std::vector<event::Event> batch = {MakeEvent("evt_c", 3000), MakeEvent("evt_c", 4000)};
  ASSERT_TRUE(b->EnqueueBatch(batch).ok());
  // evt_a, evt_b and a single evt_c make three rows.
  EXPECT_EQ(MustLen(*b), 3);
  EXPECT_TRUE(notify.TryTake());
}

TEST_F(BufferTest, InvalidEventIsRejectedAndNothingStored) {
  auto b = MustOpen();
  event::Event no_type = MakeEvent("evt_a", 1000);
  no_type.Type.clear();
  // An empty type fails validation before anything is written.
  EXPECT_EQ(b->Enqueue(no_type).message(), "event missing id or type");
  // A bad event in a batch rolls back the good ones before it.
  std::vector<event::Event> batch = {MakeEvent("evt_ok", 1000), no_type};
  EXPECT_FALSE(b->EnqueueBatch(batch).ok());
  // Nothing from the batch is kept and no wake-up is raised.
  EXPECT_EQ(MustLen(*b), 0);
  EXPECT_FALSE(b->NotifyCh().TryTake());
}

TEST_F(BufferTest, DeadLetterMovesSealedRowsAndReenqueueStoresAgain) {
  Time now = Time::FromUnixMillis(kNow);
  Options o;
  // The clock lambda captures now by reference, so later assignments change the times the buffer
  // records.
  o.clock = [&now] { return now; };
  auto b = MustOpen(o);
  ASSERT_TRUE(b->Enqueue(MakeEvent("evt_a", 1000)).ok());
  ASSERT_TRUE(b->Enqueue(MakeEvent("evt_b", 2000)).ok());
  RawDb raw(DbPath());
  // The || operator joins the nonce and payload blobs, so a single comparison shows both moved
  // unchanged.
  const std::vector<std::string> sealed_a = raw.Column("SELECT nonce || payload FROM events WHERE event_id = 'evt_a'");

  // Unknown ids in the list are skipped without failing the call.
  ASSERT_TRUE(b->DeadLetter({"evt_a", "evt_unknown"}, "server_rejected_event").ok());
  EXPECT_THAT(Ids(Pull(*b, 10)), ElementsAre("evt_b"));
  EXPECT_EQ(raw.Column("SELECT nonce || payload FROM dead_letter_events WHERE event_id = 'evt_a'"), sealed_a);
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM dead_letter_events"), 1);

  // Dead-lettering an id that already left events changes nothing.
  now = Time::FromUnixMillis(kNow + 1000);
  ASSERT_TRUE(b->DeadLetter({"evt_a"}, "client_prevalidation_failed").ok());
  EXPECT_THAT(raw.Column("SELECT reason FROM dead_letter_events"), ElementsAre("server_rejected_event"));
  // The time stays at the first move's kNow, not the later clock reading.
  EXPECT_EQ(raw.Int("SELECT dead_lettered_at FROM dead_letter_events"), kNow);

  // An id only among the dead letters is stored again; a second dead-letter
  // replaces the first with the later time and reason.
  ASSERT_TRUE(b->Enqueue(MakeEvent("evt_a", 1000)).ok());
  EXPECT_THAT(Ids(Pull(*b, 10)), ElementsAre("evt_a", "evt_b"));
  now = Time::FromUnixMillis(kNow + 2000);
  ASSERT_TRUE(b->DeadLetter({"evt_a"}, "server_400_schema_error").ok());
  EXPECT_THAT(raw.Column("SELECT reason FROM dead_letter_events"), ElementsAre("server_400_schema_error"));
  // There is still one dead-letter row for evt_a, now with the second reason and the time kNow +
  // 2000.
  EXPECT_EQ(raw.Int("SELECT dead_lettered_at FROM dead_letter_events"), kNow + 2000);
  // Only evt_b remains in events.
  EXPECT_EQ(MustLen(*b), 1);
}

TEST_F(BufferTest, DeleteRemovesListedRowsAndIgnoresUnknownIds) {
  auto b = MustOpen();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(b->Enqueue(MakeEvent("evt_" + std::to_string(i), 1000 + i)).ok());
  // Unknown ids are skipped. An empty list is a successful no-op for both Delete and DeadLetter.
  ASSERT_TRUE(b->Delete({"evt_2", "evt_0", "evt_missing"}).ok());
  EXPECT_THAT(Ids(Pull(*b, 10)), ElementsAre("evt_1", "evt_3"));
  EXPECT_TRUE(b->Delete({}).ok());
  EXPECT_TRUE(b->DeadLetter({}, "x").ok());
  EXPECT_EQ(MustLen(*b), 2);
}

// A statement failing part-way through Delete or DeadLetter must leave every
// row of the call where it was, and the buffer's own counts must not drift.
TEST_F(BufferTest, FailedDeleteOrDeadLetterRollsBackTheWholeCall) {
  Options o = TestOptions();
  o.max_rows = 3;
  auto b = MustOpen(o);
  for (const char* id : {"evt_a", "evt_b", "evt_c"}) ASSERT_TRUE(b->Enqueue(MakeEvent(id, 1000)).ok());
  RawDb raw(DbPath());
  // These triggers on the second connection abort any delete of evt_c and any dead-letter insert
  // of evt_c. Each call therefore fails after it has already handled the ids listed before evt_c.
  raw.Exec(
      "CREATE TRIGGER fail_delete BEFORE DELETE ON events WHEN OLD.event_id = 'evt_c' "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;"
      "CREATE TRIGGER fail_dead_letter BEFORE INSERT ON dead_letter_events WHEN NEW.event_id = 'evt_c' "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");

  EXPECT_THAT(b->Delete({"evt_a", "evt_b", "evt_c"}).message(), HasSubstr("injected failure"));
  // evt_a and evt_b are still present: the whole Delete was undone.
  EXPECT_EQ(MustLen(*b), 3);
  EXPECT_THAT(b->DeadLetter({"evt_a", "evt_c"}, "server_rejected_event").message(),
              HasSubstr("injected failure"));
  EXPECT_EQ(MustLen(*b), 3);
  // evt_a did not stay among the dead letters either.
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM dead_letter_events"), 0);

  // With the rows still counted, the next insert at the row limit evicts.
  raw.Exec("DROP TRIGGER fail_delete; DROP TRIGGER fail_dead_letter;");
  // The buffer's own row count must still be 3, equal to max_rows, so this insert evicts up to 100
  // of the oldest rows, here all three. Had the count dropped after the failed calls, the insert
  // would fit under the limit and four rows would remain.
  ASSERT_TRUE(b->Enqueue(MakeEvent("evt_d", 2000)).ok());
  EXPECT_THAT(Ids(Pull(*b, 10)), ElementsAre("evt_d"));
}

TEST_F(BufferTest, EvictsOldestHundredAtRowLimitAndCountsThem) {
  Options o = TestOptions();
  o.max_rows = 250;
  auto b = MustOpen(o);
  // Inserted in shuffled order so that eviction by insertion order would
  // pick other rows than eviction by occurrence time.
  std::vector<event::Event> events;
  for (int i = 0; i < 250; ++i) events.push_back(MakeEvent(fmt::format("evt_{:03}", i), 100000 + i));
  // The fixed seed 7 makes the shuffle repeatable.
  std::shuffle(events.begin(), events.end(), std::mt19937(7));
  ASSERT_TRUE(b->EnqueueBatch(events).ok());
  EXPECT_EQ(MustLen(*b), 250);

  // With 250 of 250 rows, evt_000 through evt_099 are evicted by occurrence time, leaving 150 rows
  // plus the new one, 151 in all. evt_new has the earliest occurrence time yet survives this
  // eviction.
  ASSERT_TRUE(b->Enqueue(MakeEvent("evt_new", 1)).ok());
  EXPECT_EQ(MustLen(*b), 151);
  std::vector<event::Event> left = Pull(*b, 1000);
  ASSERT_EQ(left.size(), 151u);
  EXPECT_EQ(left[0].ID, "evt_new");
  EXPECT_EQ(left[1].ID, "evt_100");  // evt_000..evt_099 are gone

  auto stats = b->Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->EvictedEvents, 100);
  // The eviction time is the clock reading, not the occurrence time of any evicted row.
  EXPECT_EQ(stats->LastEvictedAt, Time::FromUnixMillis(kNow));

  // The counter accumulates over later evictions.
  events.clear();
  for (int i = 0; i < 100; ++i) events.push_back(MakeEvent(fmt::format("evt_more_{}", i), 200000 + i));
  // Starting from 151 rows, the 100th new event would make 251, so another 100 are evicted. That
  // ends at 151 rows with 200 evicted in total.
  ASSERT_TRUE(b->EnqueueBatch(events).ok());
  stats = b->Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->EvictedEvents, 200);
  EXPECT_EQ(stats->Rows, 151);
}

TEST_F(BufferTest, ByteLimitEdges) {
  const event::Event e = MakeEvent("evt_x", 1000, Json{{"text", std::string(300, 'a')}});
  // Each existing row repeats e's payload under an id of the same length, so every row has this
  // sealed size.
  const int64_t size = SealedSize(e);
  struct Case {
    const char* name;
    int64_t max_bytes;
    int existing;   // rows of `size` bytes already waiting
    std::string error;  // empty when the enqueue succeeds
    int64_t rows_after;
  };
  // A single row larger than the whole limit fails, and the message gives both sizes. With room
  // for three rows less one byte, the third row cannot fit, so eviction removes the two existing
  // rows (fewer than a hundred) and only the new one remains.
  const Case cases[] = {
      {"one row exactly at the limit", size, 0, "", 1},
      {"one byte over the limit", size - 1, 0,
       fmt::format("event payload too large for buffer: {} bytes > {} bytes", size, size - 1), 0},
      {"fills the limit exactly, no eviction", 3 * size, 2, "", 3},
      {"one byte short evicts the older rows", 3 * size - 1, 2, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file so no rows carry over between cases. The fixture's keystore is
    // shared, so every case uses one key.
    varnel::testing::TempDir dir;
    Options o = TestOptions();
    o.max_bytes = c.max_bytes;
    auto b = Buffer::Open(dir.path() / "buffer.db", keys_, o);
    ASSERT_TRUE(b.ok());
    for (int i = 0; i < c.existing; ++i) {
      ASSERT_TRUE((*b)->Enqueue(MakeEvent(fmt::format("evt_{}", i), 1000, e.Payload)).ok());
    }
    Error err = (*b)->Enqueue(e);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(MustLen(**b), c.rows_after);
  }
}

TEST_F(BufferTest, FullBufferWithNothingToEvictFails) {
  Options o = TestOptions();
  // With max_rows 0 the empty buffer is already full and has nothing to evict, so the message
  // reports rows=0, bytes=0 and the incoming size.
  o.max_rows = 0;
  auto b = MustOpen(o);
  const event::Event e = MakeEvent("evt_a", 1000);
  EXPECT_EQ(b->Enqueue(e).message(),
            fmt::format("buffer overflow cannot evict rows: rows=0 bytes=0 incoming={}", SealedSize(e)));
  EXPECT_FALSE(b->NotifyCh().TryTake());
}

TEST_F(BufferTest, KeyIsCreatedOnceAndSurvivesReopen) {
  auto b = MustOpen();
  const std::string key = keys_.values[keystore::kBufferKeyKey];
  // 64 lowercase hex characters are 32 key bytes.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_TRUE(b->Enqueue(MakeEvent("evt_a", 1000, Json{{"k", "v"}})).ok());
  ASSERT_TRUE(b->Close().ok());
  // A second Close succeeds, but any use after Close fails.
  EXPECT_TRUE(b->Close().ok());
  EXPECT_EQ(b->Enqueue(MakeEvent("evt_b", 1000)).message(), "buffer is closed");

  b = MustOpen();
  // Reopening reads the stored key instead of making a new one, so the earlier row still decrypts.
  EXPECT_EQ(keys_.values[keystore::kBufferKeyKey], key);
  std::vector<event::Event> events = Pull(*b, 10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Payload, (Json{{"k", "v"}}));
}

TEST_F(BufferTest, StoredKeyProblems) {
  struct Case {
    const char* name;
    std::string stored;  // value under the key; "" = absent
    Error get_error;
    std::string open_error;     // "" when Open succeeds
    std::string use_error;      // error of Enqueue/PullBatch after a good open
  };
  // A 32-character hex value decodes to 16 bytes: Open accepts it, but sealing and unsealing fail
  // when used. A non-hex character or a keystore read error makes Open itself fail.
  const Case cases[] = {
      {"absent key is created", "", Error(), "", ""},
      {"upper-case hex is accepted", std::string(64, 'A'), Error(), "", ""},
      {"16-byte key opens but cannot seal", std::string(32, 'a'), Error(), "", "key must be 32 bytes"},
      {"not hexadecimal", std::string(63, 'a') + "g", Error(), "decode buffer key: invalid hexadecimal text", ""},
      {"unreadable keystore", "", Error::New("parse keystore: bad json"),
       "read buffer key: parse keystore: bad json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    varnel::testing::TempDir dir;
    FakeKeystore keys;
    if (!c.stored.empty()) keys.values[keystore::kBufferKeyKey] = c.stored;
    keys.get_error = c.get_error;
    auto b = Buffer::Open(dir.path() / "buffer.db", keys, TestOptions());
    if (!c.open_error.empty()) {
      ASSERT_FALSE(b.ok());
      EXPECT_EQ(b.error().message(), c.open_error);
      // A key that may still exist must not be replaced.
      EXPECT_EQ(keys.values.count(keystore::kBufferKeyKey), c.stored.empty() ? 0u : 1u);
      continue;
    }
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ((*b)->Enqueue(MakeEvent("evt_a", 1000)).message(), c.use_error);
    auto pulled = (*b)->PullBatch(10);
    // PullBatch reports the same key error, even though the failed Enqueue left no rows to read.
    EXPECT_EQ(pulled.ok() ? "" : pulled.error().message(), c.use_error);
  }
}

TEST_F(BufferTest, KeystoreThatCannotStoreFailsOpen) {
  keys_.set_error = Error::New("write keystore: disk full");
  auto b = Buffer::Open(DbPath(), keys_, TestOptions());
  ASSERT_FALSE(b.ok());
  // The Set error comes back unchanged, with no prefix added.
  EXPECT_EQ(b.error().message(), "write keystore: disk full");
}

// Unreadable rows are moved aside so they cannot block the rows behind them.
TEST_F(BufferTest, UnreadableRowsAreDeadLetteredAndPullsGoOn) {
  auto b = MustOpen();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(b->Enqueue(MakeEvent(fmt::format("evt_{}", i), 1000 + i)).ok());
  RawDb raw(DbPath());
  // Writes raw bytes into one column of one row through a prepared statement on the second
  // connection.
  auto set_column = [&](const std::string& id, const std::string& column, const std::string& value) {
    Result<Stmt> upd = Stmt::Prepare(raw.db(), "UPDATE events SET " + column + " = ? WHERE event_id = ?");
    ASSERT_TRUE(upd.ok());
    upd->BindBlob(1, value);
    upd->BindText(2, id);
    ASSERT_TRUE(upd->Run().ok());
  };
  // evt_0: a flipped bit in the ciphertext; evt_2: a cut-off nonce;
  // evt_3: authentic ciphertext of something that is not an event.
  std::string flipped = raw.Column("SELECT payload FROM events WHERE event_id = 'evt_0'").at(0);
  // Flipping one bit of the ciphertext makes authentication fail.
  flipped[0] ^= 1;
  set_column("evt_0", "payload", flipped);
  // Keeping only 5 bytes makes the nonce shorter than the required length.
  set_column("evt_2", "nonce", raw.Column("SELECT nonce FROM events WHERE event_id = 'evt_2'").at(0).substr(0, 5));
  const std::string key = *HexDecode(keys_.values[keystore::kBufferKeyKey]);
  const std::string nonce(kNonceSize, '\x07');
  // Sealing with the real key makes this row authentic, so only decoding the plaintext can fail.
  auto sealed = Seal(key, nonce, "not json");
  ASSERT_TRUE(sealed.ok());
  set_column("evt_3", "nonce", nonce);
  set_column("evt_3", "payload", *sealed);
  const std::vector<std::string> bad_payload = raw.Column("SELECT payload FROM events WHERE event_id = 'evt_0'");

  // The batch is filled from the rows behind the unreadable ones.
  EXPECT_THAT(Ids(Pull(*b, 2)), ElementsAre("evt_1", "evt_4"));
  // Each unreadable row met along the way is moved to dead letters. A short nonce counts as a
  // decrypt failure, and authentic non-JSON counts as a decode failure.
  EXPECT_THAT(raw.Column("SELECT event_id || ' ' || reason FROM dead_letter_events ORDER BY event_id"),
              ElementsAre("evt_0 decrypt_failed", "evt_2 decrypt_failed", "evt_3 decode_failed"));
  // The damaged bytes are moved exactly as they were.
  EXPECT_EQ(raw.Column("SELECT payload FROM dead_letter_events WHERE event_id = 'evt_0'"), bad_payload);
  EXPECT_EQ(MustLen(*b), 2);
  // A second pull finds only the two good rows; the moved rows do not come back.
  EXPECT_THAT(Ids(Pull(*b, 10)), ElementsAre("evt_1", "evt_4"));
}

TEST_F(BufferTest, RowsSealedWithALostKeyAreSetAside) {
  auto b = MustOpen();
  ASSERT_TRUE(b->Enqueue(MakeEvent("evt_old", 1000)).ok());
  ASSERT_TRUE(b->Close().ok());
  keys_.values.clear();  // the key is lost; a new one is made

  b = MustOpen();
  ASSERT_TRUE(b->Enqueue(MakeEvent("evt_new", 2000)).ok());
  // evt_old was sealed with the lost key, so the pull moves it to dead letters and returns only
  // evt_new.
  EXPECT_THAT(Ids(Pull(*b, 10)), ElementsAre("evt_new"));
  auto stats = b->Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->DeadLetters, 1);
  EXPECT_EQ(stats->Rows, 1);
}

TEST_F(BufferTest, PathCharactersCannotChangeHowTheFileIsOpened) {
  // As a URI these would select a read-only or in-memory database or cut the
  // path short.
  for (std::string name : {"buf?mode=ro.db", "buf?mode=memory&cache=shared", "a#b.db", "p%41th.db"}) {
    SCOPED_TRACE(name);
    // Each name is used as a plain path, so the file must appear under that exact name and hold
    // the row.
    const std::filesystem::path path = dir_.path() / name;
    auto b = Buffer::Open(path, keys_, TestOptions());
    ASSERT_TRUE(b.ok()) << b.error().message();
    ASSERT_TRUE((*b)->Enqueue(MakeEvent("evt_a", 1000)).ok());
    ASSERT_TRUE((*b)->Close().ok());
    EXPECT_TRUE(std::filesystem::exists(path));
    auto stats = ReadStats(path);
    ASSERT_TRUE(stats.ok()) << stats.error().message();
    EXPECT_EQ(stats->Rows, 1);
  }
}

#ifndef _WIN32
TEST_F(BufferTest, FilesAreOwnerOnly) {
  auto b = MustOpen();
  ASSERT_TRUE(b->Enqueue(MakeEvent("evt_a", 1000)).ok());
  namespace fs = std::filesystem;
  // The created directory must be owner-only (0700), and the database, WAL and shared-memory files
  // owner read-write (0600).
  EXPECT_EQ(fs::status(DbPath().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path p = DbPath();
    p += suffix;
    SCOPED_TRACE(p.string());
    // The -wal and -shm files exist because the connection runs in WAL mode and has already
    // written.
    ASSERT_TRUE(fs::exists(p));
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}
#endif

// The collector enqueues while the uploader pulls and deletes: every event
// arrives exactly once and the kept counts end where the table ends.
TEST_F(BufferTest, ConcurrentProducersAndConsumer) {
  auto b = MustOpen();
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 20;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Three threads each enqueue 20 events, and every event has a distinct id.
    producers.emplace_back([&b, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        EXPECT_TRUE(b->Enqueue(MakeEvent(fmt::format("evt_{}_{}", p, i), 1000 + i)).ok());
      }
    });
  }
  std::set<std::string> seen;
  while (seen.size() < kProducers * kPerProducer) {
    // The wait result is ignored: a wake-up and a 50 ms timeout both lead to a pull, so a
    // coalesced notify cannot leave events unread.
    b->NotifyCh().WaitFor(std::chrono::milliseconds(50), nullptr);
    auto events = b->PullBatch(7);
    ASSERT_TRUE(events.ok());
    // insert returns false for an id already seen, which would mean an event was pulled again
    // after being deleted.
    for (const auto& e : *events) EXPECT_TRUE(seen.insert(e.ID).second) << e.ID;
    // Deleting what was just pulled lets the next pull move on to later events.
    ASSERT_TRUE(b->Delete(Ids(*events)).ok());
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(MustLen(*b), 0);
  auto stats = b->Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->Rows, 0);
  // Stats must agree with the now empty table, with both rows and bytes at zero.
  EXPECT_EQ(stats->Bytes, 0);
}

TEST_F(BufferTest, ConnectionUsesWal) {
  auto b = MustOpen();
  RawDb raw(DbPath());
  // WAL mode is recorded in the file itself, so a separate connection also reports it.
  EXPECT_THAT(raw.Column("PRAGMA journal_mode"), ElementsAre("wal"));
}

}  // namespace
}  // namespace varnel::buffer
