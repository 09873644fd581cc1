// Encryption as the real tool models it, for what raw sends need: an encryption root's master and
// HMAC keys wrapped by a key derived from the user's key, keys loaded and unloaded, and data sealed
// with AES-256-GCM.
#pragma once

#include <string>

#include "standin.h"

namespace standin {

// The unwrapped keys of an encryption root.
struct KeyMaterial {
  std::string master;  // 32 bytes
  std::string hmac;    // 64 bytes
};

constexpr uint64_t kDefaultPbkdf2Iters = 350000;
constexpr uint64_t kMinPbkdf2Iters = 100000;

// Real keyformat numbers (as a raw stream's key data carries them).
uint64_t keyformatNumber(const std::string& f);
std::string keyformatName(uint64_t n);

// The user's key from `keylocation` (`prompt`: standard input; `file:///path`), checked for its
// keyformat as the real tool checks it; fails with `errPrefix` and the real reason. `twice`: a new key
// read from a terminal is asked for twice.
std::string readUserKey(const std::string& keylocation, const std::string& keyformat, const std::string& errPrefix,
                        const std::string& dataset, bool twice);
bool validKeylocation(const std::string& loc);

// A new encryption root's key object: fresh master and HMAC keys wrapped by the user's key.
Crypt newCrypt(const std::string& keyformat, const std::string& keylocation, uint64_t iters, const std::string& userKey);
// Unwraps with the user's key; false for a wrong key.
bool unwrapKeys(const Crypt& c, const std::string& userKey, KeyMaterial& out);

// The encryption root a dataset's key comes from (nullptr: not encrypted).
Dataset* encryptionRoot(State& st, const Dataset& ds);
// Loaded keys live in keys/<root guid>, for as long as the key stays loaded (the kernel's memory, for
// a program that does not stay running).
bool keyLoaded(State& st, const Dataset& ds);
bool loadedKeys(State& st, const Dataset& ds, KeyMaterial& out);
void storeLoadedKeys(const Dataset& root, const KeyMaterial& k);
void dropLoadedKeys(const Dataset& root);

// Seals `n` bytes (AES-256-GCM): the key derived from the master key and the salt, an IV derived
// from the HMAC key, the place and the data (the same data at the same place seals the same way, so
// a snapshot sent twice gives the same bytes), the place as additional data.
void seal(const KeyMaterial& k, uint32_t type, uint64_t obj, uint64_t offset, const unsigned char* plain, size_t n,
          unsigned char* out, unsigned char salt[8], unsigned char iv[12], unsigned char mac[16]);
// False when the data or its place was changed.
bool unseal(const KeyMaterial& k, uint32_t type, uint64_t obj, uint64_t offset, const unsigned char* cipher, size_t n,
            unsigned char* out, const unsigned char salt[8], const unsigned char iv[12], const unsigned char mac[16]);

std::string toHex(const std::string& bytes);
std::string fromHex(const std::string& hex);

}  // namespace standin
