// The send stream as real ZFS frames it: every record a 312-byte dmu_replay_record_t (u32 type, u32
// payload length, the type's fields, the running fletcher-4 in its last 32 bytes), followed by a
// payload whose length each type's own fields give. What the stand-in puts into those records is
// described in README.md ("Stream format").
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "standin.h"

namespace standin {

constexpr size_t kRecordSize = 312;
constexpr size_t kChecksumAt = 280;  // the running checksum: the last 32 bytes of every record but BEGIN
// The largest payload a record may carry (SPA_MAXBLOCKSIZE); the real receiver refuses more.
constexpr uint64_t kMaxPayload = 16u << 20;

enum Drr : uint32_t {
  kDrrBegin = 0,
  kDrrObject = 1,
  kDrrFreeObjects = 2,
  kDrrWrite = 3,
  kDrrFree = 4,
  kDrrEnd = 5,
  kDrrWriteByref = 6,
  kDrrSpill = 7,
  kDrrWriteEmbedded = 8,
  kDrrObjectRange = 9,
  kDrrRedact = 10,
};

// DMU object types of what the stand-in sends (file data, directories) and the type of its bonus
// buffers (nominally system attributes); ZIO_COMPRESS_OFF, the compression of a raw block that is not
// compressed.
constexpr uint32_t kTypeFile = 19, kTypeDirectory = 20, kBonusTypeSA = 44;
constexpr uint8_t kCompressOff = 2;

// DMU_BACKUP_FEATURE_* flags; versioninfo holds them shifted above its 2-bit header type.
constexpr uint64_t kFeatureEmbedData = 1ull << 16;
constexpr uint64_t kFeatureLz4 = 1ull << 17;
constexpr uint64_t kFeatureLargeBlocks = 1ull << 19;
constexpr uint64_t kFeatureResuming = 1ull << 20;
constexpr uint64_t kFeatureCompressed = 1ull << 22;
constexpr uint64_t kFeatureLargeDnode = 1ull << 23;
constexpr uint64_t kFeatureRaw = 1ull << 24;
// What the stand-in's receiver understands (the rest is refused as the real tool refuses unknown flags).
constexpr uint64_t kFeaturesKnown = kFeatureEmbedData | kFeatureLz4 | kFeatureLargeBlocks | kFeatureResuming |
                                    kFeatureCompressed | kFeatureLargeDnode | kFeatureRaw;
inline uint64_t versionInfo(uint64_t features) { return 1 | (features << 2); }  // a plain substream
inline uint64_t featuresOf(uint64_t versioninfo) { return (versioninfo >> 2) & ((1ull << 30) - 1); }

// Field offsets from the start of a record (the union starts at byte 8), as in the real structures.
namespace off {
// drr_begin
constexpr size_t kMagic = 8, kVersionInfo = 16, kCreation = 24, kObjsetType = 32, kBeginFlags = 36,
                 kBeginToguid = 40, kFromguid = 48, kToname = 56;
// drr_object
constexpr size_t kObject = 8, kObjType = 16, kBonusType = 20, kBlkSz = 24, kBonusLen = 28, kObjChecksumType = 32,
                 kObjCompress = 33, kDnSlots = 34, kObjFlags = 35, kRawBonusLen = 36, kObjToguid = 40,
                 kIndBlkShift = 48, kNLevels = 49, kNBlkPtr = 50, kMaxBlkId = 56;
// drr_freeobjects
constexpr size_t kFirstObj = 8, kNumObjs = 16, kFreeObjsToguid = 24;
// drr_write
constexpr size_t kWriteObject = 8, kWriteType = 16, kWriteOffset = 24, kLogicalSize = 32, kWriteToguid = 40,
                 kWriteChecksumType = 48, kWriteFlags = 49, kCompressionType = 50, kCompressedSize = 96,
                 kSalt = 104, kIv = 112, kMac = 124;
// drr_free
constexpr size_t kFreeObject = 8, kFreeOffset = 16, kFreeLength = 24, kFreeToguid = 32;
// drr_end
constexpr size_t kEndChecksum = 8, kEndToguid = 40;
// drr_write_embedded, drr_spill (only framed by the stand-in, never written)
constexpr size_t kEmbeddedPsize = 52, kSpillLength = 16, kSpillCompressedSize = 40;
// drr_object_range
constexpr size_t kRangeFirstObj = 8, kRangeNumSlots = 16, kRangeToguid = 24, kRangeSalt = 32, kRangeIv = 40,
                 kRangeMac = 52, kRangeFlags = 68;
}  // namespace off

// One record header, little-endian as written by this host.
struct Record {
  unsigned char b[kRecordSize];
  Record() : Record(0) {}
  explicit Record(uint32_t type) {
    std::memset(b, 0, sizeof b);
    put32(0, type);
  }
  uint32_t type() const { return u32(0); }
  uint32_t payloadLen() const { return u32(4); }
  uint8_t u8(size_t at) const { return b[at]; }
  uint32_t u32(size_t at) const {
    uint32_t v;
    std::memcpy(&v, b + at, 4);
    return v;
  }
  uint64_t u64(size_t at) const {
    uint64_t v;
    std::memcpy(&v, b + at, 8);
    return v;
  }
  void put8(size_t at, uint8_t v) { b[at] = v; }
  void put32(size_t at, uint32_t v) { std::memcpy(b + at, &v, 4); }
  void put64(size_t at, uint64_t v) { std::memcpy(b + at, &v, 8); }
  void putBytes(size_t at, const void* p, size_t n) { std::memcpy(b + at, p, n); }
};

// The payload a record of this header carries, by its type's real rule; false for an unknown type.
bool payloadLength(const Record& r, uint64_t& n);

// ---- BEGIN ---------------------------------------------------------------

struct Begin {
  uint64_t magic = kMagic;
  uint64_t versioninfo = versionInfo(0);
  int64_t creation = 0;
  uint32_t objsetType = 2;
  uint32_t flags = 4;  // DRR_FLAG_FREERECORDS
  uint64_t toguid = 0, fromguid = 0;
  std::string toname;
  std::string payload;  // a packed nvlist for raw and resuming streams
  uint64_t features() const { return featuresOf(versioninfo); }
};

Record encodeBegin(const Begin& b);
Begin decodeBegin(const Record& r);

// ---- what the stand-in keeps in an object's bonus buffer -------------------

// kind 'f' file, 'd' directory, 'l' symlink (target in `target`), 's' generated bytes (size and seed).
struct Bonus {
  char kind = 'f';
  uint32_t mode = 0644;
  uint64_t size = 0;
  uint64_t seed = 0;
  std::string path, target;
};
constexpr size_t kBonusFixed = 40;
constexpr size_t kMaxPath = 4096;
std::string encodeBonus(const Bonus& b);
// False when the bytes are not a bonus of the stand-in's form.
bool decodeBonus(const unsigned char* p, size_t n, Bonus& out);

// Files are cut into blocks as ZFS cuts them at the default recordsize: one block of the size rounded
// up to 512 bytes while it fits in 128 KiB, 128 KiB blocks beyond. Unlike a real stream, the last of
// several blocks is sent only to the file's end (rounded up to 512), so a stream stays near the size
// of its content.
constexpr uint64_t kRecordsize = 128u << 10;
inline uint64_t roundUp512(uint64_t n) { return (n + 511) / 512 * 512; }
inline uint64_t blockSizeFor(uint64_t size) {
  return size > kRecordsize ? kRecordsize : std::max<uint64_t>(512, roundUp512(size));
}
inline uint64_t blockCount(uint64_t size) { return (size + blockSizeFor(size) - 1) / blockSizeFor(size); }
// The logical size of the block at `offset` of a file of `size` bytes.
inline uint64_t blockAt(uint64_t size, uint64_t offset) {
  return std::min(blockSizeFor(size), roundUp512(size - offset));
}
// What the blocks of a file of `size` bytes take in a stream, their headers included.
inline uint64_t blockBytes(uint64_t size, uint64_t header) {
  uint64_t n = blockCount(size);
  return n ? (n - 1) * (header + blockSizeFor(size)) + header + blockAt(size, (n - 1) * blockSizeFor(size)) : 0;
}
// The 512-byte dnode slots an object with this much bonus needs (a dnode core and one block pointer besides).
inline uint8_t dnodeSlots(size_t bonusLen) { return static_cast<uint8_t>((64 + 128 + bonusLen + 511) / 512); }

// ---- writing -------------------------------------------------------------

// Buffers the stream, keeps its running fletcher-4 and fills in each record's checksum as the real
// dump_record() does. ZFS_STANDIN_SEND_LIMIT and ZFS_STANDIN_SEND_DELAY_MS shape it for tests.
class StreamWriter {
 public:
  StreamWriter(int fd, std::string snap);
  void record(Record& r);
  void payload(const void* p, size_t n);
  // Room for n payload bytes in the buffer; commit() checksums and keeps what was filled in.
  unsigned char* reserve(size_t n);
  void commit(size_t n);
  void flush();
  // The checksum of everything written so far (what END carries).
  void checksum(uint64_t out[4]) const { ck_.value(out); }
  [[noreturn]] void sendError(const std::string& why);

