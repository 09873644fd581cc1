#include "common/lz4_reader.h"

#include <cstring>
#include <string>

namespace floe {

namespace {
// Room for the largest block (4 MiB, stored uncompressed) with its header,
// block checksum and the header of the block after it, so that a block is
// always decoded straight from this buffer rather than gathered piecewise.
constexpr size_t kInputSize = (4 << 20) + (256 << 10);
}  // namespace

Lz4FrameReader::Lz4FrameReader(Reader& source) : source_(source), in_(new char[kInputSize]) {
  LZ4F_errorCode_t rc = LZ4F_createDecompressionContext(&dctx_, LZ4F_VERSION);
  if (LZ4F_isError(rc)) {
    error_ = Error(std::string("lz4: ") + LZ4F_getErrorName(rc));
    dctx_ = nullptr;
  }
}

Lz4FrameReader::~Lz4FrameReader() {
  if (dctx_) LZ4F_freeDecompressionContext(dctx_);
}

// Reads from the source until `want` bytes are buffered, the buffer is full or the source ends.
Result<size_t> Lz4FrameReader::fill(size_t want) {
  if (want > kInputSize) want = kInputSize;
  if (pos_ + want > kInputSize) {
    std::memmove(in_.get(), in_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ - pos_ < want && end_ < kInputSize) {
    auto r = source_.read(in_.get() + end_, kInputSize - end_);
    if (!r.ok()) return r.error();
    if (*r == 0) {
      sourceEnded_ = true;
      break;
    }
    end_ += *r;
  }
  return end_ - pos_;
}

Result<size_t> Lz4FrameReader::read(char* buf, size_t n) {
  if (error_) return *error_;
  if (n == 0) return size_t{0};
  while (true) {
    if (pos_ == end_) pos_ = end_ = 0;
    size_t want = hint_ ? hint_ : 1;
    if (!sourceEnded_ && end_ - pos_ < want) {
      auto f = fill(want);
      if (!f.ok()) {
        error_ = f.error();
        return *error_;
      }
    }
    size_t avail = end_ - pos_;
    if (avail == 0) {
      // The source has ended. Only a frame boundary is a proper end.
      if (hint_ != 0) {
        error_ = Error("lz4: unexpected end of stream inside a frame (no end mark or checksum)");
        return *error_;
      }
      return size_t{0};
    }
    size_t dstSize = n;
    size_t srcSize = avail;
    size_t ret = LZ4F_decompress(dctx_, buf, &dstSize, in_.get() + pos_, &srcSize, nullptr);
    if (LZ4F_isError(ret)) {
      error_ = Error(std::string("lz4: ") + LZ4F_getErrorName(ret));
      return *error_;
    }
    pos_ += srcSize;
    hint_ = ret;
    if (dstSize > 0) return dstSize;
  }
}

}  // namespace floe
