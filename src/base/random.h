// Cryptographically secure random bytes.
#ifndef VARNEL_BASE_RANDOM_H_
#define VARNEL_BASE_RANDOM_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace varnel {

// Fills `out` with `size` random bytes. Aborts the process if the system's
// random source fails, which leaves no safe way to go on.
void FillRandom(uint8_t* out, size_t size);
std::string RandomBytes(size_t size);

}  // namespace varnel

#endif  // VARNEL_BASE_RANDOM_H_
