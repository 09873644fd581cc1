// The upload body: one LZ4 frame (or zstd frame) that the standard tool
// reads back, whatever the number of compression workers, and a body that
// never ends like a complete stream when the send or a worker failed.
#include <gtest/gtest.h>
#include <lz4frame.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "client/body_pipeline.h"
#include "flow_support.h"
#include "support/memory_reader.h"

namespace floe::client {
namespace {

using floe::testing::lz4Decode;
using floe::testing::zstdDecode;

// Hands out `data` in uneven pieces, then ends or fails.
class ScriptedReader : public floe::testing::MemoryReader {
 public:
  // With failAtEnd the base reader gets an error text to report once the data has run out; without
  // it the optional stays empty and the stream simply ends.
  explicit ScriptedReader(std::string data, bool failAtEnd = false)
      : MemoryReader(std::move(data), std::numeric_limits<size_t>::max(),
                     failAtEnd ? std::optional<std::string>("read |0: input/output error") : std::nullopt) {
    unevenPieces();
  }
};

// What one full reading of a body gave: the bytes from the kData reads, and the state that stopped
// it, which is what tells a complete body (kEnd) from a broken one (kAbort).
struct Drained {
  std::string body;
  BodyPipeline::ReadState last;
};

// Reads until the first state other than kData and keeps that state as the verdict. A kData read
// must bring at least one byte, since a reader looping like this one would otherwise spin without
// progress. It does not join the pipeline; callers do that themselves.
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

// The same size, seed and mode give the same bytes on every run. The compressible form indexes a
// 31-character text, so `% 31` stays clear of the terminating NUL. Each letter holds for about 7
// bytes with a random step of one: for i = 7 to 13, i / 7 is 1, so the byte is letter 1 or 2, 'l'
// or 'o'.
std::string sampleData(size_t n, unsigned seed, bool random) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    s[i] = random ? static_cast<char>(rng()) : "floekeep backs up zfs datasets "[(i / 7 + rng() % 2) % 31];
  }
  return s;
}

TEST(Lz4Body, FrameDecodesWithTheLz4ToolAndHasTheAgreedHeader) {
  struct Case {
    const char* name;
    size_t size;
    bool random;
  } cases[] = {
      {"empty", 0, false},
      {"small", 1000, false},
      {"exactly one block", 4u << 20, false},
      {"three blocks, compressible", (9u << 20) + 12345, false},
      {"incompressible", (5u << 20) + 1, true},
  };
  // The sizes sit around the 4 MB block: none, part of one, exactly one, then 4 + 4 + 1 MB and a
  // bit. The last case is random, so its first block is full and cannot shrink.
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
    // The smallest frame is a 7-byte header, a 4-byte end mark and a 4-byte checksum, 15 bytes in
    // all. It has to be an ASSERT, because the `size() - 8` below would wrap around on a shorter
    // body.
    ASSERT_GE(d.body.size(), 7u + 4u + 4u);
    // magic 0x184D2204, FLG 0x64 (version 1, independent blocks, content
    // checksum), BD 0x70 (4 MB blocks)
    EXPECT_EQ(d.body.substr(0, 6), std::string("\x04\x22\x4d\x18\x64\x70", 6));
    // end mark, then the 4-byte content checksum
    EXPECT_EQ(d.body.substr(d.body.size() - 8, 4), std::string(4, '\0'));
    auto [rc, decoded] = lz4Decode(d.body);
    EXPECT_EQ(rc, 0);
    // Compared inside EXPECT_TRUE so that a failure prints two sizes and not megabytes of data.
    EXPECT_TRUE(decoded == data) << "decoded " << decoded.size() << " bytes of " << data.size();
    if (c.random) {
      // A block that does not shrink is stored as it is (high bit of its size word).
      uint32_t word;
      // The first block's size word follows the 7-byte header directly. That offset is not aligned
      // for a uint32_t, so the word is copied out instead of read through a cast pointer.
      std::memcpy(&word, d.body.data() + 7, 4);
      EXPECT_NE(word & 0x80000000u, 0u);
      EXPECT_EQ(word & 0x7fffffffu, 4u << 20);
    }
  }
}

