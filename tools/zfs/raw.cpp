#include "raw.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "builder.h"

namespace standin {

namespace {

uint64_t pad8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

}  // namespace

SealedFile::SealedFile(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) fail("zfs (stand-in): cannot write " + path + ": " + std::strerror(errno) + "\n");
  sha_ = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha_, EVP_sha256(), nullptr);
}

SealedFile::~SealedFile() {
  if (fd_ >= 0) ::close(fd_);
  EVP_MD_CTX_free(sha_);
}

void SealedFile::put(const unsigned char* p, size_t n) {
  EVP_DigestUpdate(sha_, p, n);
  while (n) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) fail("zfs (stand-in): cannot write " + path_ + ": " + std::strerror(errno) + "\n");
    p += w;
    n -= static_cast<size_t>(w);
  }
}

std::string SealedFile::close() {
  ::close(fd_);
  fd_ = -1;
  return hexDigest(sha_);
}

RawIndex readRawIndex(const std::string& file) {
  RawIndex idx;
  std::string text = readWholeFile(file);
  if (text.empty()) return idx;
  nlohmann::json j = nlohmann::json::parse(text);
  for (auto it = j.begin(); it != j.end(); ++it)
    idx[std::stoull(it.key())] =
        RawEntry{it.value()[0].get<uint64_t>(), it.value()[1].get<std::string>(), it.value()[2].get<unsigned>()};
  return idx;
}

void writeRawIndex(const std::string& file, const RawIndex& idx) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [obj, e] : idx) j[std::to_string(obj)] = nlohmann::json::array({e.bytes, e.digest, e.slots});
  writeFileAtomic(file, j.dump());
}

std::string rawObjectFile(const std::string& dir, uint64_t obj) { return dir + "/" + std::to_string(obj); }

Content rawContent(const RawIndex& idx) {
  Content c;
  for (const auto& [obj, e] : idx) {
    Entry en;
    en.kind = 'f';
    en.mode = 0;
    en.size = e.bytes;
    en.hash = e.digest;
    en.obj = obj;
    c.files["#" + std::to_string(obj)] = en;
  }
  c.sealedOnly = true;
  return c;
}

size_t toguidOffset(uint32_t type) {
  switch (type) {
    case kDrrObject: return off::kObjToguid;
    case kDrrFreeObjects: return off::kFreeObjsToguid;
    case kDrrWrite: return off::kWriteToguid;
    case kDrrFree: return off::kFreeToguid;
    case kDrrObjectRange: return off::kRangeToguid;
    default: return 0;
  }
}

void sealObject(const KeyMaterial& k, uint64_t obj, const Bonus& b, uint64_t blksz, int fd, const Emit& emit) {
  std::string bonus = encodeBonus(b);
  size_t bonusLen = bonus.size();
  bonus.resize(pad8(bonusLen), '\0');
  std::string sealed(bonus.size(), '\0');
  unsigned char salt[8], iv[12], mac[16];
  seal(k, kDrrObject, obj, 0, reinterpret_cast<const unsigned char*>(bonus.data()), bonus.size(),
       reinterpret_cast<unsigned char*>(sealed.data()), salt, iv, mac);
  uint64_t blocks = b.kind == 'f' ? blockCount(b.size) : 0;
  // The dnode's salt, IV and MAC, as a raw stream carries them ahead of the objects of a dnode block.
  Record range(kDrrObjectRange);
  range.put64(off::kRangeFirstObj, obj);
  range.put64(off::kRangeNumSlots, dnodeSlots(bonusLen));
  range.putBytes(off::kRangeSalt, salt, 8);
  range.putBytes(off::kRangeIv, iv, 12);
  range.putBytes(off::kRangeMac, mac, 16);
  emit(range, nullptr, 0);
  Record r(kDrrObject);
  r.put64(off::kObject, obj);
  r.put32(off::kObjType, b.kind == 'd' ? kTypeDirectory : kTypeFile);
  r.put32(off::kBonusType, kBonusTypeSA);
  r.put32(off::kBlkSz, static_cast<uint32_t>(blksz));
  r.put32(off::kBonusLen, static_cast<uint32_t>(bonusLen));
  r.put8(off::kDnSlots, dnodeSlots(bonusLen));
  r.put32(off::kRawBonusLen, static_cast<uint32_t>(sealed.size()));
  r.put8(off::kIndBlkShift, 17);
  r.put8(off::kNLevels, 1);
  r.put8(off::kNBlkPtr, 1);
  r.put64(off::kMaxBlkId, blocks ? blocks - 1 : 0);
  emit(r, reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size());
  Record fr(kDrrFree);
  fr.put64(off::kFreeObject, obj);
  fr.put64(off::kFreeOffset, blocks * blksz);
  fr.put64(off::kFreeLength, UINT64_MAX);
  emit(fr, nullptr, 0);
  std::vector<unsigned char> plain, out;
  for (uint64_t at = 0; at < b.size && blocks; at += blksz) {
    uint64_t logical = blockAt(b.size, at);
    size_t data = static_cast<size_t>(std::min(logical, b.size - at));
    plain.assign(static_cast<size_t>(logical), 0);
    out.resize(static_cast<size_t>(logical));
    size_t got = 0;
    while (got < data) {
      ssize_t n = ::pread(fd, plain.data() + got, data - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("zfs (stand-in): cannot read the data of object " + std::to_string(obj) + "\n");
      got += static_cast<size_t>(n);
    }
    seal(k, kDrrWrite, obj, at, plain.data(), plain.size(), out.data(), salt, iv, mac);
    Record w(kDrrWrite);
    w.put64(off::kWriteObject, obj);
    w.put32(off::kWriteType, kTypeFile);
    w.put64(off::kWriteOffset, at);
    w.put64(off::kLogicalSize, logical);
    w.put8(off::kCompressionType, kCompressOff);
    w.put64(off::kCompressedSize, logical);
    w.putBytes(off::kSalt, salt, 8);
    w.putBytes(off::kIv, iv, 12);
    w.putBytes(off::kMac, mac, 16);
    emit(w, out.data(), out.size());
  }
}

void sealSnapshot(const KeyMaterial& k, const Content& content, const std::string& tree, const std::string& dir,
                  const Content* prev, const std::string& prevDir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  RawIndex prevIdx;
  if (prev) prevIdx = readRawIndex(prevDir + "/index.json");
  RawIndex idx;
  for (const auto& [path, e] : content.files) {
    std::string file = rawObjectFile(dir, e.obj);
    if (prev) {
      auto it = prev->files.find(path);
      auto pi = prevIdx.find(e.obj);
      if (it != prev->files.end() && it->second == e && it->second.obj == e.obj && pi != prevIdx.end() &&
          ::link(rawObjectFile(prevDir, e.obj).c_str(), file.c_str()) == 0) {
        idx[e.obj] = pi->second;
        continue;
      }
    }
    Bonus b;
    b.kind = e.kind;
    b.mode = e.mode;
    b.size = e.kind == 'd' ? 0 : e.size;
    b.path = path;
    if (e.kind == 'l') b.target = e.hash;
    int fd = -1;
    if (e.kind == 'f' && e.size) {
      fd = ::open((tree + "/" + path).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) fail("zfs (stand-in): cannot read " + tree + "/" + path + "\n");
    }
    SealedFile out(file);
    uint64_t bytes = 0;
    unsigned slots = 1;
    sealObject(k, e.obj, b, e.kind == 'f' ? blockSizeFor(b.size) : 512, fd,
               [&](Record& r, const unsigned char* payload, size_t n) {
                 out.put(r.b, kRecordSize);
                 if (n) out.put(payload, n);
                 if (r.type() == kDrrWrite) bytes += r.u64(off::kLogicalSize);
                 if (r.type() == kDrrObject) slots = r.u8(off::kDnSlots);
               });
    if (fd >= 0) ::close(fd);
    idx[e.obj] = RawEntry{bytes, out.close(), slots};
  }
  writeRawIndex(dir + "/index.json", idx);
}

void linkRaw(const std::string& from, const std::string& to) { linkTree(from, to); }

StoredRecords::StoredRecords(const std::string& file) { fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); }

