// xxHash-32, the content checksum of LZ4 frames, computed incrementally over
// a stream that arrives in pieces. liblz4 keeps its copy of the function
// internal, so the frame writer and reader that work block by block carry
// their own: four independent lanes of 32-bit multiply-rotate steps, which
// keep the checksum well ahead of the compressor on one core.
#pragma once

#include <cstddef>
#include <cstdint>

namespace floe {

class Xxh32 {
 public:
  explicit Xxh32(uint32_t seed = 0) { reset(seed); }
  void reset(uint32_t seed = 0);
  void update(const void* data, size_t n);
  // The checksum of everything passed so far; the state stays usable.
  uint32_t digest() const;

  // The checksum of one buffer.
  static uint32_t of(const void* data, size_t n, uint32_t seed = 0);

 private:
  uint32_t v_[4];
  uint32_t seed_;
  uint64_t total_ = 0;
  unsigned char tail_[16];
  size_t tailLen_ = 0;
};

}  // namespace floe
