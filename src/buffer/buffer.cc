/*
 * Keeps events in one SQLite connection as a bounded, encrypted queue, guarded by mu_. Open
 * creates the schema, loads or creates the key, prepares each statement once, and reads the row
 * and byte totals in the only full scan; from then on every insert, eviction, delete and
 * dead-letter move adjusts counts_ in step with the table. Public methods take the lock, check
 * that the connection is still open, and run their writes through inTransaction, which undoes both
 * the database changes and counts_ on any error. Enqueue seals events and evicts the oldest rows
 * until each one fits; PullBatch unseals rows in created_at order and moves unreadable ones to the
 * dead letters.
 */
#include "buffer/buffer.h"

#include <sqlite3.h>

#include <utility>

#include "base/files.h"
#include "base/hash.h"
#include "base/random.h"
#include "buffer/seal.h"
#include "buffer/sqlite.h"
#include "buffer/stats_query.h"
#include "event/policy.h"
#include "fmt/format.h"

namespace varnel::buffer {
namespace {

// The three tables are read by other processes (status, doctor) and must
// keep exactly this shape.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS events (event_id TEXT PRIMARY KEY, nonce BLOB NOT NULL, "
    "payload BLOB NOT NULL, created_at INTEGER NOT NULL); "
    "CREATE TABLE IF NOT EXISTS dead_letter_events (event_id TEXT PRIMARY KEY, nonce BLOB NOT NULL, "
    "payload BLOB NOT NULL, created_at INTEGER NOT NULL, dead_lettered_at INTEGER NOT NULL, "
    "reason TEXT NOT NULL); "
    "CREATE TABLE IF NOT EXISTS buffer_counters (key TEXT PRIMARY KEY, value INTEGER NOT NULL);";

// Pulls and evictions take the oldest rows; without this index both would
// scan the whole table, which is slowest exactly when the buffer is full.
constexpr const char* kCreatedAtIndex =
    "CREATE INDEX IF NOT EXISTS events_by_created_at ON events(created_at);";

// While another connection (a status or doctor process) holds the file's lock, SQLite retries for
// up to this many milliseconds before it reports the database as busy.
constexpr int kBusyTimeoutMillis = 5000;

// Closes the handle on Open's early returns; sqlite3_close_v2 delays the real close until every
// statement on the connection has been finalized.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;

Error ApplyConnectionSettings(sqlite3* db) {
  if (sqlite3_busy_timeout(db, kBusyTimeoutMillis) != SQLITE_OK) return DbError(db);
  Result<Stmt> wal = Stmt::Prepare(db, "PRAGMA journal_mode=WAL");
  if (!wal.ok()) return wal.error();
  Result<bool> row = wal->Step();
  if (!row.ok()) return row.error();
  if (!*row || wal->Text(0) != "wal") {
    return Error::New("cannot set journal mode to wal");
  }
  return Exec(db, "PRAGMA foreign_keys=ON;");
}

// The stored key, creating one when the keystore has none.
Result<std::string> LoadOrCreateKey(keystore::Keystore& keys) {
  // A missing key (either not-found error) leaves text empty, and so does a stored empty string;
  // both lead to a new key.
  Result<std::string> stored = keys.Get(keystore::kBufferKeyKey);
  std::string text;
  if (stored.ok()) {
    text = *stored;
  } else if (!stored.error().Is(keystore::kErrNotFound) && !stored.error().Is(kErrNotExist)) {
    // Making a new key here would make every waiting row unreadable because
    // of what may be a passing read failure; fail the open instead.
    return Error::Wrap(stored.error(), "read buffer key");
  }
  // The new key is saved before any row is sealed with it, so a failed save fails the open instead
  // of writing rows that no later open could decrypt.
  if (text.empty()) {
    text = HexEncode(RandomBytes(kKeySize));
    if (Error err = keys.Set(keystore::kBufferKeyKey, text); !err.ok()) return err;
  }
  // Text that is not hexadecimal fails here; a key of the wrong length passes and is caught later
  // by CheckKey.
  std::optional<std::string> key = HexDecode(text);
  if (!key) return Error::New("decode buffer key: invalid hexadecimal text");
  return std::move(*key);
}

}  // namespace

// Prepared once in Open and reused through StmtReset; they must be destroyed before the connection
// closes, which is why Close resets stmts_ first.
struct Buffer::Statements {
  Stmt begin, commit, rollback;
  Stmt exists, insert, evict, count_total, count_last;
  Stmt pull, remove, dead_letter, count;
};

Result<std::unique_ptr<Buffer>> Buffer::Open(const std::filesystem::path& path,
                                             keystore::Keystore& keys, Options options) {
  // Only the parent directory is created; a bare file name opens in the working directory.
  if (path.has_parent_path()) {
    if (Error err = EnsurePrivateDir(path.parent_path()); !err.ok()) return err;
  }
  // A plain path with flags (no URI parsing), so no character of the path can
  // change how the database is opened.
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(SqlitePath(path).c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // The handle is wrapped before rc is checked because SQLite can return a handle even when the
  // open fails, and that handle must still be closed.
  DbPtr db(raw);
  if (rc != SQLITE_OK) return DbError(raw);
  // The companion -wal and -shm files take the database file's mode.
  SetMode(path, kPrivateFileMode).IgnoreError();
  if (Error err = ApplyConnectionSettings(db.get()); !err.ok()) return err;
  if (Error err = Exec(db.get(), kSchema); !err.ok()) return err;
  if (Error err = Exec(db.get(), kCreatedAtIndex); !err.ok()) return err;

  Result<std::string> key = LoadOrCreateKey(keys);
  if (!key.ok()) return key.error();

  // Declared after db, so on any early return below the statements are destroyed before the
  // connection is closed.
  auto stmts = std::make_unique<Statements>();
  struct Item {
    Stmt* stmt;
    std::string sql;
  };
  // evict returns the lengths of each removed row so exact sizes can be subtracted; count_total
  // adds to the stored total while count_last overwrites it; dead_letter copies nothing when the
  // id is not in events.
  const Item items[] = {
      {&stmts->begin, "BEGIN IMMEDIATE"},
      {&stmts->commit, "COMMIT"},
      {&stmts->rollback, "ROLLBACK"},
      {&stmts->exists, "SELECT 1 FROM events WHERE event_id = ?"},
      {&stmts->insert,
       "INSERT OR IGNORE INTO events(event_id, nonce, payload, created_at) VALUES (?, ?, ?, ?)"},
      {&stmts->evict, fmt::format("DELETE FROM events WHERE event_id IN (SELECT event_id FROM events "
                                  "ORDER BY created_at ASC, rowid ASC LIMIT {}) "
                                  "RETURNING length(payload), length(nonce)",
                                  kEvictBatchRows)},
      {&stmts->count_total,
       "INSERT INTO buffer_counters(key, value) VALUES ('evicted_events_total', ?) "
       "ON CONFLICT(key) DO UPDATE SET value = value + excluded.value"},
      {&stmts->count_last,
       "INSERT INTO buffer_counters(key, value) VALUES ('last_evicted_at', ?) "
       "ON CONFLICT(key) DO UPDATE SET value = excluded.value"},
      {&stmts->pull, "SELECT event_id, nonce, payload FROM events ORDER BY created_at ASC, rowid ASC"},
      {&stmts->remove, "DELETE FROM events WHERE event_id = ? RETURNING length(payload), length(nonce)"},
      {&stmts->dead_letter,
       "INSERT OR REPLACE INTO dead_letter_events(event_id, nonce, payload, created_at, "
       "dead_lettered_at, reason) SELECT event_id, nonce, payload, created_at, ?, ? FROM events "
       "WHERE event_id = ?"},
      {&stmts->count, "SELECT COUNT(*) FROM events"},
  };
  // A failed prepare returns at once; statements already prepared are freed with stmts before db
  // closes.
  for (const Item& item : items) {
    Result<Stmt> stmt = Stmt::Prepare(db.get(), item.sql, /*persistent=*/true);
    if (!stmt.ok()) return stmt.error();
    *item.stmt = std::move(*stmt);
  }

  // The only full scan: the counts are kept in step from here on.
  Result<Stmt> totals =
      Stmt::Prepare(db.get(), "SELECT COUNT(*), COALESCE(SUM(length(payload)), 0), "
                              "COALESCE(SUM(length(nonce)), 0) FROM events");
  if (!totals.ok()) return totals.error();
  Result<bool> row = totals->Step();
  if (!row.ok()) return row.error();
  // COALESCE makes an empty table read as zero bytes. Payload and nonce lengths are kept apart
  // because the byte limit counts payloads only.
  Counts counts{totals->Int64(0), totals->Int64(1), totals->Int64(2)};
  totals = Stmt();

  // The constructor is private, so make_unique cannot be used; release hands ownership of the
  // connection to the Buffer.
  std::unique_ptr<Buffer> buffer(new Buffer(db.release(), std::move(*key), std::move(options)));
  buffer->stmts_ = std::move(stmts);
  buffer->counts_ = counts;
  return buffer;
}

Buffer::Buffer(sqlite3* db, std::string key, Options options)
    : db_(db), key_(std::move(key)), options_(std::move(options)) {}

Buffer::~Buffer() { Close().IgnoreError(); }

// After the first call db_ is null, so a second Close returns no error and every other method
// reports "buffer is closed".
Error Buffer::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return Error();
  stmts_.reset();  // statements must be finalized before the connection closes
  sqlite3* db = std::exchange(db_, nullptr);
  // sqlite3_close fails while statements are still unfinalized; close_v2 then leaves the close
  // pending until they are gone, and db_ is already null either way.
  if (sqlite3_close(db) != SQLITE_OK) {
    Error err = DbError(db);
    sqlite3_close_v2(db);  // closes once whatever still holds it is gone
    return err;
  }
  return Error();
}

int64_t Buffer::nowMillis() const {
  return (options_.clock ? options_.clock() : Time::Now()).UnixMillis();
}

Error Buffer::checkOpenLocked() const {
  if (db_ == nullptr) return Error::New("buffer is closed");
  return Error();
}

// BEGIN IMMEDIATE takes the write lock up front, so a busy database fails here, before the body
// has changed anything. Example: the body evicts 100 rows (counts_.rows drops by 100) and then the
// insert fails; the rollback restores the rows and counts_ = saved restores the numbers.
template <typename Body>
Error Buffer::inTransaction(Body body) {
  const Counts saved = counts_;
  {
    StmtReset reset(stmts_->begin);
    if (Error err = stmts_->begin.Run(); !err.ok()) return err;
  }
  Error err = body();
  if (err.ok()) {
    StmtReset reset(stmts_->commit);
    err = stmts_->commit.Run();
  }
  if (!err.ok()) {
    // A failed statement or COMMIT may already have ended the transaction; ROLLBACK is sent only
    // while one is still open.
    if (sqlite3_get_autocommit(db_) == 0) {
      StmtReset reset(stmts_->rollback);
      stmts_->rollback.Run().IgnoreError();
    }
    counts_ = saved;
  }
  return err;
}

Error Buffer::Enqueue(const event::Event& e) { return EnqueueBatch(std::span<const event::Event>(&e, 1)); }

// One transaction for the whole span, so the first failing event undoes every event stored before
// it in the call.
Error Buffer::EnqueueBatch(std::span<const event::Event> events) {
  if (events.empty()) return Error();
  bool stored_any = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (Error err = checkOpenLocked(); !err.ok()) return err;
    Error err = inTransaction([&]() -> Error {
      for (const event::Event& e : events) {
        bool stored = false;
        if (Error step = enqueueLocked(e, &stored); !step.ok()) return step;
        stored_any = stored_any || stored;
      }
      return Error();
    });
    if (!err.ok()) return err;
  }
  // Sent after the commit and outside the lock, and at most once per call however many rows were
  // stored.
  if (stored_any) notifyNewEvent();
  return Error();
}

