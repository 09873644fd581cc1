#include "common/zstd_reader.h"

#include <zstd.h>

#include <string>

namespace floe {

namespace {
// Source reads of this size keep system calls and decoder calls few.
constexpr size_t kInputSize = size_t{1} << 20;

Error zstdError(size_t code) { return Error(std::string("zstd: ") + ZSTD_getErrorName(code)); }
}  // namespace

ZstdFrameReader::ZstdFrameReader(Reader& source) : source_(source), in_(new char[kInputSize]) {
  dctx_ = ZSTD_createDCtx();
  if (!dctx_) {
    error_ = Error("zstd: cannot create a decompression context");
    return;
  }
  size_t rc = ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, kMaxWindowLog);
  if (ZSTD_isError(rc)) error_ = zstdError(rc);
}

ZstdFrameReader::~ZstdFrameReader() {
  if (dctx_) ZSTD_freeDCtx(dctx_);
}

Result<size_t> ZstdFrameReader::read(char* buf, size_t n) {
  if (error_) return *error_;
  if (n == 0) return size_t{0};
  for (;;) {
    if (pos_ < end_ || inFrame_) {
      ZSTD_inBuffer ib{in_.get(), end_, pos_};
      ZSTD_outBuffer ob{buf, n, 0};
      size_t rc = ZSTD_decompressStream(dctx_, &ob, &ib);
      if (ZSTD_isError(rc)) {
        error_ = zstdError(rc);
        return *error_;
      }
      pos_ = ib.pos;
      // 0: a frame has just ended and everything of it was handed out.
      inFrame_ = rc != 0;
      if (ob.pos > 0) return ob.pos;
      if (pos_ < end_) continue;
    }
    if (sourceEnded_) {
      if (inFrame_) {
        error_ = Error("zstd: unexpected end of stream inside a frame");
        return *error_;
      }
      return size_t{0};
    }
    auto r = source_.read(in_.get(), kInputSize);
    if (!r.ok()) {
      error_ = r.error();
      return *error_;
    }
    pos_ = 0;
    end_ = *r;
    if (*r == 0) sourceEnded_ = true;
  }
}

}  // namespace floe
