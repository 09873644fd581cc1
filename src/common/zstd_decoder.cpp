#include "common/zstd_decoder.h"

#include <zstd.h>
#include <zstd_errors.h>

#include "common/strings.h"

namespace floe {

namespace {

// Decoded bytes are handed on in pieces of at most this size.
constexpr size_t kOutPiece = size_t{1} << 20;

Error zstdError(size_t code) {
  if (ZSTD_getErrorCode(code) == ZSTD_error_checksum_wrong) return Error("zstd content checksum mismatch");
  return Error(std::string("zstd frame is corrupt: ") + ZSTD_getErrorName(code));
}

}  // namespace

ZstdFrameDecoder::ZstdFrameDecoder(Output out) : out_(std::move(out)), buf_(kOutPiece, '\0') {
  ctx_ = ZSTD_createDCtx();
  if (!ctx_) {
    created_ = Error("zstd: cannot create a decompression context");
    return;
  }
  size_t rc = ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, kZstdMaxWindowLog);
  if (ZSTD_isError(rc)) created_ = Error(strf("zstd: %s", ZSTD_getErrorName(rc)));
}

ZstdFrameDecoder::~ZstdFrameDecoder() {
  if (ctx_) ZSTD_freeDCtx(ctx_);
}

Status ZstdFrameDecoder::feed(const char* data, size_t n) {
  FLOE_TRY(created_);
  if (n > 0) sawInput_ = true;
  ZSTD_inBuffer in{data, n, 0};
  // Until the input is used up and the decoder holds no more output (a full
  // output buffer means it may have more to give for the same input).
  bool full = false;
  while (in.pos < in.size || full) {
    ZSTD_outBuffer out{buf_.data(), buf_.size(), 0};
    size_t rc = ZSTD_decompressStream(ctx_, &out, &in);
    if (ZSTD_isError(rc)) return zstdError(rc);
    // 0: a frame has just ended and everything of it was handed out.
    midFrame_ = rc != 0;
    full = out.pos == out.size;
    if (out.pos > 0) {
      decoded_ += out.pos;
      FLOE_TRY(out_(buf_.data(), out.pos));
    }
  }
  return okStatus();
}

Status ZstdFrameDecoder::finish() {
  FLOE_TRY(created_);
  if (!sawInput_) return Error("zstd stream is empty");
  if (midFrame_) return Error("zstd frame ends before its end (stream cut short)");
  return okStatus();
}

}  // namespace floe