// Checking for an existing id before sealing means a duplicate costs neither encryption nor
// eviction.
Error Buffer::enqueueLocked(const event::Event& e, bool* stored) {
  *stored = false;
  {
    Stmt& exists = stmts_->exists;
    StmtReset reset(exists);
    exists.BindText(1, e.ID);
    Result<bool> row = exists.Step();
    if (!row.ok()) return row.error();
    if (*row) return Error();  // already waiting: nothing to do
  }

  Result<event::Sanitized> sanitized = event::SanitizeForUpload(e);
  if (!sanitized.ok()) return sanitized.error();
  const event::Event& clean = sanitized->event;
  const std::string plaintext = event::EncodeEvent(clean);

  // A fresh random nonce for every row, so no two rows are sealed with the same key and nonce.
  const std::string nonce = RandomBytes(kNonceSize);
  Result<std::string> sealed = Seal(key_, nonce, plaintext);
  if (!sealed.ok()) return sealed.error();
  // The sealed size (ciphertext plus tag) is what max_bytes counts; the nonce is kept out of that
  // sum.
  const auto incoming = static_cast<int64_t>(sealed->size());

  // Evicting before the insert keeps the limits true once the new row is in and never removes the
  // new row itself; the eviction is part of the same transaction.
  if (Error err = evictIfOverflowing(incoming); !err.ok()) return err;

  Stmt& insert = stmts_->insert;
  StmtReset reset(insert);
  insert.BindText(1, clean.ID);
  insert.BindBlob(2, nonce);
  insert.BindBlob(3, *sealed);
  insert.BindInt64(4, clean.OccurredAt.UnixMillis());
  if (Error err = insert.Run(); !err.ok()) return err;
  // INSERT OR IGNORE may add nothing, and then the counts and the stored flag stay as they were.
  if (sqlite3_changes(db_) > 0) {
    ++counts_.rows;
    counts_.bytes += incoming;
    counts_.nonce_bytes += static_cast<int64_t>(nonce.size());
    *stored = true;
  }
  return Error();
}

