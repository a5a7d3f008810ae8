// The local service's storage: invite codes, devices, received events,
// batches, rejections and heartbeats in one SQLite file (or in memory).
//
// Upload tokens are kept only as SHA-256 digests; the clear token is handed
// out once, by Register. Thread-safe: one connection behind a mutex.
#ifndef VARNEL_TOOLS_DEVSERVER_STORE_H_
#define VARNEL_TOOLS_DEVSERVER_STORE_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "tools/devserver/batch.h"

struct sqlite3;

namespace varnel::tools::devserver {

// Identity of "the invite code is not known" errors.
extern const Error kErrUnknownInvite;

struct Device {
  std::string device_id;
  std::string plugin_version;
  std::string os;
  std::string registered_at;
  std::string revoked_at;  // "" while the device is not revoked
};

struct Registration {
  std::string device_id;
  std::string upload_token;
};

// What the service answers for one batch.
struct BatchOutcome {
  std::vector<std::string> accepted;
  std::vector<std::string> duplicates;
  std::vector<RejectedEvent> rejected;
};

class Store {
 public:
  // Opens (creating when needed) the database at `path`; an empty path keeps
  // everything in memory.
  static Result<std::unique_ptr<Store>> Open(const std::filesystem::path& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Error AddInvite(const std::string& code, Time now);

  // Exchanges a known invite code for a new device id and upload token.
  // Invite codes stay usable. Fails with kErrUnknownInvite.
  Result<Registration> Register(const std::string& invite_code, const std::string& plugin_version,
                                const std::string& os, Time now);

  // The device that holds `token`, or nullopt.
  Result<std::optional<Device>> FindByToken(const std::string& token);

  // Revokes one device, or every device when `device_id` is empty. Returns
  // how many devices were newly revoked.
  Result<int> Revoke(const std::string& device_id, Time now);

  // Stores a batch in one transaction: each event of `batch.events` whose id
  // is new is accepted, a known id is a duplicate (also within the batch);
  // `extra_rejected` holds events refused by rules and is recorded with
  // `batch.rejected`.
  Result<BatchOutcome> StoreBatch(const std::string& device_id, const Batch& batch,
                                  const std::vector<RejectedEvent>& extra_rejected, Time now);

  Error RecordHeartbeat(const std::string& device_id, const Json& body, Time now);

  // Counts of what arrived; see the admin stats answer.
  Result<Json> Stats();
  // Stored events in arrival order: all, or those of `kind`; at most `limit`
  // of the newest when limit > 0.
  Result<Json> Events(const std::string& kind, int64_t limit);
  Result<Json> Devices();
  // The newest `limit` heartbeats, newest first.
  Result<Json> Heartbeats(int64_t limit);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  Error Exec(const char* sql);

  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace varnel::tools::devserver

#endif  // VARNEL_TOOLS_DEVSERVER_STORE_H_
