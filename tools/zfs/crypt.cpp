#include "crypt.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "records.h"

namespace standin {

namespace {

constexpr size_t kWrappingKeyLen = 32, kMinPassphrase = 8, kMaxPassphrase = 512;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

std::string hmacSha256(const std::string& key, const void* data, size_t n) {
  unsigned char md[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), static_cast<const unsigned char*>(data), n, md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// AES-256-GCM in one go; false when the tag does not verify.
bool gcm(bool encrypt, const std::string& key, const unsigned char iv[12], const std::string& aad,
         const unsigned char* in, size_t n, unsigned char* out, unsigned char tag[16]) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0)) return false;
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  if (!EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv,
                         encrypt ? 1 : 0))
    return false;
  if (!aad.empty() && !EVP_CipherUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                                        static_cast<int>(aad.size())))
    return false;
  // EVP lengths are ints: long buffers go in pieces.
  size_t done = 0;
  while (done < n) {
    int piece = static_cast<int>(std::min<size_t>(n - done, 1 << 30));
    if (!EVP_CipherUpdate(ctx.get(), out + done, &len, in + done, piece)) return false;
    done += static_cast<size_t>(piece);
  }
  if (!encrypt) EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag);
  if (!EVP_CipherFinal_ex(ctx.get(), out + done, &len)) return false;
  if (encrypt) EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag);
  return true;
}

std::string wrappingKey(const Crypt& c, const std::string& userKey) {
  if (c.keyformat == "raw") return userKey;
  if (c.keyformat == "hex") return fromHex(userKey);
  std::string key(kWrappingKeyLen, '\0');
  unsigned char salt[8];
  std::memcpy(salt, &c.salt, 8);
  PKCS5_PBKDF2_HMAC_SHA1(userKey.data(), static_cast<int>(userKey.size()), salt, 8, static_cast<int>(c.iters),
                         static_cast<int>(key.size()), reinterpret_cast<unsigned char*>(key.data()));
  return key;
}

std::string wrapAad(const Crypt& c) { return "aes-256-gcm/1/" + std::to_string(c.keyGuid); }

// The key material as the real tool reads it: a line for passphrases and hex keys, at most 33 bytes
// for raw ones (to see one too many).
std::string readMaterial(int fd, const std::string& keyformat) {
  std::string out;
  char c;
  if (keyformat == "raw") {
    char buf[kWrappingKeyLen + 1];
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = ::read(fd, buf + got, sizeof buf - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    return std::string(buf, got);
  }
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    out.push_back(c);
    if (out.size() > 2 * kMaxPassphrase) break;
  }
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return out;
}

std::string keyProblem(const std::string& keyformat, const std::string& key) {
  char buf[96];
  if (keyformat == "passphrase") {
    if (key.size() > kMaxPassphrase) std::snprintf(buf, sizeof buf, "Passphrase too long (max %zu).", kMaxPassphrase);
    else if (key.size() < kMinPassphrase) std::snprintf(buf, sizeof buf, "Passphrase too short (min %zu).", kMinPassphrase);
    else return "";
    return buf;
  }
  size_t want = keyformat == "hex" ? 2 * kWrappingKeyLen : kWrappingKeyLen;
  if (key.size() < want) std::snprintf(buf, sizeof buf, "Key too short (expected %zu).", want);
  else if (key.size() > want) std::snprintf(buf, sizeof buf, "Key too long (expected %zu).", want);
  else if (keyformat == "hex" && key.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return "Invalid hex character detected.";
  else return "";
  return buf;
}

}  // namespace

std::string toHex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string fromHex(const std::string& hex) {
  std::string out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(nib(hex[i]) << 4 | nib(hex[i + 1])));
  return out;
}

uint64_t keyformatNumber(const std::string& f) { return f == "raw" ? 1 : f == "hex" ? 2 : f == "passphrase" ? 3 : 0; }
std::string keyformatName(uint64_t n) { return n == 1 ? "raw" : n == 2 ? "hex" : n == 3 ? "passphrase" : "none"; }

bool validKeylocation(const std::string& loc) {
  return loc == "prompt" || (loc.rfind("file:///", 0) == 0 && loc.size() > 8);
}

std::string readUserKey(const std::string& keylocation, const std::string& keyformat, const std::string& errPrefix,
                        const std::string& dataset, bool twice) {
  std::string key;
  if (keylocation == "prompt") {
    bool tty = isatty(STDIN_FILENO);
    auto ask = [&](const char* what) {
      if (tty) std::fprintf(stderr, "%s %s for '%s': ", what, keyformat == "passphrase" ? "passphrase" : "key", dataset.c_str());
      std::string k = readMaterial(STDIN_FILENO, keyformat);
      if (tty) std::fputs("\n", stderr);
      return k;
    };
    key = ask("Enter");
    if (tty && twice && ask("Re-enter") != key) fail(errPrefix + "Provided keys do not match.\n");
  } else {
    std::string path = keylocation.substr(7);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(errPrefix + "Failed to open key material file: " + std::strerror(errno) + "\n");
    key = readMaterial(fd, keyformat);
    ::close(fd);
  }
  std::string why = keyProblem(keyformat, key);
  if (!why.empty()) fail(errPrefix + why + "\n");
  return key;
}

