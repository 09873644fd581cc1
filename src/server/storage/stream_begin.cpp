#include "server/storage/stream_begin.h"

#include <lz4frame.h>
#include <zstd.h>

#include <cstring>
#include <memory>

#include "common/strings.h"

namespace floe::stream {

namespace {

// Integers of the record are little-endian on the hosts that made this
// stream unless its magic reads swapped; decoding never depends on the byte
// order of this server.
uint64_t le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}
uint32_t le32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}
uint64_t be64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}
uint32_t be32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v = (v << 8) | p[i];
  return v;
}

}  // namespace

Result<BeginRecord> parseBegin(const unsigned char* data, size_t length) {
  if (length < kBeginRecordSize) {
    return Error(strf("stream too short for a BEGIN record (%zu of %zu bytes)", length, kBeginRecordSize));
  }
  BeginRecord b;
  if (le64(data + 8) == kBackupMagic) {
    b.byteSwapped = false;
  } else if (be64(data + 8) == kBackupMagic) {
    b.byteSwapped = true;
  } else {
    return Error("not a send stream (bad magic number)");
  }
  auto u32 = [&](size_t off) { return b.byteSwapped ? be32(data + off) : le32(data + off); };
  auto u64 = [&](size_t off) { return b.byteSwapped ? be64(data + off) : le64(data + off); };
  uint32_t type = u32(0);
  if (type != 0) return Error(strf("not a send stream (first record has type %u, not BEGIN)", type));
  b.payloadLength = u32(4);
  b.versionInfo = u64(16);
  b.creationTime = u64(24);
  b.objsetType = u32(32);
  b.flags = u32(36);
  b.toguid = u64(40);
  b.fromguid = u64(48);
  const char* name = reinterpret_cast<const char*>(data + 56);
  size_t nameLen = strnlen(name, 256);
  if (nameLen == 256) return Error("invalid BEGIN record (snapshot name not terminated)");
  b.toname.assign(name, nameLen);
  if ((b.versionInfo & 3) != 1) {
    // A compound stream wraps several substreams; its own guids are not those
    // of any snapshot, so it could not be linked into a chain.
    return Error("compound send streams are not accepted");
  }
  if (b.toguid == 0) return Error("invalid BEGIN record (no snapshot guid)");
  size_t at = b.toname.find('@');
  if (at == std::string::npos || at == 0 || at + 1 == b.toname.size() ||
      b.toname.find('@', at + 1) != std::string::npos) {
    return Error("invalid BEGIN record (bad snapshot name " + quote(b.toname) + ")");
  }
  return b;
}

namespace {

struct DctxFree {
  void operator()(LZ4F_dctx* d) const { LZ4F_freeDecompressionContext(d); }
};
struct ZstdDctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

Result<BeginRecord> BeginPeekReader::peek() {
  if (!result_) result_.emplace(peekOnce());
  return *result_;
}

Result<BeginRecord> BeginPeekReader::peekOnce() {
  unsigned char begin[kBeginRecordSize];
  size_t have = 0;  // decoded bytes of the record gathered so far

  const bool lz4 = codec_ == StreamCodec::kLz4;
  const bool zstd = codec_ == StreamCodec::kZstd;
  const bool compressed = lz4 || zstd;
  std::unique_ptr<ZSTD_DCtx, ZstdDctxFree> zctx;
  if (zstd) {
    zctx.reset(ZSTD_createDCtx());
    if (!zctx) return Error("zstd: cannot create a decoder");
    // The same window bound as the receive's decoder: a sender cannot make
    // the peek reserve more.
    ZSTD_DCtx_setParameter(zctx.get(), ZSTD_d_windowLogMax, kZstdMaxWindowLog);
  }
  std::unique_ptr<LZ4F_dctx, DctxFree> dctx;
  if (lz4) {
    LZ4F_dctx* raw = nullptr;
    LZ4F_errorCode_t rc = LZ4F_createDecompressionContext(&raw, LZ4F_VERSION);
    if (LZ4F_isError(rc)) return Error(std::string("lz4: ") + LZ4F_getErrorName(rc));
    dctx.reset(raw);
  }
  // Scratch for decoded output beyond the record: a block decodes whole.
  std::unique_ptr<char[]> scratch;
  constexpr size_t kScratch = 4u << 20;
  size_t fed = 0;  // held bytes already given to the decoder

  // Held at most one largest block: reserved once, so it never grows by copying.
  held_.reserve(compressed ? kMaxHeld : kBeginRecordSize);
  while (have < kBeginRecordSize) {
    if (held_.size() >= kMaxHeld) return Error("invalid stream (no BEGIN record in its first block)");
    size_t old = held_.size();
    size_t want = std::min<size_t>(compressed ? (64u << 10) : kBeginRecordSize - have, kMaxHeld - old);
    held_.resize(old + want);
    auto got = body_.read(held_.data() + old, want);
    if (!got.ok()) {
      held_.resize(old);
      readFailed_ = true;
      return got.error();
    }
    held_.resize(old + *got);
    if (*got == 0) {
      return Error(strf("stream too short for a BEGIN record (%zu of %zu bytes)", have, kBeginRecordSize));
    }
    if (!compressed) {
      std::memcpy(begin + have, held_.data() + old, *got);
      have += *got;
      continue;
    }
    if (!scratch) scratch.reset(new char[kScratch]);
    if (zstd) {
      while (fed < held_.size() && have < kBeginRecordSize) {
        ZSTD_inBuffer in{held_.data() + fed, held_.size() - fed, 0};
        ZSTD_outBuffer out{scratch.get(), kScratch, 0};
        size_t rc = ZSTD_decompressStream(zctx.get(), &out, &in);
        if (ZSTD_isError(rc)) return Error(std::string("invalid stream (zstd: ") + ZSTD_getErrorName(rc) + ")");
        fed += in.pos;
        size_t take = std::min(out.pos, kBeginRecordSize - have);
        std::memcpy(begin + have, scratch.get(), take);
        have += take;
        if (in.pos == 0 && out.pos == 0) break;  // the decoder wants more input
      }
      continue;
    }
    while (fed < held_.size() && have < kBeginRecordSize) {
      size_t src = held_.size() - fed;
      size_t dst = kScratch;
      size_t rc = LZ4F_decompress(dctx.get(), scratch.get(), &dst, held_.data() + fed, &src, nullptr);
      if (LZ4F_isError(rc)) return Error(std::string("invalid stream (lz4: ") + LZ4F_getErrorName(rc) + ")");
      fed += src;
      size_t take = std::min(dst, kBeginRecordSize - have);
      std::memcpy(begin + have, scratch.get(), take);
      have += take;
      if (src == 0 && dst == 0) break;  // the decoder wants more input
    }
  }
  // The unread remainder of what the copy decoded is discarded; the held raw
  // bytes are replayed unchanged.
  return parseBegin(begin, kBeginRecordSize);
}

Result<size_t> BeginPeekReader::read(char* buf, size_t n) {
  if (replayed_ < held_.size()) {
    size_t k = std::min(n, held_.size() - replayed_);
    std::memcpy(buf, held_.data() + replayed_, k);
    replayed_ += k;
    if (replayed_ == held_.size()) {
      held_.clear();
      held_.shrink_to_fit();
      replayed_ = 0;
    }
    return k;
  }
  return body_.read(buf, n);
}

}  // namespace floe::stream
