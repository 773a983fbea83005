/*
 * Computes MD5 digests as hex and checks Ed25519 signatures of release data through OpenSSL. The
 * public key is compiled in as hex and decoded to raw bytes for verify_release_signature. A
 * malformed key decodes to an empty string, which the length test there rejects, so no signature
 * passes with it.
 */
#include "update/release_signature.h"

#include <openssl/evp.h>

namespace zentho::update {

std::optional<std::string> md5_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0x3F is written as "3f".
    hex += kDigits[md[i] >> 4];
    hex += kDigits[md[i] & 15];
  }
  return hex;
}

std::string release_key_from_hex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() != 64) return "";
  std::string raw;
  for (std::size_t i = 0; i < 64; i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return "";
    // "1f" gives 1 * 16 + 15 = 31. The result is binary and may hold zero bytes, so its length
    // must come from size().
    raw += static_cast<char>(hi * 16 + lo);
  }
  return raw;
}

std::string compiled_release_public_key() { return release_key_from_hex(ZENTHO_RELEASE_PUBLIC_KEY); }

bool verify_release_signature(std::string_view data, std::string_view signature, std::string_view public_key) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(public_key.data()), 32);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so no digest is named, and the data must be passed whole in one
  // call. Only 1 means a match; other values, negative ones included, count as failure.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), 64,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace zentho::update
