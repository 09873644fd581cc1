// The sealed (raw) form of a snapshot of an encrypted filesystem: under snaps/<id>/raw/ one file per
// object holding its records as a raw send carries them (OBJECT_RANGE with the salt, IV and MAC of the
// bonus, OBJECT with the sealed bonus, FREE, WRITEs of sealed blocks; checksums and toguid left zero),
// and index.json (object -> bytes of its blocks, sha256 of its file). A raw send copies these records
// and needs no key; a raw receive stores them as they come; the key turns them back into files.
#pragma once

#include <openssl/evp.h>

#include <functional>
#include <map>
#include <string>

#include "crypt.h"
#include "records.h"

namespace standin {

struct RawEntry {
  uint64_t bytes = 0;  // the logical bytes of its blocks
  std::string digest;
  unsigned slots = 1;  // its dnode slots
};
using RawIndex = std::map<uint64_t, RawEntry>;

RawIndex readRawIndex(const std::string& file);
void writeRawIndex(const std::string& file, const RawIndex& idx);
std::string rawObjectFile(const std::string& dir, uint64_t obj);

// A raw index as content: one "file" per object, named by its number, so that space and changes can
// be worked out without the key.
Content rawContent(const RawIndex& idx);

// Writes a stored object's file, hashing it.
class SealedFile {
 public:
  explicit SealedFile(const std::string& path);
  ~SealedFile();
  void put(const unsigned char* p, size_t n);
  std::string close();  // the sha256 of what was written

 private:
  std::string path_;
  int fd_ = -1;
  EVP_MD_CTX* sha_ = nullptr;
};

// Where the toguid sits in a record of this type (0: the type has none).
size_t toguidOffset(uint32_t type);

using Emit = std::function<void(Record& r, const unsigned char* payload, size_t n)>;

// An object's sealed records from its plaintext description (`fd`: a file's data).
void sealObject(const KeyMaterial& k, uint64_t obj, const Bonus& b, uint64_t blksz, int fd, const Emit& emit);

// Writes the sealed form of a content (its files under `tree`) into `dir`; an object unchanged from
// `prev` (whose sealed form is in `prevDir`) is linked from there, being sealed the same way again.
void sealSnapshot(const KeyMaterial& k, const Content& content, const std::string& tree, const std::string& dir,
                  const Content* prev, const std::string& prevDir);

// Links a sealed form into a new folder (a snapshot of unchanged content).
void linkRaw(const std::string& from, const std::string& to);

// Turns a sealed form back into files under `tree`; "" or why it cannot (a record that does not
// unseal, or does not describe a file tree).
std::string unsealSnapshot(const KeyMaterial& k, const std::string& dir, const std::string& tree, Content& out);

// A filesystem received raw has its files in the clear only while its key is loaded: unsealed into
// each snapshot's tree and the head (its newest snapshot) when it loads ("" or why not), dropped when
// it unloads.
std::string unsealViews(State& st, Dataset& ds, const KeyMaterial& k);
void dropViews(State& st, Dataset& ds);

// The records of one stored object, in turn; false at its end.
class StoredRecords {
 public:
  explicit StoredRecords(const std::string& file);
  ~StoredRecords();
  bool ok() const { return fd_ >= 0; }
  bool next(Record& r, std::string& payload);

 private:
  int fd_ = -1;
};

}  // namespace standin
