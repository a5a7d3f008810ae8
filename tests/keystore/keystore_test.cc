/*
 * Tests a file-backed key/value store that keeps string members in one JSON object on disk. Every
 * test opens the store at a path two directories deep under a fresh temporary directory, so
 * opening has to create the missing parents. The tests check owner-only modes on the directory and
 * the file, and compact JSON written with sorted keys. They also check that unknown members
 * survive a rewrite and that corrupt files are refused and left untouched. The rest covers
 * deletion, write failures, concurrent writers, the default path taken from HOME, and the
 * registration check run through the process-wide store.
 */
#include "keystore/keystore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace varnel::keystore {
namespace {

namespace fs = std::filesystem;
using varnel::testing::PermissionBits;
using varnel::testing::ReadFileOrEmpty;
using varnel::testing::ScopedEnv;
using varnel::testing::TempDir;

class KeystoreTest : public ::testing::Test {
 protected:
  // The file sits two levels below the temporary root, so the tests can see that opening creates
  // both missing directories.
  fs::path path() const { return dir_.path() / "cfg" / "varnel" / "keystore.json"; }
  // Each call builds a new instance over the same file. A second instance seeing earlier writes
  // shows that the state lives in the file, not in the object.
  std::unique_ptr<Keystore> Open() const { return NewFileStoreAt(path()); }

  TempDir dir_;
};

TEST_F(KeystoreTest, MissingFileReadsNotFoundAndIsNotCreated) {
  auto store = Open();
  // Opening alone creates the parent directory with mode 0700, before any value is read or
  // written.
  EXPECT_TRUE(fs::is_directory(path().parent_path()));
  EXPECT_EQ(PermissionBits(path().parent_path()), 0700u);

  Result<std::string> got = store->Get(kDeviceIDKey);
  ASSERT_FALSE(got.ok());
  // A missing file counts as an absent key, with message "not found". GetOrEmpty turns that error
  // into "".
  EXPECT_TRUE(got.error().Is(kErrNotFound));
  EXPECT_EQ(got.error().message(), "not found");
  EXPECT_EQ(GetOrEmpty(*store, kDeviceIDKey), "");
  // Reading never creates the file.
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(KeystoreTest, SetWritesCompactSortedOwnerOnlyFile) {
  auto store = Open();
  ASSERT_TRUE(store->Set(kUploadTokenKey, "tok").ok());
  // The output has no whitespace at all, and the file mode is 0600 from the first write.
  EXPECT_EQ(ReadFileOrEmpty(path()), R"({"upload_token":"tok"})");
  EXPECT_EQ(PermissionBits(path()), 0600u);

  ASSERT_TRUE(store->Set(kDeviceIDKey, "dev-1").ok());
  ASSERT_TRUE(store->Set(kBufferKeyKey, std::string(64, 'a')).ok());
  ASSERT_TRUE(store->Set(kBaseURLKey, "https://svc.example").ok());
  ASSERT_TRUE(store->Set(kDeviceIDKey, "dev-2").ok());  // replaces
  // Members come out in byte order of their keys: "base_url" sorts before "buffer-encryption-key"
  // because 'a' < 'u'. Setting "device_id" a second time replaced the value instead of adding a
  // duplicate member.
  EXPECT_EQ(ReadFileOrEmpty(path()),
            R"({"base_url":"https://svc.example","buffer-encryption-key":")" + std::string(64, 'a') +
                R"(","device_id":"dev-2","upload_token":"tok"})");
  EXPECT_EQ(*store->Get(kDeviceIDKey), "dev-2");

  // A second instance (another process, in effect) sees the values at once.
  EXPECT_EQ(*Open()->Get(kBaseURLKey), "https://svc.example");
}

TEST_F(KeystoreTest, SetKeepsUnknownMembersAndEscapesText) {
  // The seeded file holds keys no constant names, written out of order, to show that Set rewrites
  // the whole object and keeps them.
  dir_.WriteFile("cfg/varnel/keystore.json", R"({"zz_future":"keep me","aa":"x"})");
  auto store = Open();
  // The value mixes a double quote, a backslash, a newline and a non-ASCII UTF-8 sequence, so a
  // round trip only works if all of them are escaped and read back.
  const std::string tricky = "quote\" back\\slash \n line \xc3\xa9";
  ASSERT_TRUE(store->Set("base_url", tricky).ok());
  EXPECT_EQ(*store->Get("zz_future"), "keep me");
  EXPECT_EQ(*store->Get("aa"), "x");
  EXPECT_EQ(*store->Get("base_url"), tricky);
  const std::string text = ReadFileOrEmpty(path());
  // These two position checks show the rewritten file is sorted (aa, base_url, zz_future), even
  // though the seed put zz_future first.
  EXPECT_LT(text.find("\"aa\""), text.find("\"base_url\""));
  EXPECT_LT(text.find("\"base_url\""), text.find("\"zz_future\""));
}

TEST_F(KeystoreTest, TightensModesOfExistingFileAndDirectory) {
  fs::path file = dir_.WriteFile("cfg/varnel/keystore.json", R"({"a":"b"})");
  // Loosening both modes first proves that the store tightens modes it finds, not just modes it
  // creates.
  fs::permissions(file, fs::perms(0644));
  fs::permissions(file.parent_path(), fs::perms(0755));
  auto store = Open();
  // The directory is tightened at open time, but the file only becomes 0600 once a Set has
  // rewritten it.
  EXPECT_EQ(PermissionBits(file.parent_path()), 0700u);
  ASSERT_TRUE(store->Set("c", "d").ok());
  EXPECT_EQ(PermissionBits(file), 0600u);
  // No temporary files are left beside it.
  int entries = 0;
  // Counting the directory entries proves that nothing used during the write is left next to
  // keystore.json.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(KeystoreTest, CorruptFilesAreRefusedAndLeftAlone) {
  const char* cases[] = {
      "[\"a\",\"b\"]",               // an array
      R"({"device_id":42})",         // a member that is not a string
      R"({"device_id":"x",)",        // truncated
      "",                            // empty
      "null",                        // not an object
      R"({"device_id":{"a":"b"}})",  // nested object
  };
  // Each case rewrites the file and opens a new instance, so no parsed state carries over between
  // cases.
  for (const char* content : cases) {
    SCOPED_TRACE(content);
    dir_.WriteFile("cfg/varnel/keystore.json", content);
    auto store = Open();
    Result<std::string> got = store->Get(kDeviceIDKey);
    ASSERT_FALSE(got.ok());
    // A corrupt file must not report not-found; otherwise a caller could treat it as empty and
    // overwrite it.
    EXPECT_FALSE(got.error().Is(kErrNotFound));
    EXPECT_NE(got.error().message().find("keystore"), std::string::npos) << got.error().message();
    // Set and Delete both fail on a corrupt file, and the byte-identical check below shows they
    // never replace it.
    EXPECT_FALSE(store->Set(kBaseURLKey, "http://x").ok());
    EXPECT_FALSE(store->Delete(kDeviceIDKey).ok());
    EXPECT_EQ(ReadFileOrEmpty(path()), content);
  }
}

TEST_F(KeystoreTest, DeleteRemovesOnlyThatKey) {
  auto store = Open();
  // Deleting an absent key succeeds and writes nothing, even when the file does not exist yet.
  EXPECT_TRUE(store->Delete("absent").ok());
  EXPECT_FALSE(fs::exists(path()));  // nothing to delete, nothing written
  ASSERT_TRUE(store->Set("a", "1").ok());
  ASSERT_TRUE(store->Set("b", "2").ok());
  ASSERT_TRUE(store->Delete("a").ok());
  EXPECT_EQ(ReadFileOrEmpty(path()), R"({"b":"2"})");
}

TEST_F(KeystoreTest, WriteFailureIsReported) {
  auto store = Open();
  // A regular file now stands where the directory was. The store was opened earlier, so the write
  // failure can only surface from Set.
  fs::remove_all(path().parent_path());
  dir_.WriteFile("cfg/varnel", "a file where the directory should be");
  Error err = store->Set(kBaseURLKey, "http://x");
  EXPECT_FALSE(err.ok());
}

// Four threads each set 20 distinct keys, 80 in all. None may be lost, so each read-modify-write
// of the file must not interleave with another inside one instance.
TEST_F(KeystoreTest, ConcurrentSetsOfOneInstanceLoseNothing) {
  auto store = Open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(store->Set("k" + std::to_string(t) + "_" + std::to_string(i), "v").ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 20; ++i) EXPECT_EQ(GetOrEmpty(*store, "k" + std::to_string(t) + "_" + std::to_string(i)), "v");
  }
}

