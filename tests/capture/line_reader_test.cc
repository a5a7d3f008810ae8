/*
 * Tests for LineReader and readJSONLLine, which split a byte source into lines while tracking
 * absolute byte offsets. Further tests cover bufferedReader, lineDigest, and FileSource with
 * LimitedSource. ReadAll drives readJSONLLine until it reports end of input, recording each line's
 * bytes, start offset and end flag.
 */
#include "capture/line_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/test_util.h"
#include "base/files.h"
#include "testing/temp_dir.h"

namespace varnel::capture {
namespace {

using testutil::ChunkedSource;

// One read result, copied out of the reader so it outlives the next call.
struct ReadLine {
  std::string bytes;
  int64_t start;
  bool eof;
};

std::vector<ReadLine> ReadAll(LineReader& reader, int64_t start = 0) {
  std::vector<ReadLine> lines;
  int64_t offset = start;
  for (;;) {
    // readJSONLLine moves offset past each line's bytes, so the next line's start follows on from
    // it.
    JSONLLine l = readJSONLLine(reader, &offset);
    EXPECT_TRUE(l.error.ok());
    lines.push_back({std::string(l.bytes), l.start, l.eof});
    // The end-of-input read is recorded too, even when it is empty.
    if (l.eof || !l.error.ok()) break;
  }
  return lines;
}

TEST(LineReaderTest, OffsetsCountEveryByteIncludingCarriageReturns) {
  // Three-byte chunks split lines across reads, and the base of 100 shows that starts are
  // absolute.
  ChunkedSource src("a\r\nbb\n\n\r\r\nlast", 3);
  LineReader reader(&src);
  auto lines = ReadAll(reader, 100);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].bytes, "a\r\n");
  EXPECT_EQ(lines[0].start, 100);
  // 103 is 100 plus the three bytes of "a\r\n", so carriage returns count.
  EXPECT_EQ(lines[1].start, 103);
  EXPECT_EQ(lines[2].bytes, "\n");
  EXPECT_EQ(lines[3].bytes, "\r\r\n");
  // 107 is 103 plus "bb\n" (3 bytes) and "\n" (1 byte).
  EXPECT_EQ(lines[3].start, 107);
  EXPECT_EQ(lines[4].bytes, "last");
  EXPECT_TRUE(lines[4].eof);
  EXPECT_EQ(lines[4].start, 110);
  // Every trailing carriage return and line feed is stripped, so "\r\r\n" becomes empty.
  EXPECT_EQ(trimLineEnd(lines[3].bytes), "");
  EXPECT_EQ(trimLineEnd(lines[0].bytes), "a");
}

TEST(LineReaderTest, EndWithLineFeedGivesEmptyFinalRead) {
  StringSource src("x\n");
  LineReader reader(&src);
  auto lines = ReadAll(reader);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].bytes, "");
  EXPECT_TRUE(lines[1].eof);
  // The empty final read starts right after the last line feed.
  EXPECT_EQ(lines[1].start, 2);
}

// Lines far longer than the buffer come back whole, with the offsets of the
// lines after them intact.
TEST(LineReaderTest, LinesLongerThanTheBuffer) {
  std::string big(100000, 'x');
  std::string data = "s\n" + big + "\n" + big + "y" + "\nz";
  ChunkedSource src(data, 777);
  // A 64-byte buffer set against 100000-byte lines and 777-byte chunks.
  LineReader reader(&src, 64);
  auto lines = ReadAll(reader);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].bytes, big + "\n");
  EXPECT_EQ(lines[2].bytes, big + "y\n");
  // 2 for "s\n", plus the first big line and its line feed.
  EXPECT_EQ(lines[2].start, static_cast<int64_t>(2 + big.size() + 1));
  EXPECT_EQ(lines[3].bytes, "z");
  EXPECT_EQ(lines[3].start, static_cast<int64_t>(data.size() - 1));
}

TEST(LineReaderTest, ReadErrorIsReportedWithThePartialLine) {
  ChunkedSource src("one\ntw", 2, Error::New("disk gone"));
  LineReader reader(&src);
  int64_t offset = 0;
  EXPECT_EQ(readJSONLLine(reader, &offset).bytes, "one\n");
  JSONLLine l = readJSONLLine(reader, &offset);
  EXPECT_EQ(l.error.message(), "disk gone");
  EXPECT_EQ(l.bytes, "tw");
  // A read error is not end of input, and the partial line comes back with it.
  EXPECT_FALSE(l.eof);
}

TEST(LineReaderTest, BufferedReaderIsReusedOnlyWhenLargeEnough) {
  StringSource src("");
  LineReader big(&src);
  LineReader small(&src, 4096);
  std::unique_ptr<LineReader> owned;
  // A reader with the default buffer size is returned as is and nothing is allocated. The smaller
  // one is wrapped in a new reader, owned through owned, with the default size.
  EXPECT_EQ(bufferedReader(&big, &owned), &big);
  EXPECT_EQ(owned, nullptr);
  LineReader* wrapped = bufferedReader(&small, &owned);
  EXPECT_NE(wrapped, &small);
  EXPECT_EQ(wrapped->buffer_size(), LineReader::kBufferSize);
}

// A reader wrapping a LineReader that already buffered bytes must still see
// them, in order.
TEST(LineReaderTest, WrappingALineReaderKeepsItsBufferedBytes) {
  StringSource src("first\nsecond\nthird\n");
  LineReader inner(&src, 4096);
  int64_t offset = 0;
  EXPECT_EQ(inner.Next(&offset).bytes, "first\n");
  // The outer reader reads through the inner one, so bytes the inner reader already buffered past
  // "first\n" are not lost.
  LineReader outer(&inner);
  auto lines = ReadAll(outer, offset);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].bytes, "second\n");
  // 6 is the offset after "first\n", carried over from the inner read.
  EXPECT_EQ(lines[0].start, 6);
  EXPECT_EQ(lines[1].bytes, "third\n");
}

TEST(LineReaderTest, LineDigestIsTheFirstEightBytesOfSha256) {
  // The digest is 16 hex characters, one pair per byte.
  EXPECT_EQ(lineDigest(""), "e3b0c44298fc1c14");
  EXPECT_EQ(lineDigest("abc"), "ba7816bf8f01cfea");
}

TEST(FileSourceTest, ReadsFromASeekPositionAndWithinALimit) {
  testing::TempDir dir;
  auto path = dir.WriteFile("f.jsonl", "0123456789");
  auto file = FileSource::Open(path);
  ASSERT_TRUE(file.ok()) << file.error().message();
  ASSERT_TRUE((*file)->Seek(3).ok());
  // The read starts at position 3 and takes at most 4 bytes, giving "3456". The limited source
  // then reports 0 bytes, and the file position stops at 7.
  LimitedSource limited(file->get(), 4);
  char buf[16];
  auto n = limited.Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "3456");
  EXPECT_EQ(*limited.Read(buf, sizeof buf), 0u);
  EXPECT_EQ((*file)->Position(), 7);

  auto missing = FileSource::Open(dir.path() / "nope");
  ASSERT_FALSE(missing.ok());
  // A missing file is reported as kErrNotExist, which callers can tell apart from other open
  // errors.
  EXPECT_TRUE(missing.error().Is(kErrNotExist));
}

}  // namespace
}  // namespace varnel::capture
