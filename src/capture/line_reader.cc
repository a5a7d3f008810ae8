/*
 * Implements the byte sources and the buffered LineReader that runLineLoop drives. Next scans the
 * buffer for a line feed, refills through Fill when none is found, and spills lines longer than
 * the buffer into long_line_. A LineReader is also a ByteSource that drains its buffer before
 * reading the wrapped source, so no bytes are lost when it is handed on.
 */
#include "capture/line_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/files.h"
#include "base/hash.h"

namespace varnel::capture {

Result<size_t> StringSource::Read(char* buf, size_t n) {
  // pos_ never exceeds data_.size(), so the subtraction cannot wrap; at the end k is 0, which
  // signals end of input.
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

FileSource::FileSource(std::filesystem::path path, std::ifstream in)
    : path_(std::move(path)), in_(std::move(in)) {}

Result<std::unique_ptr<FileSource>> FileSource::Open(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    int err = errno;
    // Only ENOENT maps to kErrNotExist, so callers can tell a missing file apart from other open
    // failures.
    Error cause = err == ENOENT ? kErrNotExist : Error::New(ErrnoText(err));
    return Error::WrapAs(cause, "open " + path.string() + ": " + cause.message());
  }
  return std::unique_ptr<FileSource>(new FileSource(path, std::move(in)));
}

Result<size_t> FileSource::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  in_.read(buf, static_cast<std::streamsize>(n));
  auto got = static_cast<size_t>(in_.gcount());
  if (in_.bad()) return Error::New("read " + path_.string() + ": i/o error");
  // Clearing the state after a short read lets a later call pick up bytes appended after an
  // earlier end of file.
  if (in_.eof()) in_.clear();  // allow a later read to see appended bytes
  position_ += static_cast<int64_t>(got);
  return got;
}

Error FileSource::Seek(int64_t offset) {
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
  // A negative offset is rejected as well as a failed seekg; the state is cleared again so the
  // stream stays usable.
  if (offset < 0 || in_.fail()) {
    in_.clear();
    return Error::New("seek " + path_.string() + ": invalid offset");
  }
  position_ = offset;
  return Error();
}

Result<size_t> LimitedSource::Read(char* buf, size_t n) {
  if (remaining_ <= 0) return size_t{0};
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), remaining_));
  auto r = inner_->Read(buf, n);
  if (r.ok()) remaining_ -= static_cast<int64_t>(*r);
  return r;
}

LineReader::LineReader(ByteSource* source, size_t buffer_size)
    : source_(source), buf_(std::max<size_t>(buffer_size, 16)) {}

Error LineReader::Fill() {
  // Unread bytes move to the front first, so a partial line keeps its place and the whole free
  // tail is available to the read.
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  auto r = source_->Read(buf_.data() + end_, buf_.size() - end_);
  if (!r.ok()) return r.error();
  // A zero-byte read sets eof_, which is never cleared, so Next and Read stop asking the source
  // after the first end of input.
  if (*r == 0) eof_ = true;
  end_ += *r;
  return Error();
}

JSONLLine LineReader::Next(int64_t* offset) {
  JSONLLine out;
  // out.start is the offset before the read; *offset then advances by every byte returned, CR/LF
  // included, so it stays a file position.
  out.start = *offset;
  long_line_.clear();
  bool spilled = false;
  for (;;) {
    const char* from = buf_.data() + begin_;
    size_t avail = end_ - begin_;
    if (const void* nl = std::memchr(from, '\n', avail)) {
      size_t len = static_cast<const char*>(nl) - from + 1;
      begin_ += len;
      if (spilled) {
        long_line_.append(from, len);
        out.bytes = long_line_;
      } else {
        out.bytes = std::string_view(from, len);
      }
      break;
    }
    if (eof_) {
      // Final piece without a line feed (possibly empty).
      begin_ = end_;
      if (spilled) {
        long_line_.append(from, avail);
        out.bytes = long_line_;
      } else {
        out.bytes = std::string_view(from, avail);
      }
      out.eof = true;
      break;
    }
    // Only a buffer filled by one unfinished line is spilled; otherwise Fill can make room by
    // compacting.
    if (begin_ == 0 && end_ == buf_.size()) {
      // The line is longer than the buffer: keep what we have aside.
      long_line_.append(from, avail);
      spilled = true;
      begin_ = end_ = 0;
    }
    if (Error err = Fill(); !err.ok()) {
      // Whatever the buffer still holds joins the partial line, so bytes holds everything read
      // before the error.
      long_line_.append(buf_.data() + begin_, end_ - begin_);
      begin_ = end_ = 0;
      out.bytes = long_line_;
      out.error = std::move(err);
      break;
    }
  }
  *offset += static_cast<int64_t>(out.bytes.size());
  return out;
}

Result<size_t> LineReader::Read(char* buf, size_t n) {
  if (begin_ < end_) {
    size_t k = std::min(n, end_ - begin_);
    std::memcpy(buf, buf_.data() + begin_, k);
    begin_ += k;
    return k;
  }
  if (eof_) return size_t{0};
  return source_->Read(buf, n);
}

LineReader* bufferedReader(ByteSource* source, std::unique_ptr<LineReader>* owned) {
  // A LineReader with a smaller buffer is wrapped again rather than used directly.
  if (auto* lr = dynamic_cast<LineReader*>(source); lr != nullptr && lr->buffer_size() >= LineReader::kBufferSize) {
    return lr;
  }
  *owned = std::make_unique<LineReader>(source);
  return owned->get();
}

std::string_view trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::string lineDigest(std::string_view line) {
  Sha256Digest d = Sha256(line);
  return HexEncode(d.data(), 8);
}

}  // namespace varnel::capture
