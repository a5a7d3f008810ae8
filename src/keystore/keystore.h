// The credential keystore: a small string-to-string store in one JSON file,
// ~/.config/varnel/keystore.json, holding the service base URL, the device
// identity, the upload token and the buffer key.
//
// One process-wide instance is created at start-up (InitProcessKeystore) and
// reached through ProcessKeystore(). Get/Set on one instance are serialised by
// its mutex; across processes the last whole-file write wins.
#ifndef VARNEL_KEYSTORE_KEYSTORE_H_
#define VARNEL_KEYSTORE_KEYSTORE_H_

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace varnel::keystore {

// Identity of the "not found" error of Get.
extern const Error kErrNotFound;

// Key names used by the system.
inline constexpr const char* kBaseURLKey = "base_url";
inline constexpr const char* kDeviceIDKey = "device_id";
inline constexpr const char* kUploadTokenKey = "upload_token";
inline constexpr const char* kBufferKeyKey = "buffer-encryption-key";

class Keystore {
 public:
  virtual ~Keystore() = default;
  virtual Error Delete(const std::string& key) = 0;
  // The stored text; kErrNotFound ("not found") when the key is absent, or
  // the read/parse failure.
  virtual Result<std::string> Get(const std::string& key) = 0;
  virtual Error Set(const std::string& key, const std::string& value) = 0;
};

// The keystore file of the current user: <home>/.config/varnel/keystore.json
// (the temporary directory stands in for an unknown home).
std::filesystem::path DefaultKeystorePath();

// A file-backed store at DefaultKeystorePath(); creates its directory (0700),
// ignoring failure, and reads nothing yet.
std::unique_ptr<Keystore> NewFileStore();
// The same at an explicit path (tests).
std::unique_ptr<Keystore> NewFileStoreAt(std::filesystem::path path);

// The process-wide instance. InitProcessKeystore is called once by the entry
// point before dispatch; tests may install their own store.
void InitProcessKeystore(std::unique_ptr<Keystore> store);
Keystore& ProcessKeystore();

// Reads a key treating any error as "".
std::string GetOrEmpty(Keystore& store, const std::string& key);

// The registration check: base_url, device_id and upload_token all
// non-empty in the process-wide store, else "not registered; run `varnel
// init --base-url <url> <invite_code>`".
Error EnsureRegistered();

}  // namespace varnel::keystore

#endif  // VARNEL_KEYSTORE_KEYSTORE_H_
