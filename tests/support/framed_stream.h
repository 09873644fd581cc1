// Compressed streams framed as floesend frames them: independent frames of
// at most `frame` input bytes each, every frame with its content size (LZ4
// frames of one block, zstd frames), so that the stream can be continued
// from any frame end. Also where each frame ends, for checks.
#pragma once

#include <lz4frame.h>
#include <zstd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "server/storage/codec.h"

namespace floe::testing {

struct FramedStream {
  std::string bytes;
  std::vector<int64_t> frameEnds;  // offsets in bytes after each frame
  std::vector<int64_t> decodedEnds;
};

// A skippable frame (either format's magic 0x184D2A5x) between data frames
// when `skippable` is set, as a sender may add.
inline FramedStream framedStream(const std::string& in, StreamCodec codec, size_t frame = 1 << 20,
                                 bool skippable = false, bool contentSize = true) {
  FramedStream out;
  for (size_t at = 0; at < in.size(); at += frame) {
    std::string_view piece = std::string_view(in).substr(at, frame);
    std::string f;
    if (codec == StreamCodec::kLz4) {
      LZ4F_preferences_t prefs{};
      prefs.frameInfo.blockSizeID = LZ4F_max4MB;
      prefs.frameInfo.contentSize = contentSize ? piece.size() : 0;
      prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
      prefs.frameInfo.blockChecksumFlag = LZ4F_blockChecksumEnabled;
      f.resize(LZ4F_compressFrameBound(piece.size(), &prefs));
      size_t n = LZ4F_compressFrame(f.data(), f.size(), piece.data(), piece.size(), &prefs);
      if (LZ4F_isError(n)) throw std::runtime_error("LZ4F_compressFrame failed");
      f.resize(n);
    } else if (codec == StreamCodec::kZstd) {
      ZSTD_CCtx* c = ZSTD_createCCtx();
      ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
      ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, contentSize ? 1 : 0);
      f.resize(ZSTD_compressBound(piece.size()));
      size_t n = ZSTD_compress2(c, f.data(), f.size(), piece.data(), piece.size());
      ZSTD_freeCCtx(c);
      if (ZSTD_isError(n)) throw std::runtime_error("ZSTD_compress2 failed");
      f.resize(n);
    } else {
      f = std::string(piece);
    }
    out.bytes += f;
    out.frameEnds.push_back(static_cast<int64_t>(out.bytes.size()));
    out.decodedEnds.push_back(static_cast<int64_t>(at + piece.size()));
    if (skippable && codec != StreamCodec::kNone) {
      std::string skip = "\x5A\x2A\x4D\x18";  // 0x184D2A5A, little-endian
      skip += std::string("\x05\x00\x00\x00", 4);
      skip += "floe!";
      out.bytes += skip;
      out.frameEnds.push_back(static_cast<int64_t>(out.bytes.size()));
      out.decodedEnds.push_back(static_cast<int64_t>(at + piece.size()));
    }
  }
  return out;
}

}  // namespace floe::testing
