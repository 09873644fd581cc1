// The LZ4 frames of the compressed upload body: one frame per 4 MiB of send
// stream (the last one shorter), each holding exactly one block, its content
// size and its content checksum (flag byte 0x6C: version 01, independent
// blocks, no block checksum, content size, content checksum; block
// descriptor 0x70, 4 MiB blocks; no dictionary id), fast compression.
//
// Each frame stands alone, so a decoder can start at any frame boundary (an
// interrupted upload can later go on from one) and each frame proves its own
// length and content. Because they are independent, the frames are
// compressed side by side on several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace floe::client::lz4frame {

inline constexpr size_t kBlockSize = size_t{4} << 20;
// Magic number, flag byte, block descriptor, content size, header checksum.
inline constexpr size_t kHeaderSize = 4 + 2 + 8 + 1;
// A block's size word: the high bit marks a block stored as it is.
inline constexpr size_t kBlockHeaderSize = 4;
// The end mark followed by the content checksum.
inline constexpr size_t kTrailerSize = 8;

// Writes the header of a frame of `contentSize` bytes at out[0..kHeaderSize).
void header(uint64_t contentSize, char* out);
// Writes the end mark and the content checksum at out[0..kTrailerSize).
void trailer(uint32_t contentChecksum, char* out);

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

// A whole frame of `n` bytes (0 <= n <= kBlockSize) as one string, for
// tests and tools.
std::string frame(const char* in, size_t n);

}  // namespace floe::client::lz4frame
