/*
 * Wraps OpenSSL's SHA-256, random source and constant-time comparison, giving digests and tokens
 * as hexadecimal text.
 */
#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "common/encoding.h"

namespace floe {

namespace {

std::string toHex(const unsigned char* bytes, size_t n) {
  return hexEncode(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

}  // namespace

std::string hashAPIKey(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return toHex(digest, sizeof digest);
}

Result<std::string> generateToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    unsigned long code = ERR_get_error();
    // This text stands when OpenSSL has queued no error code to describe.
    char buf[256] = "random source unavailable";
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    return Error(buf);
  }
  return toHex(bytes, sizeof bytes);
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must be
  // turned away first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace floe
