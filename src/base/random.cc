/*
 * Fills buffers with bytes from OpenSSL's RAND_bytes, which takes an int length, so larger
 * requests are fed to it in chunks of at most INT_MAX bytes. RandomBytes sizes a string first and
 * fills it the same way.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace varnel {

void FillRandom(uint8_t* out, size_t size) {
  while (size > 0) {
    int chunk = size > static_cast<size_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                            : static_cast<int>(size);
    if (RAND_bytes(out, chunk) != 1) {
      std::fputs("varnel: system random source failed\n", stderr);
      // Aborting instead of returning means no caller ever sees a partly filled or predictable
      // buffer.
      std::abort();
    }
    out += chunk;
    size -= static_cast<size_t>(chunk);
  }
}

std::string RandomBytes(size_t size) {
  std::string out(size, '\0');
  FillRandom(reinterpret_cast<uint8_t*>(out.data()), size);
  return out;
}

}  // namespace varnel