 private:
  void writeOut(const unsigned char* p, size_t n);

  int fd_;
  std::string snap_;
  std::vector<unsigned char> buf_;
  size_t len_ = 0;
  Fletcher4 ck_;
  uint64_t written_ = 0, limit_ = UINT64_MAX, delayMs_ = 0;
};

// ---- reading -------------------------------------------------------------

// A stream fault; `what` is the description after "cannot receive ... stream: ".
struct StreamFault {
  std::string what;
};

class StreamReader {
 public:
  explicit StreamReader(int fd);
  // Up to n bytes; fewer only at the end of the input.
  size_t readUpTo(void* dst, size_t n);
  void readExact(void* dst, size_t n);
  // The next record header; its stored checksum is checked unless it is all zero (as the real
  // receiver does). `before` gets the checksum of everything ahead of the record.
  Record next(uint64_t before[4]);
  // Passes n payload bytes to `sink` straight from the buffer.
  template <typename Sink>
  void consume(uint64_t n, Sink&& sink) {
    while (n) {
      if (pos_ == len_ && !fill()) throw StreamFault{"incomplete stream"};
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, len_ - pos_));
      ck_.update(buf_.data() + pos_, take);
      sink(buf_.data() + pos_, take);
      pos_ += take;
      n -= take;
    }
  }
  void skip(uint64_t n) {
    consume(n, [](const unsigned char*, size_t) {});
  }
  // Reads what is left without looking at it (the real tool skips unwanted streams unchecked too).
  void drain();
  uint64_t bytes() const { return ck_.bytes(); }

 private:
  bool fill();
  int fd_;
  std::vector<unsigned char> buf_;
  size_t pos_ = 0, len_ = 0;
  Fletcher4 ck_;
};

