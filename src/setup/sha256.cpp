/*
 * Computes SHA-256 through the OpenSSL EVP interface: the constructor sets up a digest context,
 * update feeds bytes in any number of pieces, and hex_digest finalizes once and renders lower-case
 * hex. The context sits behind the private Context type so the header needs no OpenSSL include.
 * Every OpenSSL failure throws std::runtime_error.
 */
#include "setup/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace zelka {

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
  // Also runs when the constructor throws, since ctx_ is already built by then, so a context
  // created before a failed init is freed.
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  ctx_->md = EVP_MD_CTX_new();
  // Failing here means libcrypto has no SHA-256 or no memory: not something a
  // caller can work around, so it is a bug-class exception.
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot set up SHA-256");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) throw std::runtime_error("SHA-256 update failed");
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_->md, digest, &length) != 1) throw std::runtime_error("SHA-256 final failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: the byte 0xA7 gives 'a', then '7'.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex_digest();
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace zelka
