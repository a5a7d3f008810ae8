// AES-256-GCM sealing of buffer rows: 12-byte nonce, 16-byte tag appended
// to the ciphertext, no additional authenticated data.
#ifndef VARNEL_BUFFER_SEAL_H_
#define VARNEL_BUFFER_SEAL_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace varnel::buffer {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// "key must be 32 bytes" unless `key` has exactly kKeySize bytes.
Error CheckKey(std::string_view key);

// Ciphertext followed by the tag (plaintext length + 16 bytes).
Result<std::string> Seal(std::string_view key, std::string_view nonce, std::string_view plaintext);

// The plaintext, or "message authentication failed" when the sealed bytes,
// nonce or key do not match (also for a nonce or payload of impossible size).
Result<std::string> Unseal(std::string_view key, std::string_view nonce, std::string_view sealed);

}  // namespace varnel::buffer

#endif  // VARNEL_BUFFER_SEAL_H_
