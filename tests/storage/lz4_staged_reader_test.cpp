// The staged LZ4 decoder against liblz4's own frames: every layout decodes
// to the original bytes with any number of workers and any read sizes, and
// every kind of damage is an error before the end of the stream is reported.
#include <gtest/gtest.h>
#include <lz4frame.h>

#include "common/codec.h"
#include "common/xxhash32.h"
#include "server/storage/lz4_staged_reader.h"
#include "support/memory_reader.h"
#include "support/read_all.h"
#include "support/sample_data.h"

namespace floe {
namespace {

using PieceReader = testing::MemoryReader;
using testing::mixedSample;

// The cases fill this by position, as in {LZ4F_max64KB, LZ4F_blockIndependent, true, true, true},
// so the field order is part of the tests. The three bools are interchangeable to the compiler:
// swapping two of them would silently change which layout a case covers.
struct FrameOptions {
  LZ4F_blockSizeID_t block = LZ4F_max4MB;
  LZ4F_blockMode_t mode = LZ4F_blockIndependent;
  bool contentSum = true;
  bool blockSum = false;
  bool contentSize = false;
};

std::string frame(const std::string& in, FrameOptions o = {}) {
  LZ4F_preferences_t p{};
  p.frameInfo.blockSizeID = o.block;
  p.frameInfo.blockMode = o.mode;
  p.frameInfo.contentChecksumFlag = o.contentSum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
  p.frameInfo.blockChecksumFlag = o.blockSum ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
  // A size of 0 tells liblz4 to leave the content size out of the frame header.
  p.frameInfo.contentSize = o.contentSize ? in.size() : 0;
  // The bound is the worst case for these preferences. LZ4F_compressFrame refuses a smaller
  // buffer, and the surplus is cut off below.
  std::string out(LZ4F_compressFrameBound(in.size(), &p), '\0');
  size_t n = LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), &p);
  EXPECT_FALSE(LZ4F_isError(n));
  // A failed call returns its error code as a huge size_t, so that value must not be used as a
  // length.
  out.resize(LZ4F_isError(n) ? 0 : n);
  return out;
}

using Outcome = testing::ReadOutcome;

// src is declared before r and therefore destroyed after it, so the source is still there while
// the reader shuts down its workers. piece sets the size of reads from the source, chunk that of
// reads from the decoder.
Outcome decodeAll(const std::string& stream, unsigned workers, size_t piece, size_t chunk) {
  PieceReader src(stream, piece);
  Lz4StagedReader r(src, workers);
  return testing::readAll(r, chunk);
}

TEST(Lz4StagedReader, FramesOfEveryLayoutDecode) {
  std::string data = mixedSample((13u << 20) + 77, 1);
  std::string noise = mixedSample(5u << 20, 2);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(noise[i] * 131 + i * 7);
  std::string skippable("\x5f\x2a\x4d\x18\x05\x00\x00\x00hello", 13);
  struct Case {
    const char* name;
    std::string stream;
    std::string want;
  } cases[] = {
      {"empty stream", "", ""},
      {"empty frame", frame(""), ""},
      {"one frame of 4 MB blocks, as floesend sent before frames of 4 MiB", frame(data), data},
      {"64 KB independent with block checksums and size", frame(data, {LZ4F_max64KB, LZ4F_blockIndependent, true, true, true}), data},
      {"1 MB independent without content checksum", frame(data, {LZ4F_max1MB, LZ4F_blockIndependent, false}), data},
      {"stored blocks", frame(noise), noise},
      {"linked blocks (sequential decoder)", frame(data, {LZ4F_max64KB, LZ4F_blockLinked}), data},
      {"independent, skippable, then linked, then independent",
       frame(data.substr(0, 5u << 20)) + skippable + frame(noise, {LZ4F_max256KB, LZ4F_blockLinked}) + frame(data),
       data.substr(0, 5u << 20) + noise + data},
      {"two independent frames", frame(noise) + skippable + frame(data), noise + data},
  };
  for (const auto& c : cases) {
    for (unsigned workers : {1u, 4u}) {
      for (auto [piece, chunk] : {std::pair<size_t, size_t>{1u << 22, 1u << 22}, {65536, 4u << 20}, {777, 100000}}) {
        SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers) + ", piece " + std::to_string(piece));
        Outcome o = decodeAll(c.stream, workers, piece, chunk);
        EXPECT_FALSE(o.error) << *o.error;
        EXPECT_TRUE(o.data == c.want) << "decoded " << o.data.size() << " bytes of " << c.want.size();
      }
    }
  }
}

// floesend's body: one frame per 4 MiB of stream, each with its content
// size and checksum. Both of the server's LZ4 readers take it; a frame whose
// size does not match what it holds is refused.
std::string floesendFrames(const std::string& data) {
  std::string out;
  for (size_t off = 0; off < data.size(); off += 4u << 20) {
    out += frame(data.substr(off, 4u << 20), {LZ4F_max4MB, LZ4F_blockIndependent, true, false, true});
  }
  return out;
}

