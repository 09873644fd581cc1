#include "common/lz4_decoder.h"

// For LZ4F_getErrorCode: the checksum failure is told by its code, not its name.
#define LZ4F_STATIC_LINKING_ONLY
#include <lz4frame.h>

#include "common/strings.h"

namespace floe {

namespace {

// Decoded bytes are handed on in pieces of at most this size.
constexpr size_t kOutPiece = size_t{1} << 20;

}  // namespace

Lz4FrameDecoder::Lz4FrameDecoder(Output out) : out_(std::move(out)), buf_(kOutPiece, '\0') {
  size_t r = LZ4F_createDecompressionContext(&ctx_, LZ4F_VERSION);
  if (LZ4F_isError(r)) {
    ctx_ = nullptr;
    created_ = Error(strf("lz4 context: %s", LZ4F_getErrorName(r)));
  }
}

Lz4FrameDecoder::~Lz4FrameDecoder() {
  if (ctx_) LZ4F_freeDecompressionContext(ctx_);
}

Status Lz4FrameDecoder::feed(const char* data, size_t n) {
  FLOE_TRY(created_);
  if (n > 0) sawInput_ = true;
  size_t pos = 0;
  while (pos < n) {
    size_t outSize = buf_.size();
    size_t inSize = n - pos;
    size_t hint = LZ4F_decompress(ctx_, buf_.data(), &outSize, data + pos, &inSize, nullptr);
    if (LZ4F_isError(hint)) {
      if (LZ4F_getErrorCode(hint) == LZ4F_ERROR_contentChecksum_invalid) return Error("LZ4 content checksum mismatch");
      return Error(std::string("LZ4 frame is corrupt: ") + LZ4F_getErrorName(hint));
    }
    pos += inSize;
    midFrame_ = hint != 0;
    if (outSize > 0) {
      decoded_ += outSize;
      FLOE_TRY(out_(buf_.data(), outSize));
    }
  }
  // The decoder may still hold decoded bytes when its output was full.
  for (;;) {
    size_t outSize = buf_.size();
    size_t inSize = 0;
    size_t hint = LZ4F_decompress(ctx_, buf_.data(), &outSize, nullptr, &inSize, nullptr);
    if (LZ4F_isError(hint)) return Error(std::string("LZ4 frame is corrupt: ") + LZ4F_getErrorName(hint));
    if (outSize == 0) break;
    midFrame_ = hint != 0;
    decoded_ += outSize;
    FLOE_TRY(out_(buf_.data(), outSize));
  }
  return okStatus();
}

Status Lz4FrameDecoder::finish() {
  FLOE_TRY(created_);
  if (!sawInput_) return Error("LZ4 stream is empty");
  if (midFrame_) return Error("LZ4 frame ends before its end mark (stream cut short)");
  return okStatus();
}

}  // namespace floe