TEST(Lz4Body, FailedSendNeverEndsTheBodyAsComplete) {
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
  // The two failures are told apart. A failed read goes to producerError, while the finish
  // callback still runs and its OK lands in sendStatus; a bad exit status does the reverse and
  // leaves producerError empty. Either one alone must turn the end of the body into kAbort.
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
    if (c.compress) {
      // What was sent is no complete frame: the tool refuses it.
      EXPECT_NE(lz4Decode(d.body).first, 0);
      EXPECT_NE(d.body.substr(d.body.size() - 8, 4), std::string(4, '\0'));
    } else {
      // Whatever was passed on is a true prefix of the stream.
      EXPECT_TRUE(data.compare(0, d.body.size(), d.body) == 0);
      // When only the exit status is bad, the whole stream has been read by then, so every byte is
      // expected before the abort. After a failed read a shorter prefix is accepted too.
      if (!c.readFails) {
        EXPECT_TRUE(d.body == data);
      }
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

// Cancelling is not the same as a failed send: the finish callback is never called, so sendStatus
// stays empty, where the failure cases above require a value. One read of 1000 bytes from a 20 MB
// stream comes first, so the pipeline is stopped in mid-flight.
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


// What liblz4's own streaming frame writer makes of `data`, block by block,
// with the agreed settings.
std::string referenceFrame(const std::string& data) {
  LZ4F_preferences_t p{};
  p.frameInfo.blockSizeID = LZ4F_max4MB;
  p.frameInfo.blockMode = LZ4F_blockIndependent;
  p.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  // Makes each update write out its block at once instead of holding input back, so one call in
  // the loop below gives one block.
  p.autoFlush = 1;
  LZ4F_cctx* ctx = nullptr;
  EXPECT_FALSE(LZ4F_isError(LZ4F_createCompressionContext(&ctx, LZ4F_VERSION)));
  // One buffer serves the begin, update and end calls, so it has room for the worst case of a 4 MB
  // block plus the largest header.
  std::string out(LZ4F_compressBound(4u << 20, &p) + LZ4F_HEADER_SIZE_MAX, '\0');
  std::string frame;
  size_t n = LZ4F_compressBegin(ctx, out.data(), out.size(), &p);
  frame.append(out, 0, n);
  // Input is cut at 4 MB steps: 4 MB + 1 gives a full block and a 1-byte block, exactly 4 MB gives
  // no empty block after it, and empty data skips the loop, leaving only header, end mark and
  // checksum.
  for (size_t off = 0; off < data.size(); off += 4u << 20) {
    size_t len = std::min(data.size() - off, size_t{4} << 20);
    n = LZ4F_compressUpdate(ctx, out.data(), out.size(), data.data() + off, len, nullptr);
    EXPECT_FALSE(LZ4F_isError(n));
    frame.append(out, 0, n);
  }
  n = LZ4F_compressEnd(ctx, out.data(), out.size(), nullptr);
  frame.append(out, 0, n);
  LZ4F_freeCompressionContext(ctx);
  return frame;
}

TEST(Lz4Body, WorkerPoolWritesTheFrameLiblz4WouldAroundTheBlockBoundary) {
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
        EXPECT_TRUE(d.body == referenceFrame(c.data)) << "frame of " << d.body.size() << " bytes differs";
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
    // Only whole blocks before the failed one went out, and no end mark.
    EXPECT_NE(lz4Decode(d.body).first, 0);
    std::string full = referenceFrame(data);
    EXPECT_TRUE(full.compare(0, d.body.size(), d.body) == 0) << "the body is not a prefix of the full frame";
    EXPECT_LE(d.body.size(), full.size() - 8);
  }
}

TEST(ZstdBody, FrameDecodesWithTheZstdToolAndACutSendLeavesItUnfinished) {
  std::string data = sampleData((9u << 20) + 7, 21, false);
  std::string noise = sampleData(3u << 20, 22, true);
  data += noise;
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
      if (exitFails) {
        EXPECT_EQ(d.last, BodyPipeline::ReadState::kAbort);
        EXPECT_NE(rc, 0) << "a cut stream must not decode as a complete frame";
      } else {
        EXPECT_EQ(d.last, BodyPipeline::ReadState::kEnd);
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
