// The frame scanner finds every frame end of real LZ4 and zstd streams, with
// the decoded offset there, however the bytes arrive.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "server/storage/frame_scanner.h"
#include "support/framed_stream.h"
#include "support/sample_data.h"

using namespace floe;
using namespace floe::testing;
using storage::FrameScanner;

namespace {

// Feeds the stream in random pieces and collects each new frame end seen.
std::vector<FrameScanner::Point> scanAll(const std::string& bytes, StreamCodec codec, unsigned seed,
                                         FrameScanner::Point start = {0, 0}) {
  FrameScanner s(codec, start);
  std::mt19937 rng(seed);
  std::vector<FrameScanner::Point> ends;
  for (size_t at = 0; at < bytes.size();) {
    // Pieces from one byte (a header split anywhere) to 200 KiB.
    size_t n = std::min(bytes.size() - at, rng() % 4 == 0 ? size_t{1} + rng() % 7 : size_t{1} + rng() % 200000);
    s.feed(std::string_view(bytes).substr(at, n));
    at += n;
    int64_t prev = ends.empty() ? start.offset : ends.back().offset;
    if (s.lastEnd().offset != prev) ends.push_back(s.lastEnd());
  }
  EXPECT_FALSE(s.lost()) << s.whyLost();
  EXPECT_EQ(s.offset(), start.offset + static_cast<int64_t>(bytes.size()));
  return ends;
}

TEST(FrameScanner, FindsEveryFrameEndWithItsDecodedOffset) {
  std::string data = mixedSample(5 * 1024 * 1024 + 12345, 7);
  struct Case {
    const char* name;
    StreamCodec codec;
    size_t frame;
    bool skippable;
  };
  for (const Case& c : std::vector<Case>{{"lz4 1 MiB frames", StreamCodec::kLz4, 1 << 20, false},
                                         {"lz4 small frames and skippable frames", StreamCodec::kLz4, 70000, true},
                                         {"zstd 1 MiB frames", StreamCodec::kZstd, 1 << 20, false},
                                         {"zstd small frames and skippable frames", StreamCodec::kZstd, 70000, true}}) {
    SCOPED_TRACE(c.name);
    FramedStream f = framedStream(data, c.codec, c.frame, c.skippable);
    for (unsigned seed : {1u, 2u, 3u}) {
      auto ends = scanAll(f.bytes, c.codec, seed);
      // Pieces may hold several frame ends: every point seen is a true frame
      // end with its decoded offset, and the last is the stream's end.
      std::set<int64_t> truth(f.frameEnds.begin(), f.frameEnds.end());
      for (const auto& e : ends) {
        ASSERT_TRUE(truth.count(e.offset)) << "not a frame end: " << e.offset;
        size_t i = std::find(f.frameEnds.begin(), f.frameEnds.end(), e.offset) - f.frameEnds.begin();
        EXPECT_EQ(e.decoded, f.decodedEnds[i]) << "at " << e.offset;
      }
      ASSERT_FALSE(ends.empty());
      EXPECT_EQ(ends.back().offset, static_cast<int64_t>(f.bytes.size()));
      EXPECT_EQ(ends.back().decoded, static_cast<int64_t>(data.size()));
    }
    // One frame at a time: each end is seen exactly when its last byte is.
    FrameScanner s(c.codec);
    int64_t prev = 0;
    for (size_t i = 0; i < f.frameEnds.size(); ++i) {
      s.feed(std::string_view(f.bytes).substr(prev, f.frameEnds[i] - prev - 1));
      EXPECT_EQ(s.lastEnd().offset, prev) << "frame " << i << " seen ended a byte early";
      s.feed(std::string_view(f.bytes).substr(f.frameEnds[i] - 1, 1));
      EXPECT_EQ(s.lastEnd().offset, f.frameEnds[i]);
      EXPECT_EQ(s.lastEnd().decoded, f.decodedEnds[i]);
      prev = f.frameEnds[i];
    }
  }
}

TEST(FrameScanner, ContinuesFromACheckpointAndReportsWhatItCannotTell) {
  std::string data = mixedSample(3 * 1024 * 1024, 9);
  FramedStream f = framedStream(data, StreamCodec::kZstd, 1 << 20);
  {
    SCOPED_TRACE("started at the end of the first frame");
    auto ends = scanAll(f.bytes.substr(f.frameEnds[0]), StreamCodec::kZstd, 4, {f.frameEnds[0], f.decodedEnds[0]});
    EXPECT_EQ(ends.back().offset, static_cast<int64_t>(f.bytes.size()));
    EXPECT_EQ(ends.back().decoded, static_cast<int64_t>(data.size()));
  }
  for (StreamCodec codec : {StreamCodec::kLz4, StreamCodec::kZstd}) {
    SCOPED_TRACE("frames without their content size: ends found, decoded offset unknown");
    FramedStream g = framedStream(data, codec, 1 << 20, false, false);
    auto ends = scanAll(g.bytes, codec, 5);
    EXPECT_EQ(ends.back().offset, static_cast<int64_t>(g.bytes.size()));
    EXPECT_EQ(ends.back().decoded, -1);
  }
  {
    SCOPED_TRACE("no frames at all: lost at once, never a frame end");
    FrameScanner s(StreamCodec::kLz4);
    s.feed(data.substr(0, 100000));
    EXPECT_TRUE(s.lost());
    EXPECT_EQ(s.lastEnd().offset, 0);
    EXPECT_EQ(s.offset(), 100000);
  }
  {
    SCOPED_TRACE("a frame of the other codec");
    FramedStream lz = framedStream(data, StreamCodec::kLz4);
    FrameScanner s(StreamCodec::kZstd);
    s.feed(lz.bytes);
    EXPECT_TRUE(s.lost());
  }
  {
    SCOPED_TRACE("codec none: every byte is a boundary");
    FrameScanner s(StreamCodec::kNone, {10, 10});
    s.feed("abcdef");
    EXPECT_EQ(s.lastEnd().offset, 16);
    EXPECT_EQ(s.lastEnd().decoded, 16);
  }
}

}  // namespace
