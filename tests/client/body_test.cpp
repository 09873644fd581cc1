// The upload body: independent frames of 4 MiB of stream (LZ4 or zstd), each
// with its content size and checksum, that the standard tools read back
// whatever the number of compression workers, and a body that never ends
// like a complete stream (nor carries the stream's end) when the send or a
// worker failed.
#include <gtest/gtest.h>
#include <lz4frame.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "client/body_pipeline.h"
#include "client/lz4_frame.h"
#include "flow_support.h"
#include "support/memory_reader.h"

namespace floe::client {
namespace {

using floe::testing::lz4Decode;
using floe::testing::zstdDecode;

// Hands out `data` in uneven pieces, then ends or fails.
class ScriptedReader : public floe::testing::MemoryReader {
 public:
  explicit ScriptedReader(std::string data, bool failAtEnd = false)
      : MemoryReader(std::move(data), std::numeric_limits<size_t>::max(),
                     failAtEnd ? std::optional<std::string>("read |0: input/output error") : std::nullopt) {
    unevenPieces();
  }
};

struct Drained {
  std::string body;
  BodyPipeline::ReadState last;
};

Drained drain(BodyPipeline& p, size_t chunk = 65536) {
  Drained d;
  std::string buf(chunk, '\0');
  for (;;) {
    size_t got = 0;
    auto st = p.read(buf.data(), buf.size(), got);
    if (st != BodyPipeline::ReadState::kData) {
      d.last = st;
      return d;
    }
    EXPECT_GT(got, 0u);
    d.body.append(buf, 0, got);
  }
}

std::string sampleData(size_t n, unsigned seed, bool random) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    s[i] = random ? static_cast<char>(rng()) : "floekeep backs up zfs datasets "[(i / 7 + rng() % 2) % 31];
  }
  return s;
}

// The frames of an LZ4 body, as a decoder that starts at any frame boundary
// reads them: each one's content size, its single block, its checksum.
struct Lz4Frame {
  uint64_t contentSize = 0;
  bool stored = false;
  std::string content;  // decoded by the tool from this frame alone
};

std::vector<Lz4Frame> lz4Frames(const std::string& body) {
  std::vector<Lz4Frame> frames;
  size_t pos = 0;
  while (pos < body.size()) {
    EXPECT_GE(body.size() - pos, 15u + 8u) << "a frame at " << pos;
    if (body.size() - pos < 15 + 8) break;
    // magic 0x184D2204, FLG 0x6C (version 1, independent blocks, content
    // size, content checksum), BD 0x70 (4 MB blocks)
    EXPECT_EQ(body.substr(pos, 6), std::string("\x04\x22\x4d\x18\x6c\x70", 6)) << "frame at " << pos;
    Lz4Frame f;
    std::memcpy(&f.contentSize, body.data() + pos + 6, 8);
    size_t end = pos + 15;
    uint32_t word = 0;
    std::memcpy(&word, body.data() + end, 4);
    if (word != 0) {  // one block, then the end mark
      f.stored = (word & 0x80000000u) != 0;
      end += 4 + (word & 0x7fffffffu);
      std::memcpy(&word, body.data() + end, 4);
    }
    EXPECT_EQ(word, 0u) << "one block per frame, then the end mark";
    end += 8;
    auto [rc, decoded] = lz4Decode(body.substr(pos, end - pos));
    EXPECT_EQ(rc, 0) << "the frame at " << pos << " does not decode alone";
    f.content = decoded;
    frames.push_back(std::move(f));
    pos = end;
  }
  return frames;
}