// Example with max_rows 200000 and 200000 rows waiting: 200001 > 200000, so the 100 oldest rows go
// and the loop ends at 199900 once the bytes fit too. A payload larger than max_bytes is rejected
// first, since no amount of eviction could make room for it.
Error Buffer::evictIfOverflowing(int64_t incoming) {
  if (incoming > options_.max_bytes) {
    return Error::New(fmt::format("event payload too large for buffer: {} bytes > {} bytes", incoming,
                                  options_.max_bytes));
  }
  while (counts_.rows + 1 > options_.max_rows || counts_.bytes + incoming > options_.max_bytes) {
    Counts removed;
    {
      Stmt& evict = stmts_->evict;
      StmtReset reset(evict);
      for (;;) {
        Result<bool> row = evict.Step();
        if (!row.ok()) return row.error();
        if (!*row) break;
        ++removed.rows;
        removed.bytes += evict.Int64(0);
        removed.nonce_bytes += evict.Int64(1);
      }
    }
    // No rows removed while a limit is still exceeded means nothing is left to evict; returning
    // here stops an endless loop.
    if (removed.rows == 0) {
      return Error::New(fmt::format("buffer overflow cannot evict rows: rows={} bytes={} incoming={}",
                                    counts_.rows, counts_.bytes, incoming));
    }
    counts_.rows -= removed.rows;
    counts_.bytes -= removed.bytes;
    counts_.nonce_bytes -= removed.nonce_bytes;
    if (Error err = recordEviction(removed.rows); !err.ok()) return err;
  }
  return Error();
}

