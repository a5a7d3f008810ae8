// The encrypted event buffer: the durable, bounded queue between the
// collector and the uploader, kept in one SQLite file ("buffer.db").
//
// Every event is sanitized for upload, encoded as JSON and sealed with
// AES-256-GCM (a fresh 12-byte random nonce per row) before it is stored.
// The key lives in the keystore under "buffer-encryption-key" as 64
// lower-case hexadecimal characters and is created on first open.
//
// Tables (read by other processes too, so their shape is fixed):
//   events(event_id TEXT PRIMARY KEY, nonce BLOB, payload BLOB,
//          created_at INTEGER)            rows waiting for upload
//   dead_letter_events(... , dead_lettered_at INTEGER, reason TEXT)
//   buffer_counters(key TEXT PRIMARY KEY, value INTEGER)
//     "evicted_events_total", "last_evicted_at"
// created_at, dead_lettered_at and last_evicted_at are milliseconds since the
// Unix epoch.
//
// The buffer is bounded: before an insert would pass kMaxBufferRows rows or
// kMaxBufferBytes payload bytes, the 100 oldest rows (smallest created_at)
// are evicted, repeatedly, and counted in buffer_counters.
//
// Thread-safety: every method of Buffer may be called from any thread; one
// mutex serialises all work on the single database connection. The
// notification Signal is thread-safe on its own.
#ifndef VARNEL_BUFFER_BUFFER_H_
#define VARNEL_BUFFER_BUFFER_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "event/event.h"
#include "keystore/keystore.h"

struct sqlite3;

namespace varnel::buffer {

// Limits of the events table.
inline constexpr int64_t kMaxBufferRows = 200000;
// Sum of the payload lengths (ciphertext + tag); nonces are not counted.
inline constexpr int64_t kMaxBufferBytes = 536870912;
// Rows removed by one eviction step.
inline constexpr int kEvictBatchRows = 100;

// Reason codes the buffer itself gives to rows it cannot return.
inline constexpr const char* kReasonDecryptFailed = "decrypt_failed";
inline constexpr const char* kReasonDecodeFailed = "decode_failed";

// What waits in a buffer file, what was dead-lettered and what was evicted.
// A zero Time means "none".
struct Stats {
  int64_t Rows = 0;
  // Payload plus nonce bytes of the waiting rows (unlike the eviction limit,
  // which counts payload bytes only).
  int64_t Bytes = 0;
  Time OldestCreatedAt;
  int64_t DeadLetters = 0;
  Time LastDeadLetterAt;
  int64_t EvictedEvents = 0;
  Time LastEvictedAt;
};

// Knobs for tests and benchmarks; the defaults are the production values.
struct Options {
  int64_t max_rows = kMaxBufferRows;
  int64_t max_bytes = kMaxBufferBytes;
  // Source of "now" for dead_lettered_at and last_evicted_at; the system
  // clock when empty.
  Clock clock;
};

class Buffer {
 public:
  // Opens or creates the buffer file at `path` (its parent directories are
  // created with mode 0700). Reads the key from `keys`; when it is absent or
  // empty a new random key is generated and stored there. A stored key that
  // is not hexadecimal fails the open; one of the wrong length opens, but
  // then every Enqueue and PullBatch fails with "key must be 32 bytes".
  // `keys` is only used during Open.
  static Result<std::unique_ptr<Buffer>> Open(const std::filesystem::path& path,
                                              keystore::Keystore& keys, Options options = {});

  ~Buffer();  // closes the database if Close was not called
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Closes the database. Later operations fail with "buffer is closed";
  // closing twice is no error.
  Error Close();

  // Stores one event unless a row with its event_id is already waiting (then
  // nothing changes and no notification is sent). The event is sanitized
  // first; a sanitizing error is returned and nothing is stored. Evicts the
  // oldest rows when a limit would be passed. Errors:
  //   "event payload too large for buffer: N bytes > M bytes"
  //   "buffer overflow cannot evict rows: rows=R bytes=B incoming=N"
  //   "key must be 32 bytes", or a database error.
  // A stored row wakes the uploader through NotifyCh().
  Error Enqueue(const event::Event& e);

  // Enqueue for many events in one transaction (bulk loading); the same
  // rules per event. The first error rolls the whole call back.
  Error EnqueueBatch(std::span<const event::Event> events);

  // Up to `limit` waiting events, oldest created_at first (ties in insertion
  // order), decrypted and decoded. Rows stay until Delete or DeadLetter.
  // A row that cannot be decrypted or decoded is moved to the dead letters
  // (reason kReasonDecryptFailed / kReasonDecodeFailed, sealed bytes kept) so
  // it cannot block later rows; the batch is filled from the next rows.
  Result<std::vector<event::Event>> PullBatch(int limit);

  // Removes these rows from events, in one transaction. Unknown ids are no
  // error; on any failure nothing of the call is removed. An empty list
  // returns at once.
  Error Delete(const std::vector<std::string>& ids);

  // Moves these rows (sealed as they are) to dead_letter_events with the
  // current time and `reason`, in one transaction; an id already there is
  // replaced. Ids not waiting in events are skipped. On any failure nothing
  // of the call has moved. An empty list returns at once.
  Error DeadLetter(const std::vector<std::string>& ids, const std::string& reason);

  // Number of waiting rows.
  Result<int64_t> Len();

  // The one-slot wake-up for the uploader: any number of stored rows between
  // two waits give one wake-up. Valid as long as the Buffer lives. (A caller
  // without a buffer has no signal and waits only for its timeout/cancel.)
  Signal& NotifyCh() { return notify_; }

  // Statistics of the open database. Rows and Bytes come from the counts
  // kept in step with the table, so this does not scan the waiting rows.
  // Takes the buffer's lock like every other operation, so a heartbeat never
  // runs statements in the middle of another operation's transaction.
  Result<buffer::Stats> Stats();

 private:
  struct Statements;
  Buffer(sqlite3* db, std::string key, Options options);

  void notifyNewEvent() { notify_.Notify(); }
  int64_t nowMillis() const;

  struct Move {
    std::string id;
    std::string reason;
  };

  Error checkOpenLocked() const;
  Error enqueueLocked(const event::Event& e, bool* stored);
  Error evictIfOverflowing(int64_t incoming);
  Error recordEviction(int64_t n);
  // Runs `body` in one transaction; on failure rolls back and restores the
  // in-memory row/byte counts.
  template <typename Body>
  Error inTransaction(Body body);
  // Removes one row, keeping the counts in step.
  Error deleteRowLocked(const std::string& id);
  Error deadLetterLocked(const std::vector<Move>& moves);

  std::mutex mu_;
  sqlite3* db_ = nullptr;  // owned; null after Close
  std::unique_ptr<Statements> stmts_;
  std::string key_;  // raw key bytes
  Options options_;
  // Rows, payload bytes and nonce bytes of `events`, read once at open and
  // kept in step with every change, so neither inserts nor Stats need to
  // scan the table.
  struct Counts {
    int64_t rows = 0;
    int64_t bytes = 0;  // payload only, as the limit counts them
    int64_t nonce_bytes = 0;
  };
  Counts counts_;
  Signal notify_;
};

// Statistics of the buffer file at `path`, opened read-only by another
// process. Never creates or changes the file; a missing file is an error
// ("unable to open database file"). A missing buffer_counters or
// dead_letter_events table reads as zero.
Result<Stats> ReadStats(const std::filesystem::path& path);

}  // namespace varnel::buffer

#endif  // VARNEL_BUFFER_BUFFER_H_
