// Stream-like test content: runs of a few repeated words (which compress)
// with every third 64 KiB of noise (which does not), so that a compressed
// stream holds both compressed and stored blocks.
#pragma once

#include <random>
#include <string>

namespace floe::testing {

inline std::string mixedSample(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = (i / 65536) % 3 == 2 ? static_cast<char>(rng()) : "zfs stream "[rng() % 11];
  return s;
}

}  // namespace floe::testing
