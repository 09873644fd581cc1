// The zstd stream decoder over a Reader: every frame layout floesend or the
// zstd tool produces decodes to the original bytes, whatever the read sizes,
// and a cut, corrupt or oversized stream is an error, never a short stream.
#include <gtest/gtest.h>
#include <zstd.h>

#include "common/zstd_reader.h"
#include "support/memory_reader.h"
#include "support/read_all.h"
#include "support/sample_data.h"

namespace floe {
namespace {

using PieceReader = testing::MemoryReader;
using testing::mixedSample;

// One frame as floesend writes it: streamed (no content size in the
// header), checksum on, optionally libzstd's workers.
std::string compress(const std::string& data, int level = 3, int workers = 0, int windowLog = 0) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, workers);
  if (windowLog) ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog);
  std::string out;
  std::string buf(1 << 16, '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  // Input first, then the end: a first call that already ends the frame
  // would record the content size, which a stream never knows.
  while (in.pos < in.size) {
    ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
    size_t rc = ZSTD_compressStream2(c, &ob, &in, ZSTD_e_continue);
    EXPECT_FALSE(ZSTD_isError(rc));
    out.append(buf, 0, ob.pos);
    if (ZSTD_isError(rc)) break;
  }
  for (;;) {
    ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
    size_t rc = ZSTD_compressStream2(c, &ob, &in, ZSTD_e_end);
    EXPECT_FALSE(ZSTD_isError(rc));
    out.append(buf, 0, ob.pos);
    if (rc == 0 || ZSTD_isError(rc)) break;
  }
  ZSTD_freeCCtx(c);
  return out;
}

using Outcome = testing::ReadOutcome;

Outcome decodeAll(const std::string& stream, size_t piece, size_t outChunk) {
  PieceReader src(stream, piece);
  ZstdFrameReader r(src);
  return testing::readAll(r, outChunk);
}

TEST(ZstdReader, FramesOfEveryLayoutDecode) {
  std::string big = mixedSample((9u << 20) + 333, 1);
  std::string small = mixedSample(1000, 2);
  // A skippable frame (magic 0x184D2A50, 4 bytes of length, payload).
  std::string skippable("\x50\x2a\x4d\x18\x03\x00\x00\x00xyz", 11);
  struct Case {
    const char* name;
    std::string stream;
    std::string want;
  } cases[] = {
      {"empty stream", "", ""},
      {"empty frame", compress(""), ""},
      {"small frame", compress(small), small},
      {"large frame, libzstd workers", compress(big, 3, 4), big},
      {"level 19", compress(small, 19), small},
      {"two frames and a skippable one", compress(small) + skippable + compress(big, 1, 2), small + big},
      {"frames of 4 MiB with their sizes, as floesend sends", [&] {
         std::string frames;
         for (size_t off = 0; off < big.size(); off += 4u << 20) {
           std::string part = big.substr(off, 4u << 20);
           std::string out(ZSTD_compressBound(part.size()), '\0');
           ZSTD_CCtx* z = ZSTD_createCCtx();
           ZSTD_CCtx_setParameter(z, ZSTD_c_checksumFlag, 1);
           size_t n = ZSTD_compress2(z, out.data(), out.size(), part.data(), part.size());
           ZSTD_freeCCtx(z);
           EXPECT_FALSE(ZSTD_isError(n));
           EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), n), part.size());
           frames.append(out, 0, n);
         }
         return frames;
       }(),
       big},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1} << 20, size_t{4093}}) {
      for (size_t chunk : {size_t{4} << 20, size_t{7777}}) {
        SCOPED_TRACE(std::string(c.name) + ", piece " + std::to_string(piece) + ", chunk " + std::to_string(chunk));
        Outcome o = decodeAll(c.stream, piece, chunk);
        EXPECT_FALSE(o.error) << *o.error;
        EXPECT_TRUE(o.data == c.want) << "decoded " << o.data.size() << " bytes of " << c.want.size();
      }
    }
  }
}

TEST(ZstdReader, CutCorruptAndOversizedStreamsFail) {
  std::string data = mixedSample((3u << 20) + 17, 3);
  std::string frame = compress(data, 3, 2);
  std::string flippedLate = frame;
  flippedLate[frame.size() - 2] ^= 0x01;  // inside the content checksum
  std::string flippedEarly = frame;
  flippedEarly[frame.size() / 2] ^= 0x40;
  struct Case {
    const char* name;
    std::string stream;
  } cases[] = {
      {"cut after the header", frame.substr(0, 6)},
      {"cut in the middle", frame.substr(0, frame.size() / 2)},
      {"cut before the checksum", frame.substr(0, frame.size() - 4)},
      {"one byte short", frame.substr(0, frame.size() - 1)},
      {"second frame cut", frame + frame.substr(0, 100)},
      {"checksum flipped", flippedLate},
      {"block byte flipped", flippedEarly},
      {"not zstd at all", std::string("\x04\x22\x4d\x18\x64\x70", 6) + data.substr(0, 1000)},
      {"window larger than allowed", compress(data, 3, 0, ZstdFrameReader::kMaxWindowLog + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = decodeAll(c.stream, 65536, 1 << 20);
    ASSERT_TRUE(o.error.has_value());
    EXPECT_EQ(o.error->rfind("zstd: ", 0), 0u) << *o.error;
  }
}

}  // namespace
}  // namespace floe
