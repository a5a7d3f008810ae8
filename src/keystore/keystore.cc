#include "keystore/keystore.h"

#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/json.h"

namespace varnel::keystore {

const Error kErrNotFound = Error::New("not found");

namespace {

using Members = std::map<std::string, std::string>;

// A store in one JSON file. Every call reads the file again, so values that
// another process wrote are seen at once; writes replace the file atomically
// so a reader (here or in another process) always sees a whole document.
class fileStore final : public Keystore {
 public:
  explicit fileStore(std::filesystem::path path) : path_(std::move(path)) {}

  Error Delete(const std::string& key) override {
    std::lock_guard<std::mutex> lock(mu_);
    Result<Members> members = load();
    if (!members.ok()) return members.error();
    if (members->erase(key) == 0) return Error();
    return save(*members);
  }

  Result<std::string> Get(const std::string& key) override {
    std::lock_guard<std::mutex> lock(mu_);
    Result<Members> members = load();
    if (!members.ok()) return members.error();
    auto it = members->find(key);
    if (it == members->end()) return kErrNotFound;
    return it->second;
  }

  Error Set(const std::string& key, const std::string& value) override {
    std::lock_guard<std::mutex> lock(mu_);
    Result<Members> members = load();
    if (!members.ok()) return members.error();
    (*members)[key] = value;
    return save(*members);
  }

 private:
  // The file's members; a missing file is empty. A file that is not a JSON
  // object of strings is refused (and so never overwritten by Set), because
  // rewriting it would silently drop whatever it held.
  Result<Members> load() const {
    Result<std::string> data = ReadFile(path_);
    if (!data.ok()) {
      if (data.error().Is(kErrNotExist)) return Members{};
      return data.error();
    }
    std::optional<Json> doc = ParseJson(*data);
    if (!doc.has_value()) return Error::New("parse keystore " + path_.string() + ": invalid JSON");
    if (!doc->is_object()) return Error::New("parse keystore " + path_.string() + ": not a JSON object");
    Members members;
    for (const auto& [name, value] : doc->items()) {
      if (!value.is_string()) {
        return Error::New("parse keystore " + path_.string() + ": member " + JsonQuote(name) + " is not a string");
      }
      members.emplace(name, value.get<std::string>());
    }
    return members;
  }

  // Compact JSON with members in ascending byte order of their names (Json
  // keeps its keys sorted), replaced atomically with owner-only access.
  Error save(const Members& members) const {
    Json doc = Json::object();
    for (const auto& [name, value] : members) doc[name] = value;
    return WriteFileAtomic(path_, DumpJson(doc), kPrivateFileMode);
  }

  std::mutex mu_;
  const std::filesystem::path path_;
};

std::mutex g_process_mu;
std::unique_ptr<Keystore> g_process_store;

}  // namespace

std::filesystem::path DefaultKeystorePath() {
  std::filesystem::path base;
  if (Result<std::filesystem::path> home = HomeDir(); home.ok()) {
    base = *home;
  } else {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  return (base / ".config" / "varnel" / "keystore.json").lexically_normal();
}

std::unique_ptr<Keystore> NewFileStore() { return NewFileStoreAt(DefaultKeystorePath()); }

std::unique_ptr<Keystore> NewFileStoreAt(std::filesystem::path path) {
  // A failure here is not fatal: the first Set reports the write error.
  // EnsurePrivateDir also narrows an existing directory to owner-only access.
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) EnsurePrivateDir(dir).IgnoreError();
  return std::make_unique<fileStore>(std::move(path));
}

void InitProcessKeystore(std::unique_ptr<Keystore> store) {
  std::lock_guard<std::mutex> lock(g_process_mu);
  g_process_store = std::move(store);
}

Keystore& ProcessKeystore() {
  std::lock_guard<std::mutex> lock(g_process_mu);
  // A process that skipped InitProcessKeystore still gets the user's store
  // rather than a crash.
  if (g_process_store == nullptr) g_process_store = NewFileStore();
  return *g_process_store;
}

std::string GetOrEmpty(Keystore& store, const std::string& key) {
  Result<std::string> value = store.Get(key);
  return value.ok() ? *value : std::string();
}

Error EnsureRegistered() {
  Keystore& store = ProcessKeystore();
  if (GetOrEmpty(store, kBaseURLKey).empty() || GetOrEmpty(store, kDeviceIDKey).empty() ||
      GetOrEmpty(store, kUploadTokenKey).empty()) {
    return Error::New("not registered; run `varnel init --base-url <url> <invite_code>`");
  }
  return Error();
}

}  // namespace varnel::keystore
