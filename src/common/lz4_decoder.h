// Decodes LZ4 frames as their bytes arrive, for restore streams. The frame's
// content checksum (when the frame carries one) is checked by the library at
// the frame's end; a frame that stops before its end mark is an error at
// finish(), so a cut or corrupted object never reads as a complete stream.
#pragma once

#include <cstddef>
#include <string>

#include "common/codec.h"
#include "common/error.h"

typedef struct LZ4F_dctx_s LZ4F_dctx;

namespace floe {

class Lz4FrameDecoder : public StreamDecoder {
 public:
  explicit Lz4FrameDecoder(Output out);
  ~Lz4FrameDecoder() override;
  Lz4FrameDecoder(const Lz4FrameDecoder&) = delete;
  Lz4FrameDecoder& operator=(const Lz4FrameDecoder&) = delete;

  // Decodes n more input bytes. Frames may follow one another, as the lz4
  // tool writes and reads them.
  Status feed(const char* data, size_t n) override;
  // The input has ended: success only when it ended exactly at a frame's end.
  Status finish() override;
  uint64_t decodedBytes() const { return decoded_; }

 private:
  LZ4F_dctx* ctx_ = nullptr;
  Status created_;
  Output out_;
  std::string buf_;
  bool midFrame_ = false;
  bool sawInput_ = false;
  uint64_t decoded_ = 0;
};

}  // namespace floe
