// The upload body: one LZ4 frame that the standard lz4 tool reads back, and
// a body that never ends like a complete stream when the send failed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "client/body_pipeline.h"
#include "flow_support.h"
#include "support/memory_reader.h"

namespace floe::client {
namespace {

using floe::testing::lz4Decode;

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

Drained drain(BodyPipeline& p) {
  Drained d;
  std::string buf(65536, '\0');
  for (;;) {
    size_t got = 0;
    auto st = p.read(buf.data(), buf.size(), got);
    if (st != BodyPipeline::ReadState::Data) {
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
    EXPECT_EQ(d.last, BodyPipeline::ReadState::End);
    EXPECT_EQ(finishCalls, 1);
    ASSERT_GE(d.body.size(), 7u + 4u + 4u);
    // magic 0x184D2204, FLG 0x64 (version 1, independent blocks, content
    // checksum), BD 0x70 (4 MB blocks)
    EXPECT_EQ(d.body.substr(0, 6), std::string("\x04\x22\x4d\x18\x64\x70", 6));
    // end mark, then the 4-byte content checksum
    EXPECT_EQ(d.body.substr(d.body.size() - 8, 4), std::string(4, '\0'));
    auto [rc, decoded] = lz4Decode(d.body);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(decoded == data) << "decoded " << decoded.size() << " bytes of " << data.size();
    if (c.random) {
      // A block that does not shrink is stored as it is (high bit of its size word).
      uint32_t word;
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
    EXPECT_EQ(d.last, BodyPipeline::ReadState::Abort);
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
  EXPECT_EQ(d.last, BodyPipeline::ReadState::End);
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
  EXPECT_EQ(p.read(buf.data(), buf.size(), got), BodyPipeline::ReadState::Data);
  p.cancel();
  p.join();  // must not hang on a full queue
  EXPECT_FALSE(finished);
  EXPECT_FALSE(p.sendStatus().has_value());
}

}  // namespace
}  // namespace floe::client
