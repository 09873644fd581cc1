#include "server/storage/stream_walk.h"

#include <cstring>
#include <memory>

#include "common/strings.h"
#include "server/storage/fletcher4.h"
#include "server/storage/stream_begin.h"

namespace floe::stream {

namespace {

// The dmu_replay_record_t header: u32 type, u32 payload length, the type's
// fields from byte 8, and in its last 32 bytes (all records but BEGIN) the
// running checksum of every stream byte before that field.
constexpr size_t kChecksumAt = 280;
// The largest payload a record carries (SPA_MAXBLOCKSIZE); the receiving
// kernel refuses more, and a walk never trusts a larger length.
constexpr uint64_t kMaxPayload = uint64_t{16} << 20;

enum : uint32_t {
  kBegin = 0,
  kObject,
  kFreeObjects,
  kWrite,
  kFree,
  kEnd,
  kWriteByref,
  kSpill,
  kWriteEmbedded,
  kObjectRange,
  kRedact,
  kTypes,
};

const char* typeName(uint32_t t) {
  static const char* names[kTypes] = {"BEGIN",       "OBJECT", "FREEOBJECTS",    "WRITE",        "FREE",  "END",
                                      "WRITE_BYREF", "SPILL",  "WRITE_EMBEDDED", "OBJECT_RANGE", "REDACT"};
  return t < kTypes ? names[t] : "unknown";
}

// Integers in the stream's own byte order.
struct Fields {
  bool big = false;
  uint64_t u64(const unsigned char* p) const {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= uint64_t{p[big ? i : 7 - i]} << (8 * (7 - i));
    return v;
  }
  uint32_t u32(const unsigned char* p) const {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= uint32_t{p[big ? i : 3 - i]} << (8 * (3 - i));
    return v;
  }
  Fletcher4::Sum sum(const unsigned char* p) const { return {u64(p), u64(p + 8), u64(p + 16), u64(p + 24)}; }
};

// What each type carries after its header, by the real receiver's rules.
uint64_t payloadOf(uint32_t type, const unsigned char* h, const Fields& f) {
  const unsigned char* u = h + 8;  // the type's fields
  switch (type) {
    case kObject: {
      // drr_raw_bonuslen, else drr_bonuslen rounded up to 8
      uint32_t raw = f.u32(u + 28);
      return raw ? raw : (uint64_t{f.u32(u + 20)} + 7) / 8 * 8;
    }
    case kWrite:
      // drr_compressed_size when drr_compressiontype is set (compressed and raw blocks), else drr_logical_size
      return u[42] ? f.u64(u + 88) : f.u64(u + 24);
    case kWriteEmbedded: return (uint64_t{f.u32(u + 44)} + 7) / 8 * 8;  // drr_psize rounded up to 8
    case kSpill: {
      uint64_t compressed = f.u64(u + 32);  // raw: drr_compressed_size, else drr_length
      return compressed ? compressed : f.u64(u + 8);
    }
    default: return 0;  // FREEOBJECTS, FREE, END, WRITE_BYREF, OBJECT_RANGE, REDACT
  }
}

// Reads the stream through one buffer; headers are looked at where they lie
// (moved only when one straddles a refill), payloads are summed in place.
class Walker {
 public:
  explicit Walker(Reader& in) : in_(in), buf_(new unsigned char[kBuffer]) {}

