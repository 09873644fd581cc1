#include "server/storage/fletcher4.h"

#include <bit>
#include <cstring>

namespace floe::stream {

namespace {

template <bool Swap>
inline uint32_t load(const unsigned char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  if constexpr (Swap) w = __builtin_bswap32(w);
  return w;
}

// Runs of words are summed in four interleaved lanes (word i in lane i % 4),
// which keeps four independent chains of additions going, and folded back
// into the sums of one sequential pass. Over a run of 4m words starting from
// zero sums, with A_j..D_j lane j's sums, word i = 4k + j has t = m - k lane
// steps left and 4t - j overall, so
//   a = sum A_j
//   b = sum 4 B_j - j A_j
//   c = sum 16 C_j - (6 + 4j) B_j + j(j-1)/2 A_j
//   d = sum 64 D_j - (48 + 16j) C_j + (2j^2 + 4j + 4) B_j - j(j-1)(j-2)/6 A_j
// (the same folding as ZFS's own four-lane code). A run continues earlier
// sums (a0..d0) as a = a0 + a, b = b0 + N a0 + b,
// c = c0 + N b0 + N(N+1)/2 a0 + c, d = d0 + N c0 + N(N+1)/2 b0 + N(N+1)(N+2)/6 a0 + d
// for N = 4m words; everything is exact modulo 2^64.
template <bool Swap>
void lanes(const unsigned char* p, size_t quads, Fletcher4::Sum& s) {
  uint64_t A0 = 0, A1 = 0, A2 = 0, A3 = 0, B0 = 0, B1 = 0, B2 = 0, B3 = 0;
  uint64_t C0 = 0, C1 = 0, C2 = 0, C3 = 0, D0 = 0, D1 = 0, D2 = 0, D3 = 0;
  for (size_t k = 0; k < quads; k++, p += 16) {
    A0 += load<Swap>(p);
    A1 += load<Swap>(p + 4);
    A2 += load<Swap>(p + 8);
    A3 += load<Swap>(p + 12);
    B0 += A0;
    B1 += A1;
    B2 += A2;
    B3 += A3;
    C0 += B0;
    C1 += B1;
    C2 += B2;
    C3 += B3;
    D0 += C0;
    D1 += C1;
    D2 += C2;
    D3 += C3;
  }
  const uint64_t a = A0 + A1 + A2 + A3;
  const uint64_t b = 4 * (B0 + B1 + B2 + B3) - (A1 + 2 * A2 + 3 * A3);
  const uint64_t c = 16 * (C0 + C1 + C2 + C3) - (6 * B0 + 10 * B1 + 14 * B2 + 18 * B3) + (A2 + 3 * A3);
  const uint64_t d = 64 * (D0 + D1 + D2 + D3) - (48 * C0 + 64 * C1 + 80 * C2 + 96 * C3) +
                     (4 * B0 + 10 * B1 + 20 * B2 + 34 * B3) - A3;
  const unsigned __int128 n = 4 * static_cast<unsigned __int128>(quads);
  const uint64_t n1 = static_cast<uint64_t>(n);
  const uint64_t n2 = static_cast<uint64_t>(n * (n + 1) / 2);
  const uint64_t n3 = static_cast<uint64_t>(n * (n + 1) * (n + 2) / 6);
  s[3] += n1 * s[2] + n2 * s[1] + n3 * s[0] + d;
  s[2] += n1 * s[1] + n2 * s[0] + c;
  s[1] += n1 * s[0] + b;
  s[0] += a;
}

template <bool Swap>
void sequential(const unsigned char* p, size_t count, Fletcher4::Sum& s) {
  for (size_t i = 0; i < count; i++, p += 4) {
    s[0] += load<Swap>(p);
    s[1] += s[0];
    s[2] += s[1];
    s[3] += s[2];
  }
}

// Runs are cut so that N(N+1)(N+2) stays far inside 128 bits.
constexpr size_t kMaxQuadsPerRun = size_t{1} << 24;

}  // namespace

void Fletcher4::words(const unsigned char* p, size_t count) {
  const bool swap = bigEndian_ != (std::endian::native == std::endian::big);
  size_t quads = count / 4;
  while (quads) {
    size_t run = quads < kMaxQuadsPerRun ? quads : kMaxQuadsPerRun;
    if (swap)
      lanes<true>(p, run, sum_);
    else
      lanes<false>(p, run, sum_);
    p += 16 * run;
    quads -= run;
  }
  if (swap)
    sequential<true>(p, count % 4, sum_);
  else
    sequential<false>(p, count % 4, sum_);
}

void Fletcher4::update(const void* data, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (carryLen_) {
    while (carryLen_ < 4 && n) {
      carry_[carryLen_++] = *p++;
      n--;
    }
    if (carryLen_ < 4) return;
    words(carry_, 1);
    carryLen_ = 0;
  }
  words(p, n / 4);
  p += n / 4 * 4;
  for (size_t i = 0; i < n % 4; i++) carry_[carryLen_++] = p[i];
}

}  // namespace floe::stream
