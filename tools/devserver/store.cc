/*
 * Keeps what the local service receives in one SQLite database, on disk or in memory, behind a
 * Store whose query methods hold mu_ for their whole run. Open creates the schema. Devices are
 * tied to invite codes and to the SHA-256 of their upload token, and StoreBatch writes a batch's
 * events, rejections and counts in one transaction. Stmt and Transaction wrap the C API: Stmt
 * keeps the first error and skips later calls, so chained calls report it once at the end.
 */
#include "tools/devserver/store.h"

#include <sqlite3.h>

#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/random.h"
#include "base/ulid.h"

namespace varnel::tools::devserver {

// Register returns this shared value for an unknown invite code; database failures carry SQLite's
// message instead.
const Error kErrUnknownInvite = Error::New("unknown invite code");

namespace {

// Every statement uses IF NOT EXISTS, so opening an existing file keeps its rows. The UNIQUE
// event_id is what StoreBatch's INSERT OR IGNORE relies on to find duplicates, and devices hold
// only a hash of the token.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS invites (
  code TEXT PRIMARY KEY,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (
  device_id TEXT PRIMARY KEY,
  token_sha256 TEXT NOT NULL UNIQUE,
  invite_code TEXT NOT NULL,
  plugin_version TEXT NOT NULL,
  os TEXT NOT NULL,
  registered_at TEXT NOT NULL,
  revoked_at TEXT
);
CREATE TABLE IF NOT EXISTS batches (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  batch_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  upload_reason TEXT NOT NULL,
  received_at TEXT NOT NULL,
  accepted INTEGER NOT NULL,
  duplicates INTEGER NOT NULL,
  rejected INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id TEXT NOT NULL UNIQUE,
  event_type TEXT NOT NULL,
  occurred_at TEXT NOT NULL,
  session_id TEXT NOT NULL,
  payload TEXT NOT NULL,
  device_id TEXT NOT NULL,
  batch_id TEXT NOT NULL,
  upload_reason TEXT NOT NULL,
  received_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS events_by_type ON events(event_type);
CREATE TABLE IF NOT EXISTS rejections (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  batch_id TEXT NOT NULL,
  reason TEXT NOT NULL,
  error TEXT NOT NULL,
  received_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS heartbeats (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id TEXT NOT NULL,
  received_at TEXT NOT NULL,
  body TEXT NOT NULL
);
)sql";

// Reads the connection's latest error message, so it has to be called right after the failing
// call, before another call on db replaces it.
Error SqliteError(sqlite3* db, std::string_view what) {
  return Error::New(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
}

// One prepared statement; binds by position and steps through rows.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    // A failed prepare is kept in error_ and later Bind, Reset and Step calls are skipped, so a
    // chain such as Stmt(...).Bind(...).Run() reports the prepare error once.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      error_ = SqliteError(db, "prepare");
    }
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so temporaries such as NowText(now) may be
    // destroyed before the statement steps.
    if (error_.ok()) sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int index, int64_t value) {
    if (error_.ok()) sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  // Makes the statement ready to run again with new bindings.
  Stmt& Reset() {
    if (error_.ok()) {
      sqlite3_reset(stmt_);
      // A reset alone keeps the old bindings; clearing them makes any parameter left unbound read
      // as NULL instead of the previous event's value.
      sqlite3_clear_bindings(stmt_);
    }
    return *this;
  }
  // Next row: true with a row, false when done; errors are kept in error().
  bool Step() {
    // Once an error is kept, the statement is never stepped again, so a loop over Step ends and
    // the caller then checks error().
    if (!error_.ok()) return false;
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) error_ = SqliteError(db_, "step");
    return false;
  }
  // Runs a statement that returns no rows.
  Error Run() {
    Step();
    return error_;
  }
  std::string Text(int col) const {
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    // A SQL NULL reads as the empty string here, which is why Devices checks IsNull for
    // revoked_at.
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p));
  }
  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  bool IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  const Error& error() const { return error_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  Error error_;
};

// Rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {
    // IMMEDIATE takes the write lock at the start rather than at the first write, waiting up to
    // the busy timeout set in Open.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      error_ = SqliteError(db, "begin");
    }
  }
  ~Transaction() {
    // Only a transaction that began and was not committed is rolled back; a failed BEGIN left
    // nothing open.
    if (!done_ && error_.ok()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Error Commit() {
    if (!error_.ok()) return error_;
    // A failed COMMIT leaves done_ false, so the destructor still issues ROLLBACK.
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return SqliteError(db_, "commit");
    done_ = true;
    return Error();
  }
  const Error& error() const { return error_; }

 private:
  sqlite3* db_;
  bool done_ = false;
  Error error_;
};

std::string NowText(Time now) { return FormatRFC3339Nano(now.UTC()); }

// Integer-valued groups of one query as a JSON object {key: count}.
Result<Json> CountsBy(sqlite3* db, const char* sql) {
  Stmt q(db, sql);
  Json out = Json::object();
  while (q.Step()) out[q.Text(0)] = q.Int(1);
  // A failed step ends the loop early, and the partial counts are dropped in favour of the error.
  if (!q.error().ok()) return q.error();
  return out;
}

Result<int64_t> Scalar(sqlite3* db, const char* sql) {
  Stmt q(db, sql);
  // No row gives 0; each query passed here is an aggregate that yields one row.
  int64_t v = q.Step() ? q.Int(0) : 0;
  if (!q.error().ok()) return q.error();
  return v;
}

Json ParsedOrText(const std::string& text) {
  std::optional<Json> j = ParseJson(text);
  // A stored body that is not valid JSON comes back as a JSON string of its text, so the answer
  // stays valid JSON.
  return j ? std::move(*j) : Json(text);
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  std::string name = path.empty() ? ":memory:" : path.string();
  // NOMUTEX opens the connection without SQLite's per-connection mutex, leaving the serialising of
  // db_ to mu_.
  int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle that carries the message; sqlite3_errstr covers
    // the case without a handle. The handle is closed either way, and closing null does nothing.
    Error err = Error::New(fmt::format("open {}: {}", name, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close(db);
    return err;
  }
  // Owning db at once means every later error return closes the connection through ~Store.
  std::unique_ptr<Store> store(new Store(db));
  sqlite3_busy_timeout(db, 5000);
  if (!path.empty()) {
    // What arrives (prompts, paths) is the user's own data: owner-only, also
    // for the journal files, which take the database file's mode.
    if (Error e = SetMode(path, kPrivateFileMode); !e.ok()) return e;
    if (Error e = store->Exec("PRAGMA journal_mode=WAL"); !e.ok()) return e;
  }
  if (Error e = store->Exec(kSchema); !e.ok()) return Error::Wrap(e, "create schema");
  return store;
}

Store::~Store() { sqlite3_close(db_); }

Error Store::Exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error err = Error::New(msg != nullptr ? msg : "sqlite error");
    sqlite3_free(msg);
    return err;
  }
  return Error();
}

Error Store::AddInvite(const std::string& code, Time now) {
  std::lock_guard lock(mu_);
  // OR IGNORE makes re-adding a known code succeed and keep its first created_at.
  return Stmt(db_, "INSERT OR IGNORE INTO invites(code, created_at) VALUES(?, ?)")
      .Bind(1, code)
      .Bind(2, NowText(now))
      .Run();
}

