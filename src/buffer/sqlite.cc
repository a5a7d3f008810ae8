/*
 * Wraps the SQLite C API so that return codes become Error and Result values carrying the
 * connection's message. Stmt owns one prepared statement: Prepare creates it, the Bind calls fill
 * 1-based parameters, Step or Run drive it, the column readers read the current row, and Reset
 * returns it to an unbound, ready state for reuse.
 */
#include "buffer/sqlite.h"

#include <utility>

namespace varnel::buffer {

Error DbError(sqlite3* db) {
  // sqlite3_open_v2 can leave the handle null when it cannot allocate one, so there is no
  // connection message to read.
  if (db == nullptr) return Error::New("out of memory");
  return Error::New(sqlite3_errmsg(db));
}

Error Exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    // The message from sqlite3_exec must be released with sqlite3_free, so it is copied into the
    // Error first.
    Error err = Error::New(msg != nullptr ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    return err;
  }
  return Error();
}

std::string SqlitePath(const std::filesystem::path& path) {
  std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

Stmt::Stmt(Stmt&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    // The moved-from statement is left null, so its own destructor finalizes nothing.
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Result<Stmt> Stmt::Prepare(sqlite3* db, std::string_view sql, bool persistent) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                              persistent ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return DbError(db);
  }
  return Stmt(stmt);
}

void Stmt::BindInt64(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void Stmt::BindText(int index, std::string_view value) {
  sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Stmt::BindBlob(int index, std::string_view value) {
  // A zero-length blob must still be a blob, not NULL.
  sqlite3_bind_blob64(stmt_, index, value.empty() ? "" : value.data(), value.size(),
                      SQLITE_TRANSIENT);
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code, such as a busy or constraint failure, reports the message of the statement's
  // own connection.
  return DbError(sqlite3_db_handle(stmt_));
}

Error Stmt::Run() {
  for (;;) {
    Result<bool> row = Step();
    if (!row.ok()) return row.error();
    if (!*row) return Error();
  }
}

void Stmt::Reset() {
  sqlite3_reset(stmt_);
  // Clearing the bindings too means a reused statement never carries parameters from its last run
  // into the next.
  sqlite3_clear_bindings(stmt_);
}

bool Stmt::IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int64_t Stmt::Int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Stmt::Blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  // The byte count is read after the pointer, the order SQLite needs for the length to match the
  // returned value; a NULL column gives an empty string.
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return std::string();
  return std::string(static_cast<const char*>(data), static_cast<size_t>(size));
}

std::string Stmt::Text(int column) const {
  const unsigned char* data = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return std::string();
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace varnel::buffer
