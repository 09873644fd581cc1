#include "common/xxhash32.h"

#include <cstring>

namespace floe {

namespace {

constexpr uint32_t P1 = 2654435761u;
constexpr uint32_t P2 = 2246822519u;
constexpr uint32_t P3 = 3266489917u;
constexpr uint32_t P4 = 668265263u;
constexpr uint32_t P5 = 374761393u;

inline uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline uint32_t load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);  // little-endian machines only, as the frame format is
  return v;
}

inline uint32_t round(uint32_t acc, uint32_t input) {
  acc += input * P2;
  acc = rotl(acc, 13);
  return acc * P1;
}

// Consumes whole 16-byte stripes; returns the bytes consumed. The four lanes
// are independent chains of scalar multiplies; packing them into vector
// registers without a 32-bit vector multiply (the baseline x86-64 target)
// makes the loop about twice as slow, so the compiler is told not to.
__attribute__((optimize("no-tree-vectorize"))) size_t stripes(uint32_t v[4], const unsigned char* p, size_t n) {
  uint32_t a = v[0], b = v[1], c = v[2], d = v[3];
  const unsigned char* const start = p;
  const unsigned char* const limit = p + (n & ~size_t{15});
  while (p < limit) {
    a = round(a, load32(p));
    b = round(b, load32(p + 4));
    c = round(c, load32(p + 8));
    d = round(d, load32(p + 12));
    p += 16;
  }
  v[0] = a;
  v[1] = b;
  v[2] = c;
  v[3] = d;
  return static_cast<size_t>(p - start);
}

}  // namespace

void Xxh32::reset(uint32_t seed) {
  seed_ = seed;
  v_[0] = seed + P1 + P2;
  v_[1] = seed + P2;
  v_[2] = seed;
  v_[3] = seed - P1;
  total_ = 0;
  tailLen_ = 0;
}

void Xxh32::update(const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  total_ += n;
  if (tailLen_ > 0) {
    size_t take = 16 - tailLen_;
    if (take > n) take = n;
    std::memcpy(tail_ + tailLen_, p, take);
    tailLen_ += take;
    p += take;
    n -= take;
    if (tailLen_ < 16) return;
    stripes(v_, tail_, 16);
    tailLen_ = 0;
  }
  size_t used = stripes(v_, p, n);
  p += used;
  n -= used;
  std::memcpy(tail_, p, n);
  tailLen_ = n;
}

uint32_t Xxh32::digest() const {
  uint32_t h;
  if (total_ >= 16) {
    h = rotl(v_[0], 1) + rotl(v_[1], 7) + rotl(v_[2], 12) + rotl(v_[3], 18);
  } else {
    h = seed_ + P5;
  }
  h += static_cast<uint32_t>(total_);
  const unsigned char* p = tail_;
  size_t n = tailLen_;
  while (n >= 4) {
    h += load32(p) * P3;
    h = rotl(h, 17) * P4;
    p += 4;
    n -= 4;
  }
  while (n > 0) {
    h += static_cast<uint32_t>(*p) * P5;
    h = rotl(h, 11) * P1;
    ++p;
    --n;
  }
  h ^= h >> 15;
  h *= P2;
  h ^= h >> 13;
  h *= P3;
  h ^= h >> 16;
  return h;
}

uint32_t Xxh32::of(const void* data, size_t n, uint32_t seed) {
  Xxh32 x(seed);
  x.update(data, n);
  return x.digest();
}

}  // namespace floe