TEST(Lz4Body, EachFrameStandsAloneWithItsSizeAndChecksum) {
  constexpr size_t kMB4 = 4u << 20;
  struct Case {
    const char* name;
    size_t size;
    bool random;
  } cases[] = {
      {"empty", 0, false},
      {"small", 1000, false},
      {"exactly one frame", kMB4, false},
      {"three frames, compressible", 2 * kMB4 + 12345, false},
      {"incompressible", kMB4 + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = sampleData(c.size, 7, c.random);
    ScriptedReader reader(data);
    int finishCalls = 0;
    BodyPipeline p(reader, true, [&] {
      ++finishCalls;
      return okStatus();
    });
    p.start();
    Drained d = drain(p);
    p.join();
    EXPECT_EQ(d.last, BodyPipeline::ReadState::kEnd);
    EXPECT_EQ(finishCalls, 1);
    auto [rc, decoded] = lz4Decode(d.body);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(decoded == data) << "decoded " << decoded.size() << " bytes of " << data.size();
    std::vector<Lz4Frame> frames = lz4Frames(d.body);
    // At least one frame, even for an empty stream; 4 MiB of stream each.
    ASSERT_EQ(frames.size(), std::max<size_t>(1, (c.size + kMB4 - 1) / kMB4));
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      size_t expect = std::min(kMB4, c.size - std::min(c.size, i * kMB4));
      EXPECT_EQ(frames[i].contentSize, expect);
      EXPECT_TRUE(frames[i].content == data.substr(i * kMB4, expect));
      // A block that does not shrink is stored as it is (high bit of its size word).
      if (c.random) {
        EXPECT_TRUE(frames[i].stored);
      }
    }
  }
}

// What liblz4's own frame writer makes of `data` with the agreed settings:
// one frame per 4 MiB, each with its content size and checksum. (liblz4
// writes no size for an empty frame; floesend writes a size of 0.)
std::string referenceFrames(const std::string& data) {
  std::string frames;
  for (size_t off = 0; off < data.size() || off == 0; off += 4u << 20) {
    size_t len = std::min(data.size() - off, size_t{4} << 20);
    if (len == 0) return floe::client::lz4frame::frame("", 0);
    // The streaming writer, which keeps the block size it is given
    // (LZ4F_compressFrame would pick a smaller one for a short input).
    LZ4F_preferences_t p{};
    p.frameInfo.blockSizeID = LZ4F_max4MB;
    p.frameInfo.blockMode = LZ4F_blockIndependent;
    p.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    p.frameInfo.contentSize = len;
    p.autoFlush = 1;
    LZ4F_cctx* ctx = nullptr;
    EXPECT_FALSE(LZ4F_isError(LZ4F_createCompressionContext(&ctx, LZ4F_VERSION)));
    std::string out(LZ4F_compressBound(len, &p) + LZ4F_HEADER_SIZE_MAX, '\0');
    size_t n = LZ4F_compressBegin(ctx, out.data(), out.size(), &p);
    frames.append(out, 0, n);
    n = LZ4F_compressUpdate(ctx, out.data(), out.size(), data.data() + off, len, nullptr);
    EXPECT_FALSE(LZ4F_isError(n));
    frames.append(out, 0, n);
    n = LZ4F_compressEnd(ctx, out.data(), out.size(), nullptr);
    frames.append(out, 0, n);
    LZ4F_freeCompressionContext(ctx);
  }
  return frames;
}

