// gzip compression of whole buffers.
#ifndef VARNEL_BASE_GZIP_H_
#define VARNEL_BASE_GZIP_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace varnel {

Result<std::string> GzipCompress(std::string_view data);
// Fails when the input is not gzip or would inflate beyond `max_output`.
Result<std::string> GzipDecompress(std::string_view data, size_t max_output = 256u << 20);

}  // namespace varnel

#endif  // VARNEL_BASE_GZIP_H_
