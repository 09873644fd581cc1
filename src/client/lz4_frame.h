// The compressed upload body: one LZ4 frame with 4 MB independent blocks, no
// block checksums, a content checksum, no content size, no dictionary id
// (flag byte 0x64, block descriptor 0x70), fast compression.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"

typedef struct LZ4F_cctx_s LZ4F_cctx;

namespace floe::client {

class Lz4FrameEncoder {
 public:
  static constexpr size_t kBlockSize = size_t{4} << 20;

  Lz4FrameEncoder();
  ~Lz4FrameEncoder();
  Lz4FrameEncoder(const Lz4FrameEncoder&) = delete;
  Lz4FrameEncoder& operator=(const Lz4FrameEncoder&) = delete;

  // Replaces `out` with the frame header.
  Status begin(std::string& out);
  // Replaces `out` with one block holding `n` <= kBlockSize bytes (stored
  // raw when it does not shrink). Callers pass full blocks except the last.
  Status block(const char* data, size_t n, std::string& out);
  // Replaces `out` with the end mark and the content checksum. Written only
  // for a stream that is known to be complete.
  Status end(std::string& out);

 private:
  LZ4F_cctx* ctx_ = nullptr;
  Status created_;
};

}  // namespace floe::client
