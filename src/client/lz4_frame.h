// The compressed upload body: one LZ4 frame with 4 MB independent blocks, no
// block checksums, a content checksum, no content size, no dictionary id
// (flag byte 0x64, block descriptor 0x70), fast compression. Because the
// blocks are independent, each can be compressed on its own thread; the frame
// is then the header, the blocks in input order, the end mark and the
// xxHash-32 of the whole input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace floe::client::lz4frame {

inline constexpr size_t kBlockSize = size_t{4} << 20;
// A block's size word: the high bit marks a block stored as it is.
inline constexpr size_t kBlockHeaderSize = 4;

// Magic number, flag byte, block descriptor and header checksum.
std::string header();
// The end mark followed by the content checksum.
std::string trailer(uint32_t contentChecksum);

// Scratch memory of the block compressor; one per thread, reused for every block.
class BlockCompressor {
 public:
  BlockCompressor();
  // Writes the block of `n` bytes (1 <= n <= kBlockSize) as it goes into the
  // frame: its size word at out[0..4), then the compressed bytes. Returns the
  // bytes written to `out` (which has room for kBlockHeaderSize + n - 1), or 0
  // when the block does not shrink: then out[0..4) holds the size word of a
  // stored block and the block's own bytes follow it unchanged.
  size_t compress(const char* in, size_t n, char* out);

 private:
  std::unique_ptr<char[]> state_;
};

}  // namespace floe::client::lz4frame
