// The restore side's LZ4 decoding: whole frames in any piece sizes decode to
// the original bytes; a frame cut anywhere, a flipped byte or an empty input
// never passes as complete.
#include <gtest/gtest.h>

#include <random>

#include "client/lz4_decoder.h"
#include "client/lz4_frame.h"
#include "common/xxhash32.h"

namespace floe::client {
namespace {

std::string sample(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = (i / 1000) % 2 ? static_cast<char>(rng()) : "floekeep"[i % 8];
  return s;
}

// The frame floesend sends: the same writer pieces as the upload body.
std::string encode(const std::string& data) {
  std::string frame = lz4frame::header();
  lz4frame::BlockCompressor bc;
  std::string out(lz4frame::kBlockHeaderSize + lz4frame::kBlockSize, '\0');
  for (size_t pos = 0; pos < data.size(); pos += lz4frame::kBlockSize) {
    size_t n = std::min(lz4frame::kBlockSize, data.size() - pos);
    size_t w = bc.compress(data.data() + pos, n, out.data());
    if (w == 0) {
      frame.append(out.data(), lz4frame::kBlockHeaderSize);
      frame.append(data.data() + pos, n);
    } else {
      frame.append(out.data(), w);
    }
  }
  return frame + lz4frame::trailer(Xxh32::of(data.data(), data.size()));
}

// Feeds `input` in pieces of `step` bytes; the outcome of feed and finish.
Status decode(const std::string& input, size_t step, std::string& out) {
  Lz4FrameDecoder d([&out](const char* p, size_t n) {
    out.append(p, n);
    return okStatus();
  });
  for (size_t pos = 0; pos < input.size(); pos += step) FLOE_TRY(d.feed(input.data() + pos, std::min(step, input.size() - pos)));
  return d.finish();
}

TEST(Lz4FrameDecoder, WholeFramesInAnyPieces) {
  const std::string data = sample(9 << 20);  // three blocks
  const std::string frame = encode(data);
  for (size_t step : {size_t{1} << 30, size_t{65536}, size_t{7777}}) {
    SCOPED_TRACE(step);
    std::string out;
    ASSERT_TRUE(decode(frame, step, out).ok());
    EXPECT_EQ(out, data);
  }
  // Frames one after another, as the lz4 tool writes them.
  std::string out;
  ASSERT_TRUE(decode(frame + encode("tail"), 100000, out).ok());
  EXPECT_EQ(out, data + "tail");
}

TEST(Lz4FrameDecoder, CutFlippedOrEmptyNeverPasses) {
  const std::string data = sample(5 << 20);
  const std::string frame = encode(data);
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"empty", ""},
      {"header only", frame.substr(0, 7)},
      {"cut inside a block", frame.substr(0, frame.size() / 2)},
      {"cut before the end mark", frame.substr(0, frame.size() - 8)},
      {"cut inside the checksum", frame.substr(0, frame.size() - 2)},
      {"flipped checksum byte", frame.substr(0, frame.size() - 1) + static_cast<char>(frame.back() ^ 1)},
      {"flipped byte in a stored block", [&] {
         std::string f = frame;
         f[f.size() / 3] ^= 0x40;
         return f;
       }()},
      {"not LZ4 at all", std::string(4096, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    Status st = decode(c.input, 65536, out);
    EXPECT_FALSE(st.ok());
  }
}

}  // namespace
}  // namespace floe::client
