// Shared fixtures of the buffer tests: an in-memory keystore, event
// builders and a second connection for looking into (or damaging) the file.
#ifndef VARNEL_TESTS_BUFFER_BUFFER_TEST_UTIL_H_
#define VARNEL_TESTS_BUFFER_BUFFER_TEST_UTIL_H_

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "buffer/buffer.h"
#include "event/event.h"
#include "keystore/keystore.h"

namespace varnel::buffer::testing {

class FakeKeystore : public keystore::Keystore {
 public:
  Error Delete(const std::string& key) override {
    values.erase(key);
    return Error();
  }
  Result<std::string> Get(const std::string& key) override {
    if (!get_error.ok()) return get_error;
    auto it = values.find(key);
    if (it == values.end()) return keystore::kErrNotFound;
    return it->second;
  }
  Error Set(const std::string& key, const std::string& value) override {
    if (!set_error.ok()) return set_error;
    values[key] = value;
    return Error();
  }

  std::map<std::string, std::string> values;
  Error get_error;
  Error set_error;
};

// An event of kind tool_ran at `millis` since the epoch.
inline event::Event MakeEvent(const std::string& id, int64_t millis, Json payload = Json::object()) {
  event::Event e;
  e.ID = id;
  e.Type = event::kToolRan;
  e.OccurredAt = Time::FromUnixMillis(millis);
  e.SessionID = "sess-1";
  e.Payload = std::move(payload);
  return e;
}

inline std::vector<std::string> Ids(const std::vector<event::Event>& events) {
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.ID);
  return ids;
}

// A separate connection to a buffer file, as another process would have.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path);
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Runs statements; fails the test on error.
  void Exec(const std::string& sql);
  // The first column of the first row as an integer (0 when no row).
  int64_t Int(const std::string& sql);
  // The first column of every row as text.
  std::vector<std::string> Column(const std::string& sql);
  sqlite3* db() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace varnel::buffer::testing

#endif  // VARNEL_TESTS_BUFFER_BUFFER_TEST_UTIL_H_