Crypt newCrypt(const std::string& keyformat, const std::string& keylocation, uint64_t iters, const std::string& userKey) {
  Crypt c;
  c.keyformat = keyformat;
  c.keylocation = keylocation;
  c.keyGuid = randomU64();
  if (keyformat == "passphrase") {
    c.iters = iters;
    c.salt = randomU64();
  }
  std::string keys = randomBytes(32) + randomBytes(64);
  std::string iv = randomBytes(12), wrapped(keys.size(), '\0');
  unsigned char tag[16];
  gcm(true, wrappingKey(c, userKey), reinterpret_cast<const unsigned char*>(iv.data()), wrapAad(c),
      reinterpret_cast<const unsigned char*>(keys.data()), keys.size(), reinterpret_cast<unsigned char*>(wrapped.data()), tag);
  c.wrapped = toHex(wrapped);
  c.iv = toHex(iv);
  c.mac = toHex(std::string(reinterpret_cast<char*>(tag), 16));
  return c;
}

bool unwrapKeys(const Crypt& c, const std::string& userKey, KeyMaterial& out) {
  std::string wrapped = fromHex(c.wrapped), iv = fromHex(c.iv), mac = fromHex(c.mac);
  if (wrapped.size() != 96 || iv.size() != 12 || mac.size() != 16) return false;
  std::string keys(96, '\0');
  if (!gcm(false, wrappingKey(c, userKey), reinterpret_cast<const unsigned char*>(iv.data()), wrapAad(c),
           reinterpret_cast<const unsigned char*>(wrapped.data()), wrapped.size(), reinterpret_cast<unsigned char*>(keys.data()),
           reinterpret_cast<unsigned char*>(mac.data())))
    return false;
  out.master = keys.substr(0, 32);
  out.hmac = keys.substr(32);
  return true;
}

Dataset* encryptionRoot(State& st, const Dataset& ds) {
  if (ds.encryption.empty()) return nullptr;
  return st.find(ds.encroot);
}

bool loadedKeys(State& st, const Dataset& ds, KeyMaterial& out) {
  Dataset* root = encryptionRoot(st, ds);
  if (!root) return false;
  std::string text = readWholeFile(Root::get().keyFile(root->guid));
  if (text.size() != 2 * 96) return false;
  std::string keys = fromHex(text);
  out.master = keys.substr(0, 32);
  out.hmac = keys.substr(32);
  return true;
}

bool keyLoaded(State& st, const Dataset& ds) {
  KeyMaterial k;
  return loadedKeys(st, ds, k);
}

void storeLoadedKeys(const Dataset& root, const KeyMaterial& k) {
  std::string path = Root::get().keyFile(root.guid), tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("zfs (stand-in): cannot write " + tmp + ": " + std::strerror(errno) + "\n");
  std::string text = toHex(k.master + k.hmac);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) fail("zfs (stand-in): cannot write " + path + "\n");
}

void dropLoadedKeys(const Dataset& root) { ::unlink(Root::get().keyFile(root.guid).c_str()); }

namespace {

std::string placeBytes(uint32_t type, uint64_t obj, uint64_t offset) {
  std::string p(20, '\0');
  std::memcpy(&p[0], &type, 4);
  std::memcpy(&p[4], &obj, 8);
  std::memcpy(&p[12], &offset, 8);
  return p;
}

std::string blockKey(const KeyMaterial& k, const unsigned char salt[8]) { return hmacSha256(k.master, salt, 8); }

}  // namespace

void seal(const KeyMaterial& k, uint32_t type, uint64_t obj, uint64_t offset, const unsigned char* plain, size_t n,
          unsigned char* out, unsigned char salt[8], unsigned char iv[12], unsigned char mac[16]) {
  std::string place = placeBytes(type, obj, offset);
  std::string s = hmacSha256(k.hmac, "salt", 4);
  std::memcpy(salt, s.data(), 8);
  // The IV: an HMAC of the place and the data, so that no two different blocks share one.
  unsigned char md[32];
  size_t len = 0;
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac_(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> h(EVP_MAC_CTX_new(mac_.get()), EVP_MAC_CTX_free);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_init(h.get(), reinterpret_cast<const unsigned char*>(k.hmac.data()), k.hmac.size(), params);
  EVP_MAC_update(h.get(), reinterpret_cast<const unsigned char*>(place.data()), place.size());
  EVP_MAC_update(h.get(), plain, n);
  EVP_MAC_final(h.get(), md, &len, sizeof md);
  std::memcpy(iv, md, 12);
  gcm(true, blockKey(k, salt), iv, place, plain, n, out, mac);
}

bool unseal(const KeyMaterial& k, uint32_t type, uint64_t obj, uint64_t offset, const unsigned char* cipher, size_t n,
            unsigned char* out, const unsigned char salt[8], const unsigned char iv[12], const unsigned char mac[16]) {
  unsigned char tag[16];
  std::memcpy(tag, mac, 16);
  return gcm(false, blockKey(k, salt), iv, placeBytes(type, obj, offset), cipher, n, out, tag);
}

}  // namespace standin
