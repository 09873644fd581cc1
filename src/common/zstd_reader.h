// Decompresses a zstd stream as it is read, with bounded memory.
#pragma once

#include <memory>
#include <optional>

#include "common/codec.h"
#include "common/error.h"
#include "common/io.h"

typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace floe {

// Reads zstd frames (one or several in a row, skippable frames ignored) from
// `source` and yields their content, checking each frame's content checksum
// when it carries one. The stream is complete only when the source ends
// exactly at a frame's end; a source that ends inside a frame, a corrupt
// frame and a frame that needs a larger window than kMaxWindowLog allows are
// errors, never a short stream. Errors are sticky.
class ZstdFrameReader : public Reader {
 public:
  // The largest window accepted: the bound on the decoder's memory per
  // upload whatever a sender declares.
  static constexpr int kMaxWindowLog = kZstdMaxWindowLog;

  explicit ZstdFrameReader(Reader& source);
  ~ZstdFrameReader() override;
  ZstdFrameReader(const ZstdFrameReader&) = delete;
  ZstdFrameReader& operator=(const ZstdFrameReader&) = delete;

  Result<size_t> read(char* buf, size_t n) override;

 private:
  Reader& source_;
  ZSTD_DCtx* dctx_ = nullptr;
  std::unique_ptr<char[]> in_;
  size_t pos_ = 0, end_ = 0;
  bool inFrame_ = false;  // the decoder is inside a frame (or holds output)
  bool sourceEnded_ = false;
  std::optional<Error> error_;
};

}  // namespace floe