TEST(Lz4Body, FailedSendNeverEndsTheBodyAsComplete) {
  // Two frames: the second holds the end of the send stream.
  std::string data = sampleData((6u << 20) + 99, 3, false);
  struct Case {
    const char* name;
    bool compress;
    bool readFails;
    bool exitFails;
  } cases[] = {
      {"compressed, send exits 1", true, false, true},
      {"compressed, pipe read fails", true, true, false},
      {"raw, send exits 1", false, false, true},
      {"raw, pipe read fails", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader reader(data, c.readFails);
    BodyPipeline p(reader, c.compress, [&]() -> Status {
      if (c.exitFails) return Error("exit status 1");
      return okStatus();
    });
    p.start();
    Drained d = drain(p);
    p.join();
    EXPECT_EQ(d.last, BodyPipeline::ReadState::kAbort);
    ASSERT_TRUE(p.sendStatus().has_value());
    EXPECT_EQ(p.sendStatus()->ok(), !c.exitFails);
    EXPECT_EQ(p.producerError().has_value(), c.readFails);
    // What went out is a true prefix of the body, and never its end: the
    // last bytes wait until the send succeeded.
    std::string full = c.compress ? referenceFrames(data) : data;
    EXPECT_TRUE(full.compare(0, d.body.size(), d.body) == 0) << "not a prefix";
    EXPECT_LT(d.body.size(), full.size());
    if (c.exitFails) {
      // Everything else did go out: the server sees a cut, not a silence.
      EXPECT_GE(d.body.size() + BodyPipeline::holdBack(c.compress ? StreamCodec::kLz4 : StreamCodec::kNone),
                full.size());
    }
  }
}

TEST(Lz4Body, RawBodyIsTheStreamItself) {
  std::string data = sampleData((2u << 20) + 5, 11, true);
  ScriptedReader reader(data);
  BodyPipeline p(reader, false, [] { return okStatus(); });
  p.start();
  Drained d = drain(p);
  EXPECT_EQ(d.last, BodyPipeline::ReadState::kEnd);
  EXPECT_TRUE(d.body == data);
}

TEST(Lz4Body, CancelledConsumerReleasesTheProducer) {
  std::string data = sampleData(20u << 20, 5, false);
  ScriptedReader reader(data);
  bool finished = false;
  BodyPipeline p(reader, true, [&] {
    finished = true;
    return okStatus();
  });
  p.start();
  std::string buf(1000, '\0');
  size_t got = 0;
  EXPECT_EQ(p.read(buf.data(), buf.size(), got), BodyPipeline::ReadState::kData);
  p.cancel();
  p.join();  // must not hang on a full queue
  EXPECT_FALSE(finished);
  EXPECT_FALSE(p.sendStatus().has_value());
}


TEST(Lz4Body, WorkerPoolWritesTheFramesLiblz4WouldAroundTheFrameBoundary) {
  constexpr size_t kMB4 = 4u << 20;
  std::string mixed = sampleData(3 * kMB4 + 5, 9, false);
  // An incompressible block between compressible ones: stored, then back to compressed.
  std::string noise = sampleData(kMB4, 10, true);
  std::copy(noise.begin(), noise.end(), mixed.begin() + kMB4);
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"4 MB - 1", sampleData(kMB4 - 1, 1, false)},
      {"4 MB", sampleData(kMB4, 2, false)},
      {"4 MB + 1", sampleData(kMB4 + 1, 3, false)},
      {"incompressible", sampleData(2 * kMB4 + 17, 4, true)},
      {"all zeros", std::string(2 * kMB4 + 3, '\0')},
      {"mixed blocks", mixed},
  };
  for (unsigned threads : {1u, 4u}) {
    for (size_t chunk : {size_t{65536}, size_t{(2u << 20) - 12}}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads) + ", chunk " + std::to_string(chunk));
        ScriptedReader reader(c.data);
        BodyPipeline p(reader, BodyOptions{StreamCodec::kLz4, threads, 3, nullptr}, [] { return okStatus(); });
        p.start();
        Drained d = drain(p, chunk);
        p.join();
        EXPECT_EQ(d.last, BodyPipeline::ReadState::kEnd);
        EXPECT_EQ(p.bytesIn(), c.data.size());
        EXPECT_TRUE(d.body == referenceFrames(c.data)) << "body of " << d.body.size() << " bytes differs";
        auto [rc, decoded] = lz4Decode(d.body);
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(decoded == c.data) << "decoded " << decoded.size() << " bytes of " << c.data.size();
      }
    }
  }
}

TEST(Lz4Body, ReadsFillTheWholeBufferUntilTheLastOne) {
  std::string data = sampleData((13u << 20) + 4321, 12, false);
  ScriptedReader reader(data);
  BodyPipeline p(reader, BodyOptions{StreamCodec::kLz4, 3, 3, nullptr}, [] { return okStatus(); });
  p.start();
  std::string buf(1u << 20, '\0'), body;
  std::vector<size_t> sizes;
  for (;;) {
    size_t got = 0;
    auto st = p.read(buf.data(), buf.size(), got);
    if (st != BodyPipeline::ReadState::kData) {
      EXPECT_EQ(st, BodyPipeline::ReadState::kEnd);
      break;
    }
    sizes.push_back(got);
    body.append(buf, 0, got);
  }
  ASSERT_GE(sizes.size(), 2u);
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], buf.size()) << "read " << i;
  EXPECT_TRUE(lz4Decode(body).second == data);
}

