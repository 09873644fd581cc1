#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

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
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The low-level context is plain data that can be copied out and back, which
// the EVP interface does not allow; it is deprecated in OpenSSL 3 but kept,
// and uses the same accelerated code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct Sha256::State {
  SHA256_CTX ctx;
};

Sha256::Sha256() : s_(std::make_unique<State>()) { SHA256_Init(&s_->ctx); }
Sha256::~Sha256() = default;

void Sha256::update(const char* data, size_t n) { SHA256_Update(&s_->ctx, data, n); }

std::string Sha256::hexDigest() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &s_->ctx);
  return toHex(digest, sizeof digest);
}

std::string Sha256::exportState() const {
  return toHex(reinterpret_cast<const unsigned char*>(&s_->ctx), sizeof(SHA256_CTX));
}

std::unique_ptr<Sha256> Sha256::importState(std::string_view state) {
  if (state.size() != 2 * sizeof(SHA256_CTX)) return nullptr;
  auto h = std::make_unique<Sha256>();
  auto* out = reinterpret_cast<unsigned char*>(&h->s_->ctx);
  for (size_t i = 0; i < sizeof(SHA256_CTX); ++i) {
    int hi = hexValue(state[2 * i]), lo = hexValue(state[2 * i + 1]);
    if (hi < 0 || lo < 0) return nullptr;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return h;
}
#pragma GCC diagnostic pop

}  // namespace floe
