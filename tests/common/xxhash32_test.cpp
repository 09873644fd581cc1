// xxHash-32 as the LZ4 frame format uses it: published values, and the same
// checksum whatever pieces the input arrives in.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/xxhash32.h"

namespace floe {
namespace {

TEST(Xxh32, PublishedValuesAndAnyPieceSizes) {
  EXPECT_EQ(Xxh32::of("", 0), 0x02CC5D05u);
  EXPECT_EQ(Xxh32::of("abc", 3), 0x32D153FFu);
  EXPECT_EQ(Xxh32::of("abc", 3, 1), Xxh32::of("abc", 3, 1));
  EXPECT_NE(Xxh32::of("abc", 3, 1), Xxh32::of("abc", 3, 0));

  std::mt19937 rng(5);
  std::string data(100003, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  const uint32_t whole = Xxh32::of(data.data(), data.size());
  for (size_t piece : {1, 3, 15, 16, 17, 4096, 65537}) {
    SCOPED_TRACE(piece);
    Xxh32 x;
    for (size_t off = 0; off < data.size(); off += piece) x.update(data.data() + off, std::min(piece, data.size() - off));
    EXPECT_EQ(x.digest(), whole);
    // The digest leaves the state usable, and reset starts over.
    x.update("", 0);
    EXPECT_EQ(x.digest(), whole);
    x.reset();
    x.update(data.data(), 10);
    EXPECT_EQ(x.digest(), Xxh32::of(data.data(), 10));
  }
}

}  // namespace
}  // namespace floe
