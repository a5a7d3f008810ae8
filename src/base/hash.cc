/*
 * Computes SHA-256 digests through OpenSSL, in one shot or piece by piece, and converts bytes to
 * and from lower-case hexadecimal text; Sha256Hex joins the two.
 */
#include "base/hash.h"

#include <openssl/sha.h>

namespace varnel {

// OpenSSL's SHA256_* calls are deprecated in 3.0 in favour of EVP, but they
// are the cheapest per call for the many short inputs hashed here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

struct Sha256Hasher::State {
  // Kept behind a pointer so the header does not need to include OpenSSL.
  SHA256_CTX ctx;
};

// The context is initialised at construction, so Update may be called right away.
Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) { SHA256_Init(&state_->ctx); }
Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::Update(std::string_view data) { SHA256_Update(&state_->ctx, data.data(), data.size()); }

Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest out;
  SHA256_Final(out.data(), &state_->ctx);
  return out;
}

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out;
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

#pragma GCC diagnostic pop

std::string Sha256Hex(std::string_view data) {
  Sha256Digest d = Sha256(data);
  return HexEncode(d.data(), d.size());
}

std::string HexEncode(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    // High nibble first: byte 0xA5 becomes "a5".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  return HexEncode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::optional<std::string> HexDecode(std::string_view hex) {
  // An odd length cannot form whole bytes; empty input gives an empty string, not nullopt.
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Example: "Ab" gives hi 10 and lo 11, so the byte is 0xAB.
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

}  // namespace varnel