  Result<StreamSummary> run() {
    FLOE_TRY(fillTo(kBeginRecordSize));
    if (have() < kBeginRecordSize) {
      return Error(strf("stream is cut short: %zu bytes, not a whole BEGIN record", have()));
    }
    FLOE_ASSIGN_OR_RETURN(BeginRecord begin, parseBegin(cur(), kBeginRecordSize));
    f_.big = begin.byteSwapped;
    sum_ = Fletcher4(begin.byteSwapped);
    StreamSummary s;
    s.toguid = begin.toguid;
    s.fromguid = begin.fromguid;
    s.toname = begin.toname;
    s.features = (begin.versionInfo >> 2) & ((uint64_t{1} << 30) - 1);
    s.raw = (s.features & kFeatureRaw) != 0;
    s.byteSwapped = begin.byteSwapped;
    record_ = 1;
    recordAt_ = 0;
    type_ = kBegin;
    sum_.update(cur(), kBeginRecordSize);
    advance(kBeginRecordSize);
    if (begin.payloadLength > kMaxPayload) return tooLong(begin.payloadLength);
    FLOE_TRY(payload(begin.payloadLength));

    for (;;) {
      FLOE_TRY(fillTo(kBeginRecordSize));
      record_++;
      recordAt_ = offset_;
      if (have() == 0) {
        return Error(
            strf("stream is cut short after record %llu (offset %llu): no END record", ull(record_ - 1), ull(offset_)));
      }
      if (have() < kBeginRecordSize) return cut(true);
      const unsigned char* h = cur();
      type_ = f_.u32(h);
      Fletcher4::Sum before = sum_.value();
      sum_.update(h, kChecksumAt);
      Fletcher4::Sum expect = sum_.value(), stored = f_.sum(h + kChecksumAt);
      if (stored != Fletcher4::Sum{} && stored != expect) {
        return Error(strf("checksum mismatch at record %llu (%s at offset %llu)", ull(record_), typeName(type_),
                          ull(recordAt_)));
      }
      if (type_ >= kTypes) {
        return Error(strf("record %llu at offset %llu has unknown type %u", ull(record_), ull(recordAt_), type_));
      }
      if (type_ == kBegin)
        return Error(strf("record %llu at offset %llu is a second BEGIN", ull(record_), ull(recordAt_)));
      uint64_t length = payloadOf(type_, h, f_);
      if (length > kMaxPayload) return tooLong(length);
      if (type_ == kEnd) {
        Fletcher4::Sum whole = f_.sum(h + 8);
        uint64_t endGuid = f_.u64(h + 40);
        sum_.update(h + kChecksumAt, kBeginRecordSize - kChecksumAt);
        advance(kBeginRecordSize);
        if (whole != before) {
          return Error(strf("checksum mismatch at record %llu (END at offset %llu): the whole-stream checksum differs",
                            ull(record_), ull(recordAt_)));
        }
        if (endGuid != s.toguid) {
          return Error(strf("the END record (record %llu at offset %llu) is for toguid %llu, the BEGIN for %llu",
                            ull(record_), ull(recordAt_), ull(endGuid), ull(s.toguid)));
        }
        break;
      }
      sum_.update(h + kChecksumAt, kBeginRecordSize - kChecksumAt);
      advance(kBeginRecordSize);
      FLOE_TRY(payload(length));
    }
    s.bytes = offset_;
    s.records = record_;
    // A plain substream ends at its END record.
    FLOE_TRY(fillTo(1));
    if (have() != 0) return Error(strf("data after the END record (offset %llu)", ull(offset_)));
    return s;
  }

 private:
  static constexpr size_t kBuffer = size_t{1} << 20;
  static unsigned long long ull(uint64_t v) { return v; }

  size_t have() const { return end_ - pos_; }
  const unsigned char* cur() const { return buf_.get() + pos_; }
  void advance(size_t n) {
    pos_ += n;
    offset_ += n;
  }

  // A cut inside a header names the type when its first bytes arrived; inside a payload, the record's.
  Error cut(bool inHeader) const {
    const char* what = !inHeader ? typeName(type_) : have() >= 4 ? typeName(f_.u32(cur())) : "a header";
    return Error(strf("stream is cut short in record %llu (%s at offset %llu)", ull(record_), what, ull(recordAt_)));
  }
  Error tooLong(uint64_t length) const {
    return Error(strf("record %llu (%s at offset %llu) gives a payload of %llu bytes, more than a record can carry",
                      ull(record_), typeName(type_), ull(recordAt_), ull(length)));
  }

  // Reads until at least n bytes are buffered or the stream has ended.
  Status fillTo(size_t n) {
    if (have() >= n) return okStatus();
    if (pos_ > 0) {
      std::memmove(buf_.get(), cur(), have());
      end_ = have();
      pos_ = 0;
    }
    while (end_ < n && !ended_) {
      auto got = in_.read(reinterpret_cast<char*>(buf_.get() + end_), kBuffer - end_);
      if (!got.ok()) return got.error().wrap("reading the stream");
      if (*got == 0) ended_ = true;
      end_ += *got;
    }
    return okStatus();
  }

  // The payload runs through the checksum where it lies in the buffer.
  Status payload(uint64_t length) {
    uint64_t left = length;
    while (left) {
      if (have() == 0) {
        pos_ = end_ = 0;
        FLOE_TRY(fillTo(1));
        if (have() == 0) return cut(false);
      }
      size_t take = have() < left ? have() : static_cast<size_t>(left);
      sum_.update(cur(), take);
      advance(take);
      left -= take;
    }
    if (length % 4) sum_.dropPartialWord();
    return okStatus();
  }

  Reader& in_;
  std::unique_ptr<unsigned char[]> buf_;
  size_t pos_ = 0, end_ = 0;
  bool ended_ = false;
  uint64_t offset_ = 0;
  Fields f_;
  Fletcher4 sum_;
  uint64_t record_ = 0, recordAt_ = 0;
  uint32_t type_ = kBegin;
};

}  // namespace

Result<StreamSummary> walkStream(Reader& in) { return Walker(in).run(); }

}  // namespace floe::stream
