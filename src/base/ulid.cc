#include "base/ulid.h"

#include <mutex>

#include "base/random.h"

namespace varnel {

UlidBytes MakeUlid(uint64_t millis, const std::array<uint8_t, 10>& entropy) {
  UlidBytes out{};
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(millis >> (8 * (5 - i)));
  for (int i = 0; i < 10; ++i) out[6 + i] = entropy[i];
  return out;
}

std::string EncodeUlid(const UlidBytes& u) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // 128 bits in 26 groups of 5 bits, most significant first; the first
  // group holds only the top 3 bits (130 bits with 2 leading zero bits).
  std::string out(26, '0');
  auto bit = [&](int i) -> unsigned {  // i-th bit of the 130-bit number
    int j = i - 2;
    if (j < 0) return 0;
    return (u[j / 8] >> (7 - j % 8)) & 1u;
  };
  for (int c = 0; c < 26; ++c) {
    unsigned v = 0;
    for (int b = 0; b < 5; ++b) v = (v << 1) | bit(c * 5 + b);
    out[c] = kAlphabet[v];
  }
  return out;
}

std::string NewMonotonicUlid(Time now) {
  static std::mutex mu;
  static uint64_t last_ms = 0;
  static std::array<uint8_t, 10> last_entropy{};
  static bool started = false;

  int64_t ms_signed = now.UnixMillis();
  uint64_t ms = ms_signed < 0 ? 0 : static_cast<uint64_t>(ms_signed);
  if (ms > kUlidMaxTime) ms = kUlidMaxTime;

  std::lock_guard<std::mutex> lock(mu);
  if (started && ms <= last_ms) {
    // Same millisecond, or the clock went back: keep the last time and step
    // the entropy so that the text still increases.
    ms = last_ms;
    int i = 9;
    while (i >= 0 && ++last_entropy[i] == 0) --i;
    if (i < 0) {  // entropy exhausted within one millisecond: move time on
      ++ms;
      FillRandom(last_entropy.data(), last_entropy.size());
    }
  } else {
    FillRandom(last_entropy.data(), last_entropy.size());
    // Leave headroom so increments within a millisecond rarely overflow.
    last_entropy[0] &= 0x7F;
  }
  started = true;
  last_ms = ms;
  return EncodeUlid(MakeUlid(ms, last_entropy));
}

}  // namespace varnel
