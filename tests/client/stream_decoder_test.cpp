// The restore side's decoders, as the codec factory hands them out: the
// bodies floesend uploads (made by its own body pipeline) decode to the
// original bytes in any piece sizes; a stream cut anywhere, a flipped byte,
// an empty input or a zstd window beyond the bound never passes as complete.
#include <gtest/gtest.h>
#include <zstd.h>

#include <random>

#include "client/body_pipeline.h"
#include "common/codec.h"
#include "support/memory_reader.h"

namespace floe::client {
namespace {

std::string sample(size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = (i / 1000) % 2 ? static_cast<char>(rng()) : "floekeep"[i % 8];
  return s;
}

// The upload body floesend sends for `data` in codec `c`.
std::string encode(const std::string& data, StreamCodec c) {
  floe::testing::MemoryReader reader(data);
  BodyPipeline p(reader, BodyOptions{c, 2, 3, nullptr}, [] { return okStatus(); });
  p.start();
  std::string body, buf(1 << 20, '\0');
  for (;;) {
    size_t got = 0;
    auto st = p.read(buf.data(), buf.size(), got);
    body.append(buf, 0, got);
    if (st == BodyPipeline::ReadState::kEnd) break;
    EXPECT_EQ(st, BodyPipeline::ReadState::kData);
    if (st != BodyPipeline::ReadState::kData) break;
  }
  p.join();
  return body;
}

// Feeds `input` in pieces of `step` bytes; the outcome of feed and finish.
Status decode(StreamCodec c, const std::string& input, size_t step, std::string& out) {
  auto d = decodingSink(c, [&out](const char* p, size_t n) {
    out.append(p, n);
    return okStatus();
  });
  for (size_t pos = 0; pos < input.size(); pos += step) {
    FLOE_TRY(d->feed(input.data() + pos, std::min(step, input.size() - pos)));
  }
  return d->finish();
}

TEST(StreamDecoder, WholeStreamsInAnyPiecesForEveryCodec) {
  const std::string data = sample((9 << 20) + 321);  // several blocks and frames
  for (StreamCodec c : {StreamCodec::kNone, StreamCodec::kLz4, StreamCodec::kZstd}) {
    SCOPED_TRACE(std::string(codecWireName(c)));
    const std::string body = encode(data, c);
    for (size_t step : {size_t{1} << 30, size_t{65536}, size_t{7777}}) {
      SCOPED_TRACE(step);
      std::string out;
      Status st = decode(c, body, step, out);
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_TRUE(out == data) << "decoded " << out.size() << " bytes of " << data.size();
    }
    // Streams one after another, as the tools write them.
    std::string out;
    ASSERT_TRUE(decode(c, body + encode("tail", c), 100000, out).ok());
    EXPECT_TRUE(out == data + "tail");
  }
}

TEST(StreamDecoder, CutFlippedOrEmptyNeverPasses) {
  const std::string data = sample(5 << 20);
  // A zstd frame asking for a window above the bound (32 MiB): streamed, so
  // that the library cannot shrink the window to a known input size.
  std::string wide(2 << 20, '\0');
  {
    ZSTD_CCtx* z = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(z, ZSTD_c_windowLog, kZstdMaxWindowLog + 1);
    ZSTD_CCtx_setParameter(z, ZSTD_c_checksumFlag, 1);
    std::string in = sample(1 << 20, 3);
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    ZSTD_outBuffer ob{wide.data(), wide.size(), 0};
    ASSERT_FALSE(ZSTD_isError(ZSTD_compressStream2(z, &ob, &ib, ZSTD_e_continue)));
    ASSERT_EQ(ZSTD_compressStream2(z, &ob, &ib, ZSTD_e_end), 0u);
    wide.resize(ob.pos);
    ZSTD_freeCCtx(z);
  }
  for (StreamCodec c : {StreamCodec::kLz4, StreamCodec::kZstd}) {
    SCOPED_TRACE(std::string(codecWireName(c)));
    const std::string body = encode(data, c);
    struct Case {
      const char* name;
      std::string input;
    } cases[] = {
        {"empty", ""},
        {"header only", body.substr(0, 7)},
        {"cut inside a block", body.substr(0, body.size() / 2)},
        {"cut before the last frame's end", body.substr(0, body.size() - 8)},
        {"cut inside the checksum", body.substr(0, body.size() - 2)},
        {"flipped checksum byte", body.substr(0, body.size() - 1) + static_cast<char>(body.back() ^ 1)},
        {"flipped byte inside",
         [&] {
           std::string f = body;
           f[f.size() / 3] ^= 0x40;
           return f;
         }()},
        {"not a frame at all", std::string(4096, 'x')},
        {"the other codec", encode(data, c == StreamCodec::kLz4 ? StreamCodec::kZstd : StreamCodec::kLz4)},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name);
      std::string out;
      EXPECT_FALSE(decode(c, k.input, 65536, out).ok());
    }
  }
  std::string out;
  EXPECT_FALSE(decode(StreamCodec::kZstd, wide, 65536, out).ok()) << "window beyond the bound";
  EXPECT_FALSE(decode(StreamCodec::kNone, "", 65536, out).ok()) << "an empty plain stream";
}

}  // namespace
}  // namespace floe::client