void growPipe(int fd);
uint64_t envU64(const char* name, uint64_t dflt);

}  // namespace standin

namespace standin {

// ---- packed nvlists (the BEGIN payload of resuming and raw streams, resume tokens) ----

// A name/value list as libnvpair packs it in its native encoding on a little-endian host: a 4-byte
// stream header, the 24-byte nvlist header, each pair (16-byte pair header, the name, the value, all
// 8-aligned), a nested list's pairs right after the pair that holds it, 4 zero bytes at each end.
// Only the value types the stand-in uses.
class Nvlist {
 public:
  enum Type : int32_t { kBoolean = 1, kUint64 = 8, kString = 9, kNvlist = 19, kUint8Array = 26 };
  struct Pair {
    std::string name;
    Type type = kBoolean;
    uint64_t u64 = 0;
    std::string text;  // kString, kUint8Array
    std::vector<Nvlist> nested;  // one list for kNvlist
  };

  void addBoolean(const std::string& name) { pairs_.push_back({name, kBoolean, 0, "", {}}); }
  void addUint64(const std::string& name, uint64_t v) { pairs_.push_back({name, kUint64, v, "", {}}); }
  void addString(const std::string& name, const std::string& v) { pairs_.push_back({name, kString, 0, v, {}}); }
  void addBytes(const std::string& name, const std::string& v) { pairs_.push_back({name, kUint8Array, 0, v, {}}); }
  void addList(const std::string& name, const Nvlist& v) { pairs_.push_back({name, kNvlist, 0, "", {v}}); }

  const Pair* find(const std::string& name) const;
  bool has(const std::string& name) const { return find(name) != nullptr; }
  // The value when the pair is there with that type.
  bool uint64(const std::string& name, uint64_t& out) const;
  bool string(const std::string& name, std::string& out) const;
  bool bytes(const std::string& name, std::string& out) const;
  const Nvlist* list(const std::string& name) const;
  const std::vector<Pair>& pairs() const { return pairs_; }

  std::string pack() const;
  // False for anything that is not a whole list of the supported types.
  static bool unpack(const std::string& data, Nvlist& out);
  // As nvlist_print() shows it: "nvlist version: 0" then a tab-indented line per pair.
  std::string print() const;

 private:
  void packPairs(std::string& out) const;
  static bool unpackPairs(const std::string& d, size_t& at, Nvlist& out, int depth);
  std::vector<Pair> pairs_;
};

}  // namespace standin
