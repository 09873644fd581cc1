// Decompresses an LZ4 frame stream as it is read, with bounded memory.
#pragma once

#include <lz4frame.h>

#include <memory>
#include <optional>

#include "common/error.h"
#include "common/io.h"

namespace floe {

// Reads LZ4 frames (one or several in a row, skippable frames ignored) from
// `source` and yields their content. The stream is complete only when the
// source ends exactly at a frame's end, after its end mark and content
// checksum; a source that ends inside a frame is an error, never a short
// stream. Errors are sticky.
class Lz4FrameReader : public Reader {
 public:
  explicit Lz4FrameReader(Reader& source);
  ~Lz4FrameReader() override;
  Lz4FrameReader(const Lz4FrameReader&) = delete;
  Lz4FrameReader& operator=(const Lz4FrameReader&) = delete;

  // Reading into buffers of at least 4 MiB lets every block decode straight
  // into the caller's buffer.
  Result<size_t> read(char* buf, size_t n) override;

 private:
  Result<size_t> fill(size_t want);

  Reader& source_;
  LZ4F_dctx* dctx_ = nullptr;
  std::unique_ptr<char[]> in_;
  size_t pos_ = 0, end_ = 0;
  size_t hint_ = 0;          // bytes the decoder wants next (0: at a frame boundary)
  bool sourceEnded_ = false;
  std::optional<Error> error_;
};

}  // namespace floe
