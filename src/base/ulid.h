// ULID text encoding: 48-bit millisecond time and 80 bits of entropy in 26
// Crockford base-32 characters ("0123456789ABCDEFGHJKMNPQRSTVWXYZ").
#ifndef VARNEL_BASE_ULID_H_
#define VARNEL_BASE_ULID_H_

#include <array>
#include <cstdint>
#include <string>

#include "base/time.h"

namespace varnel {

using UlidBytes = std::array<uint8_t, 16>;

// Largest millisecond time a ULID can hold (2^48 - 1).
inline constexpr uint64_t kUlidMaxTime = (uint64_t{1} << 48) - 1;

// Builds the 16 bytes: big-endian 48-bit time, then the 10 entropy bytes.
UlidBytes MakeUlid(uint64_t millis, const std::array<uint8_t, 10>& entropy);
// The 26-character text; the first 10 characters carry the time.
std::string EncodeUlid(const UlidBytes& ulid);

// A new ULID from `now` and a process-wide monotonic entropy source: within
// one millisecond (or when the clock goes back) each result's entropy is one
// greater than the last, so texts from one process increase strictly.
// Thread-safe.
std::string NewMonotonicUlid(Time now);

}  // namespace varnel

#endif  // VARNEL_BASE_ULID_H_
