/*
 * Compresses and inflates whole buffers in gzip format through zlib, one stream per call; each
 * stream that was initialised is ended before the call returns.
 */
#include "base/gzip.h"

#include <zlib.h>

#include <cstring>

namespace varnel {

Result<std::string> GzipCompress(std::string_view data) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // 15 window bits + 16 selects the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error::New("gzip: init failed");
  }
  std::string out;
  // deflateBound plus slack leaves room for the whole output, so a single Z_FINISH call must reach
  // Z_STREAM_END; any other result is reported as a failure.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error::New("gzip: compress failed");
  out.resize(produced);
  return out;
}

Result<std::string> GzipDecompress(std::string_view data, size_t max_output) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Error::New("gzip: init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return Error::New("gzip: invalid data");
    }
    // Only the bytes inflate wrote are counted: a 64 KiB buffer with 1000 bytes left unused adds
    // 64536 bytes.
    out.append(buf, sizeof buf - zs.avail_out);
    if (out.size() > max_output) {
      inflateEnd(&zs);
      return Error::New("gzip: data too large");
    }
  } while (rc != Z_STREAM_END && (zs.avail_in > 0 || zs.avail_out == 0));
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error::New("gzip: unexpected end of data");
  return out;
}

}  // namespace varnel