Result<Registration> Store::Register(const std::string& invite_code, const std::string& plugin_version,
                                     const std::string& os, Time now) {
  std::lock_guard lock(mu_);
  Stmt q(db_, "SELECT 1 FROM invites WHERE code = ?");
  q.Bind(1, invite_code);
  // False means either no such invite or an error; the error is checked first so that a database
  // failure is not reported as an unknown code.
  bool known = q.Step();
  if (!q.error().ok()) return q.error();
  if (!known) return kErrUnknownInvite;
  Registration reg;
  // The token is 32 random bytes as 64 hex characters behind a prefix. Only its SHA-256 is stored,
  // so this return is the only place the token itself appears.
  reg.device_id = "dev_" + NewMonotonicUlid(now);
  reg.upload_token = "vtk_" + HexEncode(RandomBytes(32));
  Error err = Stmt(db_,
                   "INSERT INTO devices(device_id, token_sha256, invite_code, plugin_version, os, registered_at) "
                   "VALUES(?, ?, ?, ?, ?, ?)")
                  .Bind(1, reg.device_id)
                  .Bind(2, Sha256Hex(reg.upload_token))
                  .Bind(3, invite_code)
                  .Bind(4, plugin_version)
                  .Bind(5, os)
                  .Bind(6, NowText(now))
                  .Run();
  if (!err.ok()) return err;
  return reg;
}

Result<std::optional<Device>> Store::FindByToken(const std::string& token) {
  std::lock_guard lock(mu_);
  Stmt q(db_,
         "SELECT device_id, plugin_version, os, registered_at, revoked_at FROM devices WHERE token_sha256 = ?");
  q.Bind(1, Sha256Hex(token));
  if (!q.Step()) {
    if (!q.error().ok()) return q.error();
    return std::optional<Device>();
  }
  // The device is returned whether or not it is revoked; a NULL revoked_at reads as "".
  return std::optional<Device>(Device{q.Text(0), q.Text(1), q.Text(2), q.Text(3), q.Text(4)});
}

Result<int> Store::Revoke(const std::string& device_id, Time now) {
  std::lock_guard lock(mu_);
  // An empty device_id satisfies "? = ''" and revokes every device not yet revoked; devices
  // already revoked keep their first revoked_at.
  Stmt q(db_, "UPDATE devices SET revoked_at = ? WHERE revoked_at IS NULL AND (? = '' OR device_id = ?)");
  Error err = q.Bind(1, NowText(now)).Bind(2, device_id).Bind(3, device_id).Run();
  if (!err.ok()) return err;
  // Counts the rows this UPDATE changed, e.g. 0 for an unknown id or one already revoked.
  return sqlite3_changes(db_);
}

Result<BatchOutcome> Store::StoreBatch(const std::string& device_id, const Batch& batch,
                                       const std::vector<RejectedEvent>& extra_rejected, Time now) {
  std::lock_guard lock(mu_);
  const std::string received = NowText(now);
  // Every insert shares this transaction. An error return destroys tx uncommitted and rolls it
  // back, so a batch is stored whole or not at all.
  Transaction tx(db_);
  if (!tx.error().ok()) return tx.error();
  BatchOutcome out;
  Stmt insert(db_,
              "INSERT OR IGNORE INTO events(event_id, event_type, occurred_at, session_id, payload, device_id, "
              "batch_id, upload_reason, received_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const IncomingEvent& e : batch.events) {
    Error err = insert.Reset()
                    .Bind(1, e.event_id)
                    .Bind(2, e.event_type)
                    .Bind(3, e.occurred_at)
                    .Bind(4, e.session_id)
                    .Bind(5, DumpJson(e.payload))
                    .Bind(6, device_id)
                    .Bind(7, batch.batch_id)
                    .Bind(8, batch.upload_reason)
                    .Bind(9, received)
                    .Run();
    // After a successful insert, changes() is 1 for a new event_id and 0 when OR IGNORE skipped an
    // id already stored by this batch or an earlier one; e.g. ids a, b, a give accepted [a, b] and
    // duplicates [a].
    if (!err.ok()) return err;
    (sqlite3_changes(db_) == 1 ? out.accepted : out.duplicates).push_back(e.event_id);
  }
  out.rejected = batch.rejected;
  // Rejections found while parsing come first, then the caller's, and both count toward the batch
  // row.
  out.rejected.insert(out.rejected.end(), extra_rejected.begin(), extra_rejected.end());
  for (const RejectedEvent& r : out.rejected) {
    Error err = Stmt(db_,
                     "INSERT INTO rejections(event_id, device_id, batch_id, reason, error, received_at) "
                     "VALUES(?, ?, ?, ?, ?, ?)")
                    .Bind(1, r.event_id)
                    .Bind(2, device_id)
                    .Bind(3, batch.batch_id)
                    .Bind(4, r.reason)
                    .Bind(5, r.error)
                    .Bind(6, received)
                    .Run();
    if (!err.ok()) return err;
  }
  Error err = Stmt(db_,
                   "INSERT INTO batches(batch_id, device_id, upload_reason, received_at, accepted, duplicates, "
                   "rejected) VALUES(?, ?, ?, ?, ?, ?, ?)")
                  .Bind(1, batch.batch_id)
                  .Bind(2, device_id)
                  .Bind(3, batch.upload_reason)
                  .Bind(4, received)
                  .Bind(5, static_cast<int64_t>(out.accepted.size()))
                  .Bind(6, static_cast<int64_t>(out.duplicates.size()))
                  .Bind(7, static_cast<int64_t>(out.rejected.size()))
                  .Run();
  // The batch row records the three list sizes, which Stats sums into accepted_total,
  // duplicates_total and rejected_total.
  if (!err.ok()) return err;
  if (Error c = tx.Commit(); !c.ok()) return c;
  return out;
}

