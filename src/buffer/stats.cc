/*
 * Reads buffer statistics from an SQLite file. queryStats counts waiting events and finds their
 * oldest creation time, adds dead-letter figures when that table can be read, and takes eviction
 * counters from queryEvictionStats. ReadStats opens a file read-only for one call of queryStats.
 */
#include <sqlite3.h>

#include <system_error>

#include "buffer/buffer.h"
#include "buffer/sqlite.h"
#include "buffer/stats_query.h"

namespace varnel::buffer {

Result<EvictionStats> queryEvictionStats(sqlite3* db) {
  EvictionStats out;
  // Each MAX(CASE ...) picks one key's value out of the key/value rows; an aggregate without GROUP
  // BY always yields one row, and an absent key reads as NULL and leaves its field unset.
  Result<Stmt> stmt = Stmt::Prepare(
      db,
      "SELECT MAX(CASE WHEN key = 'evicted_events_total' THEN value END), "
      "MAX(CASE WHEN key = 'last_evicted_at' THEN value END) FROM buffer_counters");
  Result<bool> row = stmt.ok() ? stmt->Step() : Result<bool>(stmt.error());
  if (!row.ok()) {
    // Files written before the counters existed have no such table.
    if (row.error().message().find("no such table: buffer_counters") != std::string::npos) return out;
    return row.error();
  }
  if (*row) {
    if (!stmt->IsNull(0)) out.total = stmt->Int64(0);
    if (!stmt->IsNull(1)) {
      out.last_evicted_millis = stmt->Int64(1);
      out.has_last_evicted = true;
    }
  }
  return out;
}

Result<Stats> queryStats(sqlite3* db, const KnownTotals* known) {
  Stats stats;
  {
    // Without known totals, an empty events table still gives one row: COUNT 0, a SUM coalesced to
    // 0 and a NULL oldest time.
    Result<Stmt> stmt = Stmt::Prepare(
        db, known != nullptr
                ? "SELECT MIN(created_at) FROM events"
                : "SELECT COUNT(*), COALESCE(SUM(length(payload) + length(nonce)), 0), MIN(created_at) FROM events");
    if (!stmt.ok()) return stmt.error();
    Result<bool> row = stmt->Step();
    if (!row.ok()) return row.error();
    if (*row) {
      // MIN(created_at) is column 0 of the short query and column 2 of the full one.
      int oldest_column = 0;
      if (known != nullptr) {
        stats.Rows = known->rows;
        stats.Bytes = known->bytes;
      } else {
        stats.Rows = stmt->Int64(0);
        stats.Bytes = stmt->Int64(1);
        oldest_column = 2;
      }
      if (!stmt->IsNull(oldest_column)) stats.OldestCreatedAt = Time::FromUnixMillis(stmt->Int64(oldest_column));
    }
  }
  {
    // Dead letters are informative only; a missing or unreadable table
    // leaves the two fields at zero.
    Result<Stmt> stmt = Stmt::Prepare(db, "SELECT COUNT(*), MAX(dead_lettered_at) FROM dead_letter_events");
    if (stmt.ok()) {
      Result<bool> row = stmt->Step();
      if (row.ok() && *row) {
        stats.DeadLetters = stmt->Int64(0);
        if (!stmt->IsNull(1)) stats.LastDeadLetterAt = Time::FromUnixMillis(stmt->Int64(1));
      }
    }
  }
  Result<EvictionStats> evictions = queryEvictionStats(db);
  if (!evictions.ok()) return evictions.error();
  stats.EvictedEvents = evictions->total;
  if (evictions->has_last_evicted) stats.LastEvictedAt = Time::FromUnixMillis(evictions->last_evicted_millis);
  return stats;
}

Result<Stats> ReadStats(const std::filesystem::path& path) {
  // Opening read-only never creates the file, but say plainly that it is
  // missing rather than leave it to SQLite's generic text.
  std::error_code ec;
  // With an error_code, a failed existence check does not throw; it is reported as a missing file.
  if (!std::filesystem::exists(path, ec)) {
    return Error::New(std::string(sqlite3_errstr(SQLITE_CANTOPEN)) + ": no such file or directory");
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(SqlitePath(path).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Result<Stats> stats = rc == SQLITE_OK ? queryStats(db) : Result<Stats>(DbError(db));
  // The handle is closed even when opening failed, since SQLite can hand back a handle in that
  // case too.
  sqlite3_close_v2(db);
  return stats;
}

}  // namespace varnel::buffer
