#include "client/lz4_frame.h"

#include <lz4.h>

#include <cstring>

#include "common/xxhash32.h"

namespace floe::client::lz4frame {

namespace {

void putLE32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

void putLE64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

void header(uint64_t contentSize, char* out) {
  // version 01, independent blocks, content size, content checksum; block size code 7 (4 MB)
  putLE32(out, 0x184D2204u);
  char* descriptor = out + 4;
  descriptor[0] = 0x6C;
  descriptor[1] = 0x70;
  putLE64(descriptor + 2, contentSize);
  out[kHeaderSize - 1] = static_cast<char>((Xxh32::of(descriptor, 10) >> 8) & 0xff);
}

void trailer(uint32_t contentChecksum, char* out) {
  std::memset(out, 0, 4);
  putLE32(out + 4, contentChecksum);
}

BlockCompressor::BlockCompressor() : state_(new char[LZ4_sizeofState()]) {}

size_t BlockCompressor::compress(const char* in, size_t n, char* out) {
  // Room for one byte less than the input: a block that does not fit is
  // stored as it is, exactly as liblz4's own frame writer decides.
  int c = LZ4_compress_fast_extState(state_.get(), in, out + kBlockHeaderSize, static_cast<int>(n),
                                     static_cast<int>(n - 1), 1);
  if (c <= 0) {
    putLE32(out, static_cast<uint32_t>(n) | 0x80000000u);
    return 0;
  }
  putLE32(out, static_cast<uint32_t>(c));
  return kBlockHeaderSize + static_cast<size_t>(c);
}

std::string frame(const char* in, size_t n) {
  std::string f(kHeaderSize, '\0');
  header(n, f.data());
  if (n > 0) {
    std::string block(kBlockHeaderSize + n, '\0');
    BlockCompressor bc;
    size_t w = bc.compress(in, n, block.data());
    f.append(block.data(), w > 0 ? w : kBlockHeaderSize);
    if (w == 0) f.append(in, n);
  }
  std::string t(kTrailerSize, '\0');
  trailer(Xxh32::of(in, n), t.data());
  return f + t;
}

}  // namespace floe::client::lz4frame
