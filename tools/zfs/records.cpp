#include "records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace standin {

bool payloadLength(const Record& r, uint64_t& n) {
  switch (r.type()) {
    case kDrrBegin: n = r.payloadLen(); return true;
    case kDrrObject: {
      uint32_t raw = r.u32(off::kRawBonusLen);
      n = raw ? raw : (uint64_t{r.u32(off::kBonusLen)} + 7) / 8 * 8;
      return true;
    }
    case kDrrWrite: n = r.u8(off::kCompressionType) ? r.u64(off::kCompressedSize) : r.u64(off::kLogicalSize); return true;
    case kDrrWriteEmbedded: n = (uint64_t{r.u32(off::kEmbeddedPsize)} + 7) / 8 * 8; return true;
    case kDrrSpill: {
      uint64_t c = r.u64(off::kSpillCompressedSize);
      n = c ? c : r.u64(off::kSpillLength);
      return true;
    }
    case kDrrFreeObjects:
    case kDrrFree:
    case kDrrEnd:
    case kDrrWriteByref:
    case kDrrObjectRange:
    case kDrrRedact: n = 0; return true;
    default: return false;
  }
}

Record encodeBegin(const Begin& b) {
  Record r(kDrrBegin);
  r.put32(4, static_cast<uint32_t>(b.payload.size()));
  r.put64(off::kMagic, b.magic);
  r.put64(off::kVersionInfo, b.versioninfo);
  r.put64(off::kCreation, static_cast<uint64_t>(b.creation));
  r.put32(off::kObjsetType, b.objsetType);
  r.put32(off::kBeginFlags, b.flags);
  r.put64(off::kBeginToguid, b.toguid);
  r.put64(off::kFromguid, b.fromguid);
  r.putBytes(off::kToname, b.toname.data(), std::min<size_t>(b.toname.size(), 255));
  return r;
}

Begin decodeBegin(const Record& r) {
  Begin b;
  b.magic = r.u64(off::kMagic);
  b.versioninfo = r.u64(off::kVersionInfo);
  b.creation = static_cast<int64_t>(r.u64(off::kCreation));
  b.objsetType = r.u32(off::kObjsetType);
  b.flags = r.u32(off::kBeginFlags);
  b.toguid = r.u64(off::kBeginToguid);
  b.fromguid = r.u64(off::kFromguid);
  const char* name = reinterpret_cast<const char*>(r.b + off::kToname);
  b.toname.assign(name, strnlen(name, 256));
  return b;
}

// u32 magic "SIN1", u8 kind, 3 zero bytes, u32 mode, u32 path length, u64 size, u64 seed,
// u32 target length, u32 zero, then the path and the symlink target.
namespace {
constexpr uint32_t kBonusMagic = 0x314e4953;
}

std::string encodeBonus(const Bonus& b) {
  std::string out(kBonusFixed, '\0');
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&out[at], &v, 4); };
  auto put64 = [&](size_t at, uint64_t v) { std::memcpy(&out[at], &v, 8); };
  put32(0, kBonusMagic);
  out[4] = b.kind;
  put32(8, b.mode);
  put32(12, static_cast<uint32_t>(b.path.size()));
  put64(16, b.size);
  put64(24, b.seed);
  put32(32, static_cast<uint32_t>(b.target.size()));
  return out + b.path + b.target;
}

bool decodeBonus(const unsigned char* p, size_t n, Bonus& out) {
  if (n < kBonusFixed) return false;
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, p + at, 4);
    return v;
  };
  auto u64 = [&](size_t at) {
    uint64_t v;
    std::memcpy(&v, p + at, 8);
    return v;
  };
  if (u32(0) != kBonusMagic) return false;
  out.kind = static_cast<char>(p[4]);
  if (out.kind != 'f' && out.kind != 'd' && out.kind != 'l' && out.kind != 's') return false;
  out.mode = u32(8);
  uint64_t pathLen = u32(12), targetLen = u32(32);
  out.size = u64(16);
  out.seed = u64(24);
  if (pathLen > kMaxPath || targetLen > kMaxPath || kBonusFixed + pathLen + targetLen != n) return false;
  out.path.assign(reinterpret_cast<const char*>(p + kBonusFixed), pathLen);
  out.target.assign(reinterpret_cast<const char*>(p + kBonusFixed + pathLen), targetLen);
  return true;
}