// Nothing is written for zero rows; otherwise the total grows by n and the last-eviction time is
// replaced with now.
Error Buffer::recordEviction(int64_t n) {
  if (n <= 0) return Error();
  {
    StmtReset reset(stmts_->count_total);
    stmts_->count_total.BindInt64(1, n);
    if (Error err = stmts_->count_total.Run(); !err.ok()) return err;
  }
  StmtReset reset(stmts_->count_last);
  stmts_->count_last.BindInt64(1, nowMillis());
  return stmts_->count_last.Run();
}

Result<std::vector<event::Event>> Buffer::PullBatch(int limit) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = checkOpenLocked(); !err.ok()) return err;
  // Checked first so that a key of the wrong length fails the pull instead of making Unseal fail
  // on every row and dead-letter all of them as decrypt_failed.
  if (Error err = CheckKey(key_); !err.ok()) return err;
  std::vector<event::Event> events;
  if (limit <= 0) return events;

  // Rows that cannot be read are set aside rather than failing the pull:
  // they would otherwise stay first in line and stop every later upload.
  std::vector<Move> unreadable;
  {
    Stmt& pull = stmts_->pull;
    StmtReset reset(pull);
    // Unreadable rows do not count toward limit, so the batch is filled from later rows; when
    // every row is unreadable the whole table is read.
    while (static_cast<int>(events.size()) < limit) {
      Result<bool> row = pull.Step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      std::string id = pull.Text(0);
      Result<std::string> plaintext = Unseal(key_, pull.Blob(1), pull.Blob(2));
      if (!plaintext.ok()) {
        unreadable.push_back({std::move(id), kReasonDecryptFailed});
        continue;
      }
      Result<event::Event> decoded = event::DecodeEvent(*plaintext);
      if (!decoded.ok()) {
        unreadable.push_back({std::move(id), kReasonDecodeFailed});
        continue;
      }
      events.push_back(std::move(*decoded));
    }
  }
  // Runs after the pull statement has been reset. If the move fails, the whole pull fails, the
  // decoded events are not returned, and the rows stay where they are.
  if (!unreadable.empty()) {
    Error err = inTransaction([&] { return deadLetterLocked(unreadable); });
    if (!err.ok()) return err;
  }
  return events;
}

