// Reading Codex's JSON Lines logs: byte sources, the shared buffered line
// reader and the digest that makes line-based event identifiers unique.
//
// Every log parser of this module reads through a LineReader with a buffer of
// at least 256 KiB. Offsets are byte positions in the file: a line's start
// offset counts every byte before it, carriage returns and line feeds
// included. Lines have no length limit; memory use is bounded by the longest
// line.
//
// None of these types are thread-safe; each is used by one thread at a time.
#ifndef VARNEL_CAPTURE_LINE_READER_H_
#define VARNEL_CAPTURE_LINE_READER_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace varnel::capture {

// A sequential source of bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `n` bytes into `buf`. Returns the number read; 0 means the
  // end of the input. An error means the read failed; nothing was read then.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Bytes held in memory. The viewed bytes must outlive the source.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// A file opened for reading. Seek positions the next read; Position reports
// where the next read starts (the bytes handed out so far count).
class FileSource final : public ByteSource {
 public:
  // Errors: "open <path>: <reason>", wrapping kErrNotExist for a missing file.
  static Result<std::unique_ptr<FileSource>> Open(const std::filesystem::path& path);

  Result<size_t> Read(char* buf, size_t n) override;
  // "seek <path>: <reason>" on failure.
  Error Seek(int64_t offset);
  int64_t Position() const { return position_; }

 private:
  FileSource(std::filesystem::path path, std::ifstream in);

  std::filesystem::path path_;
  std::ifstream in_;
  int64_t position_ = 0;
};

// At most `limit` bytes of another source (which it does not own); then the
// end of the input.
class LimitedSource final : public ByteSource {
 public:
  LimitedSource(ByteSource* inner, int64_t limit) : inner_(inner), remaining_(limit) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  ByteSource* inner_;
  int64_t remaining_;
};

// What a parser of this module returns for a stretch of a log.
//
// `end_offset` is the offset just past the last consumed line. Every line
// ended by a line feed is consumed (whether or not it produced anything). A
// final line without a line feed is consumed only when it is a complete JSON
// text; otherwise it may still be being written, so it is neither used nor
// consumed and the caller must resume at `end_offset`, not at the end of
// what it read. With no lines consumed, `end_offset` is the start offset.
//
// `error` is a read error other than the end of the input; `value` then
// holds what was built before it and `end_offset` the end of the last line
// consumed before it.
template <typename T>
struct ParseOutput {
  T value{};
  int64_t end_offset = 0;
  Error error;
};

// One read of the line reader.
struct JSONLLine {
  // The bytes read, with the line feed when one was found. Valid until the
  // next read from the same reader.
  std::string_view bytes;
  // The running offset before the read: the line's start offset.
  int64_t start = 0;
  // The read reached the end of the input: `bytes` is the final piece that
  // has no line feed, or empty when nothing remained.
  bool eof = false;
  // A read error other than the end of the input; `bytes` holds what was
  // read of the line before the error.
  Error error;
};

// A buffered reader that splits a source into lines ended by a line feed.
// A LineReader is itself a ByteSource, so a caller may hand an existing one
// to a parser, which then reads through it instead of wrapping it again.
class LineReader final : public ByteSource {
 public:
  static constexpr size_t kBufferSize = 262144;

  // `source` is not owned and must outlive the reader.
  explicit LineReader(ByteSource* source, size_t buffer_size = kBufferSize);

  // Reads up to and including the next line feed and adds the number of
  // bytes read to *offset (see JSONLLine).
  JSONLLine Next(int64_t* offset);

  // ByteSource: hands out buffered bytes first, then reads the source.
  Result<size_t> Read(char* buf, size_t n) override;

  size_t buffer_size() const { return buf_.size(); }

 private:
  Error Fill();

  ByteSource* source_;
  std::vector<char> buf_;
  size_t begin_ = 0;  // first unread byte in buf_
  size_t end_ = 0;    // one past the last valid byte in buf_
  bool eof_ = false;
  std::string long_line_;  // a line that does not fit in buf_
};

// The reader the parsers use for `source`: `source` itself when it already
// is a LineReader with a buffer of at least 256 KiB, else a new reader
// wrapping it (held in *owned).
LineReader* bufferedReader(ByteSource* source, std::unique_ptr<LineReader>* owned);

// readJSONLLine of the parsers: the next line of `reader`, numbered from
// *offset, which grows by the number of bytes read.
inline JSONLLine readJSONLLine(LineReader& reader, int64_t* offset) { return reader.Next(offset); }

// `line` without every trailing carriage return and line feed.
std::string_view trimLineEnd(std::string_view line);

// First 8 bytes of SHA-256 of `line` as 16 lower-case hexadecimal characters.
// The parsers pass the line without its trailing CR/LF.
std::string lineDigest(std::string_view line);

}  // namespace varnel::capture

#endif  // VARNEL_CAPTURE_LINE_READER_H_
