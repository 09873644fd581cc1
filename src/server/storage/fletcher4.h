// Fletcher-4, the checksum ZFS send streams carry: the data read as 32-bit
// words, four 64-bit running sums (a += w, b += a, c += b, d += c). A stream
// from a host of the other byte order is summed over its words as that host
// read them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace floe::stream {

class Fletcher4 {
 public:
  using Sum = std::array<uint64_t, 4>;

  // `bigEndian`: the words are big-endian (a stream written by such a host).
  explicit Fletcher4(bool bigEndian = false) : bigEndian_(bigEndian) {}

  // Pieces of any length; a word split between two pieces is summed once whole.
  void update(const void* data, size_t n);
  // Forgets the bytes of an unfinished word: the real receiver sums a
  // payload's whole words only, so a payload whose length is not a multiple
  // of 4 leaves its last bytes out.
  void dropPartialWord() { carryLen_ = 0; }
  // The sums so far, at a word boundary.
  Sum value() const { return sum_; }

 private:
  void words(const unsigned char* p, size_t count);

  bool bigEndian_;
  Sum sum_{};
  unsigned char carry_[4] = {};
  size_t carryLen_ = 0;
};

}  // namespace floe::stream
