#include "client/lz4_frame.h"

#include <lz4.h>

#include <cstring>

#include "common/xxhash32.h"

namespace floe::client::lz4frame {

namespace {

void putLE32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::string header() {
  // version 01, independent blocks, content checksum; block size code 7 (4 MB)
  const char descriptor[2] = {0x64, 0x70};
  std::string h("\x04\x22\x4d\x18", 4);
  h.append(descriptor, 2);
  h.push_back(static_cast<char>((Xxh32::of(descriptor, 2) >> 8) & 0xff));
  return h;
}

std::string trailer(uint32_t contentChecksum) {
  std::string t(8, '\0');
  putLE32(t.data() + 4, contentChecksum);
  return t;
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

}  // namespace floe::client::lz4frame
