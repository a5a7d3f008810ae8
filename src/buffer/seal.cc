/*
 * Seals and unseals byte strings with AES-256-GCM through OpenSSL's EVP interface. The sealed form
 * is the ciphertext, which has the plaintext's length, followed by the tag; the nonce is passed in
 * and stored separately by the caller. Unseal reports malformed input and a tag mismatch with one
 * shared error; only a bad key length or a failed allocation produce other errors.
 */
#include "buffer/seal.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace varnel::buffer {
namespace {

// Frees the cipher context on every return path, including the failure returns.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const Error kErrAuth = Error::New("message authentication failed");

// Every OpenSSL call takes lengths as int, hence the INT_MAX checks before any cast.
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Error CheckKey(std::string_view key) {
  if (key.size() != kKeySize) return Error::New("key must be 32 bytes");
  return Error();
}

Result<std::string> Seal(std::string_view key, std::string_view nonce, std::string_view plaintext) {
  if (Error err = CheckKey(key); !err.ok()) return err;
  if (nonce.size() != kNonceSize) return Error::New("nonce must be 12 bytes");
  if (plaintext.size() > static_cast<size_t>(INT_MAX)) return Error::New("plaintext too large");
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Error::New("cipher: out of memory");
  // GCM adds no padding, so a 100-byte plaintext gives 100 + kTagSize bytes, with the tag written
  // at offset 100.
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &len, Bytes(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return Error::New("cipher: encryption failed");
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), dst + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          dst + plaintext.size()) != 1) {
    return Error::New("cipher: encryption failed");
  }
  return out;
}

Result<std::string> Unseal(std::string_view key, std::string_view nonce, std::string_view sealed) {
  if (Error err = CheckKey(key); !err.ok()) return err;
  // A sealed value shorter than a tag is reported as an authentication failure, like any other
  // damaged row.
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize ||
      sealed.size() - kTagSize > static_cast<size_t>(INT_MAX)) {
    return kErrAuth;
  }
  const size_t text_size = sealed.size() - kTagSize;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Error::New("cipher: out of memory");
  std::string out(text_size, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // OpenSSL reads the expected tag through a non-const pointer.
  std::string tag(sealed.substr(text_size));
  int len = 0;
  // The expected tag must be set before the final step, which is where GCM checks it; when that
  // check fails the partly filled output is dropped.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), dst, &len, Bytes(sealed), static_cast<int>(text_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return kErrAuth;
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), dst + len, &tail) != 1) return kErrAuth;
  return out;
}

}  // namespace varnel::buffer
