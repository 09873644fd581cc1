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

namespace standin {

const Nvlist::Pair* Nvlist::find(const std::string& name) const {
  for (const auto& p : pairs_)
    if (p.name == name) return &p;
  return nullptr;
}

bool Nvlist::uint64(const std::string& name, uint64_t& out) const {
  const Pair* p = find(name);
  if (!p || p->type != kUint64) return false;
  out = p->u64;
  return true;
}

bool Nvlist::string(const std::string& name, std::string& out) const {
  const Pair* p = find(name);
  if (!p || p->type != kString) return false;
  out = p->text;
  return true;
}

bool Nvlist::bytes(const std::string& name, std::string& out) const {
  const Pair* p = find(name);
  if (!p || p->type != kUint8Array) return false;
  out = p->text;
  return true;
}

const Nvlist* Nvlist::list(const std::string& name) const {
  const Pair* p = find(name);
  return p && p->type == kNvlist && p->nested.size() == 1 ? &p->nested[0] : nullptr;
}

namespace {

size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }
constexpr size_t kNvlistHeader = 24, kPairHeader = 16;

void put32(std::string& s, int32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

// The nvlist_t of a packed list: version 0, NV_UNIQUE_NAME, the rest zero.
void listHeader(std::string& out) {
  put32(out, 0);
  put32(out, 1);
  out.append(16, '\0');
}

}  // namespace

void Nvlist::packPairs(std::string& out) const {
  for (const auto& p : pairs_) {
    size_t nameSize = p.name.size() + 1;
    size_t valueSize = 0;
    int32_t elems = 1;
    switch (p.type) {
      case kBoolean: elems = 0; break;
      case kUint64: valueSize = 8; break;
      case kString: valueSize = p.text.size() + 1; break;
      case kUint8Array:
        valueSize = p.text.size();
        elems = static_cast<int32_t>(p.text.size());
        break;
      case kNvlist: valueSize = kNvlistHeader; break;
    }
    size_t start = out.size();
    put32(out, static_cast<int32_t>(align8(kPairHeader + nameSize) + align8(valueSize)));
    int16_t ns = static_cast<int16_t>(nameSize), reserve = 0;
    out.append(reinterpret_cast<const char*>(&ns), 2);
    out.append(reinterpret_cast<const char*>(&reserve), 2);
    put32(out, elems);
    put32(out, p.type);
    out += p.name;
    out.push_back('\0');
    out.resize(start + align8(kPairHeader + nameSize), '\0');
    size_t value = out.size();
    switch (p.type) {
      case kBoolean: break;
      case kUint64: out.append(reinterpret_cast<const char*>(&p.u64), 8); break;
      case kString:
        out += p.text;
        out.push_back('\0');
        break;
      case kUint8Array: out += p.text; break;
      case kNvlist: listHeader(out); break;
    }
    out.resize(value + align8(valueSize), '\0');
    if (p.type == kNvlist) {
      p.nested[0].packPairs(out);
      put32(out, 0);
    }
  }
}

std::string Nvlist::pack() const {
  std::string out = {0, 1, 0, 0};  // NV_ENCODE_NATIVE, little-endian
  listHeader(out);
  packPairs(out);
  put32(out, 0);
  return out;
}

bool Nvlist::unpackPairs(const std::string& d, size_t& at, Nvlist& out, int depth) {
  if (depth > 8) return false;
  auto i32 = [&](size_t pos) {
    int32_t v;
    std::memcpy(&v, d.data() + pos, 4);
    return v;
  };
  for (;;) {
    if (at + 4 > d.size()) return false;
    int32_t size = i32(at);
    if (size == 0) {
      at += 4;
      return true;
    }
    if (size < static_cast<int32_t>(kPairHeader) || size % 8 || at + static_cast<size_t>(size) > d.size()) return false;
    int16_t nameSize;
    std::memcpy(&nameSize, d.data() + at + 4, 2);
    int32_t elems = i32(at + 8), type = i32(at + 12);
    if (nameSize < 2 || kPairHeader + static_cast<size_t>(nameSize) > static_cast<size_t>(size)) return false;
    Pair p;
    p.name.assign(d.data() + at + kPairHeader, static_cast<size_t>(nameSize) - 1);
    if (d[at + kPairHeader + nameSize - 1] != '\0' || p.name.find('\0') != std::string::npos) return false;
    size_t value = at + align8(kPairHeader + static_cast<size_t>(nameSize));
    size_t room = at + static_cast<size_t>(size) - value;
    p.type = static_cast<Type>(type);
    switch (type) {
      case kBoolean:
        if (elems != 0) return false;
        break;
      case kUint64:
        if (elems != 1 || room < 8) return false;
        std::memcpy(&p.u64, d.data() + value, 8);
        break;
      case kString: {
        const char* s = d.data() + value;
        size_t len = strnlen(s, room);
        if (elems != 1 || len == room) return false;
        p.text.assign(s, len);
        break;
      }
      case kUint8Array:
        if (elems < 0 || static_cast<size_t>(elems) > room) return false;
        p.text.assign(d.data() + value, static_cast<size_t>(elems));
        break;
      case kNvlist: {
        if (elems != 1 || room < kNvlistHeader) return false;
        size_t next = at + static_cast<size_t>(size);
        Nvlist nested;
        if (!unpackPairs(d, next, nested, depth + 1)) return false;
        p.nested.push_back(std::move(nested));
        out.pairs_.push_back(std::move(p));
        at = next;
        continue;
      }
      default: return false;
    }
    out.pairs_.push_back(std::move(p));
    at += static_cast<size_t>(size);
  }
}

bool Nvlist::unpack(const std::string& data, Nvlist& out) {
  out = Nvlist{};
  if (data.size() < 4 + kNvlistHeader + 4 || data[0] != 0 || data[1] != 1) return false;
  size_t at = 4 + kNvlistHeader;
  return unpackPairs(data, at, out, 0) && at == data.size();
}

std::string Nvlist::print() const {
  std::string out = "nvlist version: 0\n";
  for (const auto& p : pairs_) {
    char buf[64];
    switch (p.type) {
      case kBoolean: out += "\t" + p.name + "\n"; break;
      case kUint64:
        std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(p.u64));
        out += "\t" + p.name + " = " + buf + "\n";
        break;
      case kString: out += "\t" + p.name + " = " + p.text + "\n"; break;
      case kUint8Array: {
        out += "\t" + p.name + " =";
        for (unsigned char c : p.text) {
          std::snprintf(buf, sizeof buf, " 0x%x", c);
          out += buf;
        }
        out += "\n";
        break;
      }
      case kNvlist: out += "\t" + p.name + " = (embedded nvlist)\n"; break;
    }
  }
  return out;
}

}  // namespace standin
