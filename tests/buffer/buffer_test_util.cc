/*
 * Implements the second, raw connection that the buffer tests use to read and alter buffer files
 * outside the Buffer. Each helper fails the test on a SQLite error instead of returning it.
 */
#include "buffer/buffer_test_util.h"

#include <gtest/gtest.h>

#include "buffer/sqlite.h"

namespace varnel::buffer::testing {

RawDb::RawDb(const std::filesystem::path& path) {
  // Opening with CREATE lets tests build a file by hand before any Buffer has touched it.
  EXPECT_EQ(sqlite3_open_v2(SqlitePath(path).c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  // Waits up to 5000 ms for locks held by the buffer's own connection instead of failing at once.
  sqlite3_busy_timeout(db_, 5000);
}

RawDb::~RawDb() { sqlite3_close_v2(db_); }

void RawDb::Exec(const std::string& sql) {
  Error err = buffer::Exec(db_, sql.c_str());
  EXPECT_TRUE(err.ok()) << sql << ": " << err.message();
}

int64_t RawDb::Int(const std::string& sql) {
  Result<Stmt> stmt = Stmt::Prepare(db_, sql);
  EXPECT_TRUE(stmt.ok()) << sql << ": " << stmt.error().message();
  if (!stmt.ok()) return -1;
  Result<bool> row = stmt->Step();
  EXPECT_TRUE(row.ok()) << sql;
  // Returns -1 only when preparing the statement fails. A missing row and a failed step both give
  // 0.
  return row.ok() && *row ? stmt->Int64(0) : 0;
}

std::vector<std::string> RawDb::Column(const std::string& sql) {
  std::vector<std::string> out;
  Result<Stmt> stmt = Stmt::Prepare(db_, sql);
  EXPECT_TRUE(stmt.ok()) << sql << ": " << stmt.error().message();
  if (!stmt.ok()) return out;
  for (;;) {
    Result<bool> row = stmt->Step();
    EXPECT_TRUE(row.ok()) << sql;
    if (!row.ok() || !*row) break;
    // Blob reads each value as raw bytes, so text and blob columns come back alike.
    out.push_back(stmt->Blob(0));
  }
  return out;
}

}  // namespace varnel::buffer::testing