Error Store::RecordHeartbeat(const std::string& device_id, const Json& body, Time now) {
  std::lock_guard lock(mu_);
  return Stmt(db_, "INSERT INTO heartbeats(device_id, received_at, body) VALUES(?, ?, ?)")
      .Bind(1, device_id)
      .Bind(2, NowText(now))
      .Bind(3, DumpJson(body))
      .Run();
}

Result<Json> Store::Stats() {
  std::lock_guard lock(mu_);
  Json out = Json::object();
  struct Group {
    const char* key;
    const char* sql;
  };
  for (const Group& g : {
           Group{"events_by_kind", "SELECT event_type, COUNT(*) FROM events GROUP BY event_type"},
           Group{"events_by_upload_reason", "SELECT upload_reason, COUNT(*) FROM events GROUP BY upload_reason"},
           Group{"batches_by_upload_reason", "SELECT upload_reason, COUNT(*) FROM batches GROUP BY upload_reason"},
           Group{"rejected_by_reason", "SELECT reason, COUNT(*) FROM rejections GROUP BY reason"},
       }) {
    Result<Json> counts = CountsBy(db_, g.sql);
    if (!counts.ok()) return counts.error();
    out[g.key] = std::move(*counts);
  }
  struct Count {
    const char* key;
    const char* sql;
  };
  for (const Count& c : {
           Count{"events_total", "SELECT COUNT(*) FROM events"},
           Count{"accepted_total", "SELECT COALESCE(SUM(accepted), 0) FROM batches"},
           Count{"duplicates_total", "SELECT COALESCE(SUM(duplicates), 0) FROM batches"},
           Count{"rejected_total", "SELECT COALESCE(SUM(rejected), 0) FROM batches"},
           Count{"batches_total", "SELECT COUNT(*) FROM batches"},
           Count{"devices_total", "SELECT COUNT(*) FROM devices"},
           Count{"devices_revoked", "SELECT COUNT(*) FROM devices WHERE revoked_at IS NOT NULL"},
           Count{"heartbeats_total", "SELECT COUNT(*) FROM heartbeats"},
       }) {
    Result<int64_t> v = Scalar(db_, c.sql);
    if (!v.ok()) return v.error();
    out[c.key] = *v;
  }
  // Token sums over the stored token_usage events (per-call counts).
  Json tokens = Json::object();
  for (const char* key : {"input_tokens", "cached_input_tokens", "output_tokens", "reasoning_output_tokens",
                          "total_tokens"}) {
    // The path is bound as a parameter, e.g. "$.input_tokens". Rows with invalid JSON are skipped,
    // and a missing key yields NULL, which SUM ignores, so with no matching rows the sum is 0.
    Stmt q(db_, "SELECT COALESCE(SUM(CAST(json_extract(payload, ?) AS INTEGER)), 0) FROM events "
                "WHERE event_type = 'token_usage' AND json_valid(payload)");
    q.Bind(1, fmt::format("$.{}", key));
    int64_t sum = q.Step() ? q.Int(0) : 0;
    if (!q.error().ok()) return q.error();
    tokens[key] = sum;
  }
  out["tokens"] = std::move(tokens);
  // seq grows with each insert, so the highest seq is the latest heartbeat whatever the clock
  // said.
  Stmt last(db_, "SELECT device_id, received_at, body FROM heartbeats ORDER BY seq DESC LIMIT 1");
  if (last.Step()) {
    out["last_heartbeat"] = {{"device_id", last.Text(0)}, {"received_at", last.Text(1)},
                             {"body", ParsedOrText(last.Text(2))}};
  } else {
    out["last_heartbeat"] = nullptr;
  }
  if (!last.error().ok()) return last.error();
  return out;
}

