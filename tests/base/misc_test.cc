/*
 * Exercises small base utilities, one test each: SHA-256 hashing with hex encoding and decoding,
 * ULID encoding and monotonic generation, private atomic file writes, child processes with
 * captured output and a timeout, a coalescing signal woken by cancellation, a gzip round trip, and
 * the logger's line format. The tests share no state. Only the logger test changes the
 * environment, setting TZ for its own scope.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "base/cancel.h"
#include "base/files.h"
#include "base/gzip.h"
#include "base/hash.h"
#include "base/logger.h"
#include "base/process.h"
#include "base/ulid.h"
#include "testing/temp_dir.h"

namespace varnel {
namespace {

TEST(HashTest, Sha256AndHex) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Hasher h;
  h.Update("a");
  h.Update("bc");
  Sha256Digest d = h.Finish();
  // Feeding the input in two Update calls must give the same digest as hashing it whole, so the
  // hasher keeps its state between calls.
  EXPECT_EQ(HexEncode(d.data(), d.size()), Sha256Hex("abc"));
  EXPECT_EQ(HexDecode("00fF").value(), std::string("\x00\xff", 2));
  // Hex decoding ignores case, as 00fF shows, and refuses an odd number of digits and non-hex
  // characters.
  EXPECT_FALSE(HexDecode("abc").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
}

TEST(UlidTest, EncodesTimeAndIncreasesMonotonically) {
  std::array<uint8_t, 10> zero{};
  EXPECT_EQ(EncodeUlid(MakeUlid(0, zero)), "00000000000000000000000000");
  std::array<uint8_t, 10> ones;
  ones.fill(0xFF);
  // 26 characters of five bits each carry 130 bits, so for a 128-bit value the leading character
  // reaches only 7 when every bit is set.
  EXPECT_EQ(EncodeUlid(MakeUlid(kUlidMaxTime, ones)), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  Time now = Time::Now();
  // With the time held fixed, each of the 1000 further ids must still sort after the one before it
  // when compared as strings.
  std::string prev = NewMonotonicUlid(now);
  for (int i = 0; i < 1000; ++i) {
    std::string next = NewMonotonicUlid(now);
    ASSERT_GT(next, prev);
    prev = next;
  }
}

TEST(FilesTest, AtomicWriteIsPrivateAndReplaces) {
  testing::TempDir dir;
  fs::path p = dir.path() / "sub" / "state.json";
  ASSERT_TRUE(EnsurePrivateDir(p.parent_path()).ok());
  // Writing twice must leave exactly one file with the second content. The directory count below
  // also shows that no temporary file is left behind.
  ASSERT_TRUE(WriteFileAtomic(p, "one").ok());
  ASSERT_TRUE(WriteFileAtomic(p, "two").ok());
  EXPECT_EQ(ReadFile(p).value(), "two");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mode is masked to its permission bits: the file must be owner read-write and the directory
  // owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(p.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(ReadFile(dir.path() / "missing").error().Is(kErrNotExist));
}

TEST(ProcessTest, RunsCollectsAndTimesOut) {
  // A non-zero exit still counts as a successful run. The result carries exit code 3 and keeps the
  // two output streams apart.
  auto out = RunProcess({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->output, "out\n");
  EXPECT_EQ(out->error_output, "err\n");
  EXPECT_EQ(ExitError(*out).message(), "exit status 3");

  ProcessOptions in;
  in.stdin_data = "hello";
  EXPECT_EQ(RunProcess({"cat"}, in)->output, "hello");

  auto missing = RunProcess({"no-such-program-varnel"});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kErrExecNotFound));

  ProcessOptions slow;
  slow.timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  // Either sleep would last 30 seconds, one of them in the background. The 200 ms timeout must
  // still end the run with kErrProcessTimeout well within 10 seconds.
  auto killed = RunProcess({"sh", "-c", "sleep 30 & sleep 30"}, slow);
  ASSERT_FALSE(killed.ok());
  EXPECT_TRUE(killed.error().Is(kErrProcessTimeout));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(CancelTest, SignalCoalescesAndCancelWakes) {
  Signal s;
  s.Notify();
  s.Notify();
  // Two Notify calls before a wait coalesce into one, so the first wait returns kNotified and the
  // next one times out.
  EXPECT_EQ(s.WaitFor(std::chrono::seconds(5), nullptr), Signal::WaitResult::kNotified);
  EXPECT_EQ(s.WaitFor(std::chrono::milliseconds(10), nullptr), Signal::WaitResult::kTimeout);
  CancelToken token;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token.Cancel();
  });
  // The other thread cancels after 50 ms, which must end the 30-second wait with kCancelled.
  EXPECT_EQ(s.WaitFor(std::chrono::seconds(30), &token), Signal::WaitResult::kCancelled);
  t.join();
  // Once the token is cancelled, waiting on it returns true at once rather than after an hour.
  EXPECT_TRUE(token.WaitFor(std::chrono::hours(1)));
}

TEST(GzipTest, RoundTrips) {
  std::string data(100000, 'x');
  auto z = GzipCompress(data);
  ASSERT_TRUE(z.ok());
  EXPECT_LT(z->size(), data.size());
  EXPECT_EQ(GzipDecompress(*z).value(), data);
  EXPECT_FALSE(GzipDecompress("not gzip").ok());
}

TEST(LoggerTest, LineFormat) {
  testing::ScopedEnv tz("TZ", "UTC");
  // tzset makes the C library reread TZ, so the fixed clock is printed as UTC.
  tzset();
  std::string got;
  // The first lambda receives each finished line and the second supplies the time. Each line gets
  // the varnel prefix, the date and time, and a trailing newline.
  Logger log([&](std::string_view line) { got += line; }, [] { return Time::FromCivil(2026, 1, 2, 3, 4, 5); });
  log.Logf("hello {}", 42);
  EXPECT_EQ(got, "varnel 2026/01/02 03:04:05 hello 42\n");
}

}  // namespace
}  // namespace varnel