StoredRecords::~StoredRecords() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

bool readAll(int fd, void* dst, size_t n) {
  unsigned char* p = static_cast<unsigned char*>(dst);
  while (n) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

bool StoredRecords::next(Record& r, std::string& payload) {
  if (!readAll(fd_, r.b, kRecordSize)) return false;
  uint64_t n = 0;
  if (!payloadLength(r, n) || n > kMaxPayload) return false;
  payload.resize(static_cast<size_t>(n));
  return n == 0 || readAll(fd_, payload.data(), payload.size());
}

std::string unsealSnapshot(const KeyMaterial& k, const std::string& dir, const std::string& tree, Content& out) {
  const std::string bad = "a sealed record does not unseal";
  std::error_code ec;
  std::filesystem::create_directories(tree, ec);
  RawIndex idx = readRawIndex(dir + "/index.json");
  Builder b(tree, Content{});
  try {
    for (const auto& [obj, e] : idx) {
      StoredRecords rec(rawObjectFile(dir, obj));
      if (!rec.ok()) return "object " + std::to_string(obj) + " of the sealed form is missing";
      Record r;
      std::string payload;
      unsigned char salt[8], iv[12], mac[16];
      bool described = false;
      while (rec.next(r, payload)) {
        switch (r.type()) {
          case kDrrObjectRange:
            std::memcpy(salt, r.b + off::kRangeSalt, 8);
            std::memcpy(iv, r.b + off::kRangeIv, 12);
            std::memcpy(mac, r.b + off::kRangeMac, 16);
            break;
          case kDrrObject: {
            std::string plain(payload.size(), '\0');
            if (!unseal(k, kDrrObject, obj, 0, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                        reinterpret_cast<unsigned char*>(plain.data()), salt, iv, mac))
              return bad;
            Bonus bo;
            uint32_t len = r.u32(off::kBonusLen);
            if (len > plain.size() || !decodeBonus(reinterpret_cast<const unsigned char*>(plain.data()), len, bo) ||
                !b.pathOk(bo) || bo.kind == 's')
              return "a sealed object does not describe a file tree";
            b.object(obj, bo, r.u32(off::kBlkSz));
            described = true;
            break;
          }
          case kDrrWrite: {
            if (!described) return "a sealed block comes before its object";
            std::memcpy(salt, r.b + off::kSalt, 8);
            std::memcpy(iv, r.b + off::kIv, 12);
            std::memcpy(mac, r.b + off::kMac, 16);
            std::vector<unsigned char> plain(payload.size());
            uint64_t at = r.u64(off::kWriteOffset), logical = r.u64(off::kLogicalSize);
            if (!unseal(k, kDrrWrite, obj, at, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                        plain.data(), salt, iv, mac))
              return bad;
            b.checkWrite(obj, at, logical, plain.size());
            b.write(plain.data(), logical);
            break;
          }
          default: break;
        }
      }
    }
    b.finish();
  } catch (const StreamFault& f) {
    return "the sealed form does not describe a file tree (" + f.what + ")";
  }
  out = b.result();
  return "";
}

}  // namespace standin