// With HOME set, the path is $HOME/.config/varnel/keystore.json. With HOME unset, the same suffix
// goes under the system temporary directory.
TEST(KeystorePathTest, UnderHomeOrTemporaryDirectory) {
  TempDir home;
  {
    ScopedEnv env("HOME", home.path().string());
    EXPECT_EQ(DefaultKeystorePath(), home.path() / ".config" / "varnel" / "keystore.json");
    // Creating the default store makes its directory with mode 0700, as NewFileStoreAt does.
    NewFileStore();
    EXPECT_TRUE(fs::is_directory(home.path() / ".config" / "varnel"));
    EXPECT_EQ(PermissionBits(home.path() / ".config" / "varnel"), 0700u);
  }
  {
    ScopedEnv env("HOME", std::nullopt);
    EXPECT_EQ(DefaultKeystorePath(), fs::temp_directory_path() / ".config" / "varnel" / "keystore.json");
  }
}

// Registration needs base_url, device_id and upload_token to be present and non-empty strings. A
// missing file, an empty value and a corrupt file all give the same message.
TEST(EnsureRegisteredTest, NeedsAllThreeValues) {
  TempDir dir;
  const std::string kMessage = "not registered; run `varnel init --base-url <url> <invite_code>`";
  struct Case {
    const char* content;  // nullptr: no file
    bool registered;
  } cases[] = {
      {nullptr, false},
      {R"({"base_url":"http://x","device_id":"d","upload_token":"t"})", true},
      {R"({"base_url":"http://x","device_id":"d"})", false},
      {R"({"base_url":"http://x","device_id":"","upload_token":"t"})", false},
      {R"({"base_url":"","device_id":"d","upload_token":"t"})", false},
      {R"({"base_url":"http://x","device_id":"d","upload_token":7})", false},  // corrupt
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content == nullptr ? "(none)" : c.content);
    fs::path file = dir.path() / "ks.json";
    // Removing the file before each case lets the nullptr case see no file. fs::remove just
    // returns false when nothing is there.
    fs::remove(file);
    if (c.content != nullptr) dir.WriteFile("ks.json", c.content);
    // EnsureRegistered reads through whatever store was last installed here, so each case installs
    // a store over its own file first.
    InitProcessKeystore(NewFileStoreAt(file));
    Error err = EnsureRegistered();
    if (c.registered) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_EQ(err.message(), kMessage);
    }
  }
  // Clearing the process store keeps later code from reaching a store whose directory is deleted
  // along with `dir`.
  InitProcessKeystore(nullptr);
}

}  // namespace
}  // namespace varnel::keystore
