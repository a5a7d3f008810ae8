// SHA-256 and hexadecimal helpers.
#ifndef VARNEL_BASE_HASH_H_
#define VARNEL_BASE_HASH_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varnel {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);
// Lower-case hexadecimal of SHA-256.
std::string Sha256Hex(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces. Not thread-safe.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::string_view data);
  Sha256Digest Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hexadecimal.
std::string HexEncode(std::string_view bytes);
std::string HexEncode(const uint8_t* data, size_t size);
// Accepts upper- and lower-case digits; nullopt on odd length or bad digit.
std::optional<std::string> HexDecode(std::string_view hex);

}  // namespace varnel

#endif  // VARNEL_BASE_HASH_H_