Result<Json> Store::Events(const std::string& kind, int64_t limit) {
  std::lock_guard lock(mu_);
  // The newest `limit` rows, returned oldest first.
  Stmt q(db_,
         "SELECT event_id, event_type, occurred_at, session_id, payload, device_id, batch_id, upload_reason, "
         "received_at FROM (SELECT * FROM events WHERE (? = '' OR event_type = ?) ORDER BY seq DESC LIMIT ?) "
         "ORDER BY seq");
  // A limit of 0 or less binds -1, which SQLite reads as no limit, and an empty kind matches every
  // type; e.g. limit 2 over seq 1..5 selects 5 and 4 and returns 4, 5.
  q.Bind(1, kind).Bind(2, kind).Bind(3, limit > 0 ? limit : -1);
  Json list = Json::array();
  while (q.Step()) {
    Json e = {{"event_id", q.Text(0)},  {"event_type", q.Text(1)}, {"occurred_at", q.Text(2)},
              {"payload", ParsedOrText(q.Text(4))}, {"device_id", q.Text(5)}, {"batch_id", q.Text(6)},
              {"upload_reason", q.Text(7)}, {"received_at", q.Text(8)}};
    // An empty session_id, stored when the event had none, is left out of the answer.
    if (!q.Text(3).empty()) e["session_id"] = q.Text(3);
    list.push_back(std::move(e));
  }
  if (!q.error().ok()) return q.error();
  return Json{{"events", std::move(list)}};
}

Result<Json> Store::Devices() {
  std::lock_guard lock(mu_);
  Stmt q(db_,
         "SELECT device_id, invite_code, plugin_version, os, registered_at, revoked_at FROM devices ORDER BY "
         "registered_at");
  Json list = Json::array();
  while (q.Step()) {
    list.push_back({{"device_id", q.Text(0)}, {"invite_code", q.Text(1)}, {"plugin_version", q.Text(2)},
                    {"os", q.Text(3)}, {"registered_at", q.Text(4)},
                    {"revoked_at", q.IsNull(5) ? Json(nullptr) : Json(q.Text(5))}});
  }
  if (!q.error().ok()) return q.error();
  return Json{{"devices", std::move(list)}};
}

Result<Json> Store::Heartbeats(int64_t limit) {
  std::lock_guard lock(mu_);
  Stmt q(db_, "SELECT device_id, received_at, body FROM heartbeats ORDER BY seq DESC LIMIT ?");
  // Unlike Events, heartbeats come newest first; a limit of 0 or less returns all of them.
  q.Bind(1, limit > 0 ? limit : -1);
  Json list = Json::array();
  while (q.Step()) {
    list.push_back({{"device_id", q.Text(0)}, {"received_at", q.Text(1)}, {"body", ParsedOrText(q.Text(2))}});
  }
  if (!q.error().ok()) return q.error();
  return Json{{"heartbeats", std::move(list)}};
}

}  // namespace varnel::tools::devserver