uint64_t envU64(const char* name, uint64_t dflt) {
  const char* e = std::getenv(name);
  if (!e || !*e) return dflt;
  return std::strtoull(e, nullptr, 10);
}

void growPipe(int fd) {
  struct stat sb;
  if (fstat(fd, &sb) == 0 && S_ISFIFO(sb.st_mode)) (void)fcntl(fd, F_SETPIPE_SZ, 1 << 20);
}

// ---- writer ----------------------------------------------------------------

StreamWriter::StreamWriter(int fd, std::string snap) : fd_(fd), snap_(std::move(snap)), buf_(1 << 20) {
  limit_ = envU64("ZFS_STANDIN_SEND_LIMIT", UINT64_MAX);
  delayMs_ = envU64("ZFS_STANDIN_SEND_DELAY_MS", 0);
  if (delayMs_) buf_.resize(64 << 10);
}

void StreamWriter::record(Record& r) {
  ck_.update(r.b, kChecksumAt);
  if (r.type() != kDrrBegin) {
    uint64_t v[4];
    ck_.value(v);
    std::memcpy(r.b + kChecksumAt, v, 32);
  }
  ck_.update(r.b + kChecksumAt, kRecordSize - kChecksumAt);
  if (len_ + kRecordSize > buf_.size()) flush();
  std::memcpy(buf_.data() + len_, r.b, kRecordSize);
  len_ += kRecordSize;
}

void StreamWriter::payload(const void* p, size_t n) {
  ck_.update(p, n);
  if (len_ + n > buf_.size()) {
    flush();
    if (n >= buf_.size()) {
      writeOut(static_cast<const unsigned char*>(p), n);
      return;
    }
  }
  std::memcpy(buf_.data() + len_, p, n);
  len_ += n;
}

unsigned char* StreamWriter::reserve(size_t n) {
  if (n > buf_.size()) buf_.resize(n);
  if (len_ + n > buf_.size()) flush();
  return buf_.data() + len_;
}

void StreamWriter::commit(size_t n) {
  ck_.update(buf_.data() + len_, n);
  len_ += n;
}

void StreamWriter::flush() {
  if (len_) writeOut(buf_.data(), len_);
  len_ = 0;
}

void StreamWriter::sendError(const std::string& why) { fail("warning: cannot send '" + snap_ + "': " + why + "\n"); }

void StreamWriter::writeOut(const unsigned char* p, size_t n) {
  while (n) {
    size_t chunk = n;
    if (delayMs_) {
      chunk = std::min<size_t>(chunk, 64 << 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
    }
    if (written_ + chunk > limit_) chunk = static_cast<size_t>(limit_ - written_);
    if (chunk == 0) sendError("Input/output error");
    ssize_t w = ::write(fd_, p, chunk);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) sendError(std::strerror(errno));
    p += w;
    n -= static_cast<size_t>(w);
    written_ += static_cast<uint64_t>(w);
  }
}

// ---- reader ----------------------------------------------------------------

StreamReader::StreamReader(int fd) : fd_(fd), buf_(1 << 20) {}

size_t StreamReader::readUpTo(void* dst, size_t n) {
  unsigned char* out = static_cast<unsigned char*>(dst);
  size_t got = 0;
  while (got < n) {
    if (pos_ == len_ && !fill()) break;
    size_t take = std::min(n - got, len_ - pos_);
    std::memcpy(out + got, buf_.data() + pos_, take);
    ck_.update(buf_.data() + pos_, take);
    pos_ += take;
    got += take;
  }
  return got;
}

void StreamReader::readExact(void* dst, size_t n) {
  if (readUpTo(dst, n) != n) throw StreamFault{"incomplete stream"};
}

Record StreamReader::next(uint64_t before[4]) {
  ck_.value(before);
  Record r;
  readExact(r.b, kChecksumAt);
  uint64_t expect[4], stored[4];
  ck_.value(expect);
  readExact(r.b + kChecksumAt, kRecordSize - kChecksumAt);
  std::memcpy(stored, r.b + kChecksumAt, 32);
  bool zero = (stored[0] | stored[1] | stored[2] | stored[3]) == 0;
  if (!zero && std::memcmp(expect, stored, 32) != 0) throw StreamFault{"checksum mismatch"};
  return r;
}

void StreamReader::drain() {
  pos_ = len_ = 0;
  while (fill()) pos_ = len_;
}

bool StreamReader::fill() {
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return true;
  }
}

}  // namespace standin