TEST(Lz4Body, FailingWorkerOrSendPartWayNeverEndsTheBody) {
  std::string data = sampleData((17u << 20) + 3, 13, false);
  struct Case {
    const char* name;
    unsigned threads;
    int failBlock;  // -1: no worker fails
    bool exitFails;
  } cases[] = {
      {"first block fails, one worker", 1, 0, false},
      {"middle block fails, four workers", 4, 2, false},
      {"last block fails, four workers", 4, 4, false},
      {"send exits 1 after every block, four workers", 4, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader reader(data);
    BodyOptions o{StreamCodec::kLz4, c.threads, 3, nullptr};
    o.beforeBlock = [&](uint64_t i) -> Status {
      if (static_cast<int>(i) == c.failBlock) return Error("lz4: compressor failed");
      return okStatus();
    };
    BodyPipeline p(reader, o, [&]() -> Status {
      if (c.exitFails) return Error("exit status 1");
      return okStatus();
    });
    p.start();
    Drained d = drain(p);
    p.join();
    EXPECT_EQ(d.last, BodyPipeline::ReadState::kAbort);
    EXPECT_EQ(p.producerError().has_value(), c.failBlock >= 0);
    if (p.producerError()) {
      EXPECT_EQ(p.producerError()->message(), "lz4: compressor failed");
    }
    // Only whole frames before the failed one went out, and never the
    // body's last bytes.
    std::string full = referenceFrames(data);
    EXPECT_TRUE(full.compare(0, d.body.size(), d.body) == 0) << "the body is not a prefix of the full body";
    EXPECT_LT(d.body.size(), full.size());
    if (c.failBlock >= 0) {
      EXPECT_LE(lz4Frames(d.body).size(), static_cast<size_t>(c.failBlock));
    }
  }
}

TEST(ZstdBody, FramesOfFourMiBWithSizeAndChecksumAndACutSendNeverEnds) {
  constexpr size_t kMB4 = 4u << 20;
  std::string data = sampleData((9u << 20) + 7, 21, false);
  std::string noise = sampleData(3u << 20, 22, true);
  data += noise;  // four frames, the last of noise
  for (unsigned threads : {1u, 4u}) {
    for (bool exitFails : {false, true}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + (exitFails ? ", send fails" : ""));
      ScriptedReader reader(data);
      BodyPipeline p(reader, BodyOptions{StreamCodec::kZstd, threads, 3, nullptr}, [&]() -> Status {
        if (exitFails) return Error("exit status 1");
        return okStatus();
      });
      p.start();
      Drained d = drain(p, (2u << 20) - 12);
      p.join();
      auto [rc, decoded] = zstdDecode(d.body);
      // Each frame carries its content size and a checksum.
      size_t frames = 0;
      for (size_t pos = 0; pos < d.body.size() && !exitFails; ++frames) {
        size_t len = ZSTD_findFrameCompressedSize(d.body.data() + pos, d.body.size() - pos);
        ASSERT_FALSE(ZSTD_isError(len)) << "frame " << frames;
        ZSTD_frameHeader h{};
        ASSERT_EQ(ZSTD_getFrameHeader(&h, d.body.data() + pos, len), 0u);
        EXPECT_EQ(h.frameContentSize, std::min(kMB4, data.size() - frames * kMB4)) << "frame " << frames;
        EXPECT_EQ(h.checksumFlag, 1u);
        pos += len;
      }
      if (exitFails) {
        EXPECT_EQ(d.last, BodyPipeline::ReadState::kAbort);
        // The end of the frame holding the stream's end never went out.
        EXPECT_TRUE(data.compare(0, decoded.size(), decoded) == 0 && decoded.size() < data.size());
      } else {
        EXPECT_EQ(d.last, BodyPipeline::ReadState::kEnd);
        EXPECT_EQ(frames, 4u);
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(decoded == data) << "decoded " << decoded.size() << " bytes of " << data.size();
        EXPECT_LT(d.body.size(), data.size());
      }
    }
  }
  // An empty stream is still one complete frame.
  ScriptedReader empty("");
  BodyPipeline p(empty, BodyOptions{StreamCodec::kZstd, 2, 3, nullptr}, [] { return okStatus(); });
  p.start();
  Drained d = drain(p);
  p.join();
  EXPECT_EQ(d.last, BodyPipeline::ReadState::kEnd);
  auto [rc, decoded] = zstdDecode(d.body);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(decoded.empty());
}

}  // namespace
}  // namespace floe::client