// event_id is the primary key, so at most one row comes back; an unknown id returns no row and
// leaves the counts alone.
Error Buffer::deleteRowLocked(const std::string& id) {
  Stmt& remove = stmts_->remove;
  StmtReset reset(remove);
  remove.BindText(1, id);
  for (;;) {
    Result<bool> row = remove.Step();
    if (!row.ok()) return row.error();
    if (!*row) return Error();
    --counts_.rows;
    counts_.bytes -= remove.Int64(0);
    counts_.nonce_bytes -= remove.Int64(1);
  }
}

Error Buffer::Delete(const std::vector<std::string>& ids) {
  if (ids.empty()) return Error();
  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = checkOpenLocked(); !err.ok()) return err;
  return inTransaction([&]() -> Error {
    for (const std::string& id : ids) {
      if (Error err = deleteRowLocked(id); !err.ok()) return err;
    }
    return Error();
  });
}

Error Buffer::DeadLetter(const std::vector<std::string>& ids, const std::string& reason) {
  if (ids.empty()) return Error();
  std::vector<Move> moves;
  moves.reserve(ids.size());
  for (const std::string& id : ids) moves.push_back({id, reason});
  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = checkOpenLocked(); !err.ok()) return err;
  return inTransaction([&] { return deadLetterLocked(moves); });
}

// One timestamp for the whole call. Copying must come before deleting, since the copy reads the
// row from events; an id not waiting copies nothing and deletes nothing.
Error Buffer::deadLetterLocked(const std::vector<Move>& moves) {
  const int64_t now = nowMillis();
  Stmt& copy = stmts_->dead_letter;
  for (const Move& move : moves) {
    {
      StmtReset reset(copy);
      copy.BindInt64(1, now);
      copy.BindText(2, move.reason);
      copy.BindText(3, move.id);
      if (Error err = copy.Run(); !err.ok()) return err;
    }
    if (Error err = deleteRowLocked(move.id); !err.ok()) return err;
  }
  return Error();
}

// Counts the table itself rather than reading counts_.
Result<int64_t> Buffer::Len() {
  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = checkOpenLocked(); !err.ok()) return err;
  Stmt& count = stmts_->count;
  StmtReset reset(count);
  Result<bool> row = count.Step();
  if (!row.ok()) return row.error();
  return count.Int64(0);
}

Result<buffer::Stats> Buffer::Stats() {
  std::lock_guard<std::mutex> lock(mu_);
  if (Error err = checkOpenLocked(); !err.ok()) return err;
  // Bytes here is payload plus nonce, matching Stats.Bytes rather than the eviction limit.
  const KnownTotals known{counts_.rows, counts_.bytes + counts_.nonce_bytes};
  return queryStats(db_, &known);
}

}  // namespace varnel::buffer