TEST(Lz4StagedReader, FramesOfFourMiBWithTheirSizesDecodeInBothReaders) {
  std::string data = mixedSample((13u << 20) + 77, 5);
  std::string body = floesendFrames(data);
  // The second frame claims one byte more than it holds (header checksum redone).
  std::string wrongSize = body;
  size_t second = frame(data.substr(0, 4u << 20), {LZ4F_max4MB, LZ4F_blockIndependent, true, false, true}).size();
  ASSERT_EQ(static_cast<unsigned char>(wrongSize[second + 4]) & 0x08, 0x08) << "no content size in the header";
  wrongSize[second + 6] = static_cast<char>(wrongSize[second + 6] + 1);
  wrongSize[second + 14] = static_cast<char>((Xxh32::of(wrongSize.data() + second + 4, 10) >> 8) & 0xff);
  for (unsigned workers : {0u, 1u, 4u}) {  // 0: the sequential reader
    SCOPED_TRACE(workers);
    auto decode = [&](const std::string& stream) {
      PieceReader src(stream, 65536);
      std::unique_ptr<Reader> r = workers ? std::make_unique<Lz4StagedReader>(src, workers)
                                          : decodingReader(StreamCodec::kLz4, src);
      return testing::readAll(*r, 1u << 20);
    };
    Outcome o = decode(body);
    EXPECT_FALSE(o.error) << *o.error;
    EXPECT_TRUE(o.data == data) << "decoded " << o.data.size() << " bytes of " << data.size();
    Outcome bad = decode(wrongSize);
    ASSERT_TRUE(bad.error.has_value());
    EXPECT_NE(bad.error->find("rameSize_wrong"), std::string::npos) << *bad.error;
  }
}

TEST(Lz4StagedReader, DamageIsAnErrorBeforeTheEnd) {
  std::string data = mixedSample((10u << 20) + 5, 3);
  std::string f = frame(data);
  std::string flippedSum = f;
  // The frame ends with its content checksum, so every block still decodes and only the final
  // comparison can fail.
  flippedSum.back() ^= 0x01;
  // A byte inside the second block's literals: the block may still decode,
  // to different bytes; the content checksum must catch it.
  std::string flippedBlock = f;
  // The index counts compressed bytes, so the sample must compress to more than 4 MB + 4096 bytes.
  flippedBlock[(4u << 20) + 4096] ^= 0x20;
  std::string summed = frame(data, {LZ4F_max64KB, LZ4F_blockIndependent, true, true});
  std::string flippedBlockSum = summed;
  // The middle of the frame may fall in block data, a block size or a block checksum, so the case
  // does not fix the error text.
  flippedBlockSum[summed.size() / 2] ^= 0x08;
  std::string header = f;
  // Index 6 follows 4 magic bytes and 2 descriptor bytes. It holds only while the frame is made
  // without a content size, which would push the checksum 8 bytes back.
  header[6] ^= 0x01;  // header checksum byte
  // Cutting 8 bytes removes the end mark and the checksum, 4 bytes each; cutting 2 leaves half a
  // checksum. Three magic bytes after a whole frame must not pass for a clean end either.
  struct Case {
    const char* name;
    std::string stream;
    const char* error;  // "" when any lz4 error will do
  } cases[] = {
      {"not lz4", "this is no lz4 frame at all", "lz4: ERROR_frameType_unknown"},
      {"content checksum flipped", flippedSum, "lz4: ERROR_contentChecksum_invalid"},
      {"byte flipped in a block", flippedBlock, ""},
      {"byte flipped with block checksums", flippedBlockSum, ""},
      {"header checksum wrong", header, "lz4: ERROR_headerChecksum_invalid"},
      {"cut before end mark", f.substr(0, f.size() - 8), "lz4: unexpected end of stream inside a frame (no end mark or checksum)"},
      {"cut inside the checksum", f.substr(0, f.size() - 2), "lz4: unexpected end of stream inside a frame (no end mark or checksum)"},
      {"cut inside a block", f.substr(0, f.size() / 2), "lz4: unexpected end of stream inside a frame (no end mark or checksum)"},
      {"cut inside the magic of a second frame", f + f.substr(0, 3), "lz4: unexpected end of stream inside a frame (no end mark or checksum)"},
      {"garbage after a frame", f + "xxxxyyyy", "lz4: ERROR_frameType_unknown"},
  };
  for (const auto& c : cases) {
    for (unsigned workers : {1u, 3u}) {
      SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
      Outcome o = decodeAll(c.stream, workers, 1 << 20, 4 << 20);
      ASSERT_TRUE(o.error.has_value()) << "decoded " << o.data.size() << " bytes and reported a clean end";
      if (*c.error) {
        EXPECT_EQ(*o.error, c.error);
      } else {
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(o.error->rfind("lz4: ", 0), 0u) << *o.error;
      }
    }
  }
}

TEST(Lz4StagedReader, StoppingEarlyJoinsEveryStage) {
  std::string data = mixedSample(40u << 20, 4);
  std::string f = frame(data);
  PieceReader src(f, 1 << 20);
  {
    // The inner block ends the reader's life while src lives on, so the amount consumed can be
    // checked afterwards.
    Lz4StagedReader r(src, 4);
    std::string buf(1000, '\0');
    auto got = r.read(buf.data(), buf.size());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, 1000u);
  }  // destroyed with most of the stream unread: must not hang
  // The reader must neither have read ahead through the whole frame nor drained it in order to
  // stop.
  EXPECT_LT(src.consumed(), f.size());
}

}  // namespace
}  // namespace floe
