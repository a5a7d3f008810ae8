// Small RAII helpers over the SQLite C API, internal to the buffer.
//
// Errors carry SQLite's own message for the connection (for example
// "no such table: buffer_counters"), so callers can recognise them by text.
#ifndef VARNEL_BUFFER_SQLITE_H_
#define VARNEL_BUFFER_SQLITE_H_

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace varnel::buffer {

// The connection's last error message as an Error.
Error DbError(sqlite3* db);

// Runs one or more statements that return no rows of interest.
Error Exec(sqlite3* db, const char* sql);

// The path in the form SQLite's open functions take (UTF-8).
std::string SqlitePath(const std::filesystem::path& path);

// A prepared statement. Move-only; finalized on destruction.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // `persistent` hints that the statement is kept and reused many times.
  static Result<Stmt> Prepare(sqlite3* db, std::string_view sql, bool persistent = false);

  // Binds are 1-based. Text and blobs are copied by SQLite.
  void BindInt64(int index, int64_t value);
  void BindText(int index, std::string_view value);
  void BindBlob(int index, std::string_view value);

  // Advances: true when a row is available, false when done; the error of
  // the statement otherwise.
  Result<bool> Step();
  // Runs a statement to completion, ignoring rows.
  Error Run();
  // Makes the statement ready for new binds and steps (keeps nothing bound).
  void Reset();

  bool IsNull(int column) const;
  int64_t Int64(int column) const;
  std::string Blob(int column) const;  // also works for text columns
  std::string Text(int column) const;

 private:
  explicit Stmt(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_ = nullptr;
};

// Resets a statement when leaving a scope, so an early return never leaves
// it active (an active read would hold the snapshot open).
class StmtReset {
 public:
  explicit StmtReset(Stmt& stmt) : stmt_(stmt) {}
  ~StmtReset() { stmt_.Reset(); }
  StmtReset(const StmtReset&) = delete;
  StmtReset& operator=(const StmtReset&) = delete;

 private:
  Stmt& stmt_;
};

}  // namespace varnel::buffer

#endif  // VARNEL_BUFFER_SQLITE_H_
