// Decodes zstd frames as their bytes arrive, for restore streams. Each
// frame's content checksum (floesend always writes one) is checked by the
// library at the frame's end, and a frame that needs a larger window than
// kZstdMaxWindowLog is refused; a frame that stops before its end is an
// error at finish(), so a cut or corrupted object never reads as a complete
// stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/codec.h"
#include "common/error.h"

typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace floe {

class ZstdFrameDecoder : public StreamDecoder {
 public:
  explicit ZstdFrameDecoder(Output out);
  ~ZstdFrameDecoder() override;
  ZstdFrameDecoder(const ZstdFrameDecoder&) = delete;
  ZstdFrameDecoder& operator=(const ZstdFrameDecoder&) = delete;

  // Frames may follow one another (skippable frames are passed over), as
  // floesend writes one per 4 MiB of stream.
  Status feed(const char* data, size_t n) override;
  Status finish() override;
  uint64_t decodedBytes() const { return decoded_; }

 private:
  ZSTD_DCtx* ctx_ = nullptr;
  Status created_;
  Output out_;
  std::string buf_;
  bool midFrame_ = false;
  bool sawInput_ = false;
  uint64_t decoded_ = 0;
};

}  // namespace floe
