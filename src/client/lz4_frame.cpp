#include "client/lz4_frame.h"

#include <lz4frame.h>

#include "common/strings.h"

namespace floe::client {

namespace {

LZ4F_preferences_t framePreferences() {
  LZ4F_preferences_t p{};
  p.frameInfo.blockSizeID = LZ4F_max4MB;
  p.frameInfo.blockMode = LZ4F_blockIndependent;
  p.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  p.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  p.frameInfo.frameType = LZ4F_frame;
  p.frameInfo.contentSize = 0;
  p.frameInfo.dictID = 0;
  p.compressionLevel = 0;  // the fast block compressor
  p.autoFlush = 1;         // every call emits its block at once
  return p;
}

const LZ4F_preferences_t kPrefs = framePreferences();

Error lz4Error(const char* what, size_t code) {
  return Error(strf("lz4 %s: %s", what, LZ4F_getErrorName(code)));
}

}  // namespace

Lz4FrameEncoder::Lz4FrameEncoder() {
  size_t r = LZ4F_createCompressionContext(&ctx_, LZ4F_VERSION);
  if (LZ4F_isError(r)) {
    ctx_ = nullptr;
    created_ = lz4Error("context", r);
  }
}

Lz4FrameEncoder::~Lz4FrameEncoder() {
  if (ctx_) LZ4F_freeCompressionContext(ctx_);
}

Status Lz4FrameEncoder::begin(std::string& out) {
  FLOE_TRY(created_);
  out.resize(LZ4F_HEADER_SIZE_MAX);
  size_t n = LZ4F_compressBegin(ctx_, out.data(), out.size(), &kPrefs);
  if (LZ4F_isError(n)) return lz4Error("frame header", n);
  out.resize(n);
  return okStatus();
}

Status Lz4FrameEncoder::block(const char* data, size_t n, std::string& out) {
  FLOE_TRY(created_);
  out.resize(LZ4F_compressBound(n, &kPrefs));
  size_t w = LZ4F_compressUpdate(ctx_, out.data(), out.size(), data, n, nullptr);
  if (LZ4F_isError(w)) return lz4Error("block", w);
  out.resize(w);
  return okStatus();
}

Status Lz4FrameEncoder::end(std::string& out) {
  FLOE_TRY(created_);
  out.resize(LZ4F_compressBound(0, &kPrefs));
  size_t w = LZ4F_compressEnd(ctx_, out.data(), out.size(), nullptr);
  if (LZ4F_isError(w)) return lz4Error("frame end", w);
  out.resize(w);
  return okStatus();
}

}  // namespace floe::client
