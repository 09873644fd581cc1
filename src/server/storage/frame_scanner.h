// Where a compressed send stream may be cut so that it can be continued
// later: the ends of its codec frames. floesend sends independent frames
// (LZ4 frames of one block with their content size, zstd frames with theirs),
// so the stream from any frame end on is a stream of its own, and the
// decoded offset there is the sum of the frames' content sizes.
//
// The scanner reads frame headers and block sizes only, never decompresses:
// it costs a few comparisons per block, whatever the block holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/storage/codec.h"

namespace floe::storage {

class FrameScanner {
 public:
  // A point of the stream: its offset in the stored (compressed) bytes and
  // in the decoded send stream; decoded is -1 when a frame before it did not
  // say its content size.
  struct Point {
    int64_t offset = 0;
    int64_t decoded = 0;
  };

  // Scanning starts at a frame start: offset and decoded give that point
  // (not 0 when a stream is continued from a checkpoint). With codec none
  // every byte is a frame end.
  explicit FrameScanner(StreamCodec codec) : FrameScanner(codec, Point{0, 0}) {}
  FrameScanner(StreamCodec codec, Point start);

  // The next bytes of the stream, in order, in pieces of any size.
  void feed(std::string_view data);

  // The last frame end at or before what was fed (the start, before any).
  Point lastEnd() const { return last_; }
  // Bytes fed so far, counted from the start point's offset.
  int64_t offset() const { return offset_; }
  // Set when the bytes did not read as frames of the codec; no frame end is
  // reported after that point.
  bool lost() const { return !why_.empty(); }
  const std::string& whyLost() const { return why_; }

 private:
  enum class State {
    kMagic,          // the 4-byte magic number of the next frame
    kSkipSize,       // the length of a skippable frame
    kLz4Header,      // FLG, BD and the rest of an LZ4 frame header
    kLz4Block,       // an LZ4 block size (or the end mark)
    kZstdHeader,     // a zstd frame header
    kZstdBlock,      // a zstd block header
    kSkip,           // skipping block data, checksums or a skippable frame's body
  };
  void step(std::string_view& data);
  bool need(std::string_view& data, size_t n);  // gathers n header bytes into head_
  void frameEnd();
  void lose(std::string why);

  StreamCodec codec_;
  State state_ = State::kMagic;
  State after_ = State::kMagic;  // where kSkip goes next
  std::string head_;             // header bytes gathered so far
  size_t headWant_ = 0;
  uint64_t skip_ = 0;
  bool endsFrame_ = false;       // the skip ends a frame
  int64_t offset_ = 0;
  int64_t decoded_ = 0;          // decoded offset at the start of the current frame
  int64_t frameContent_ = -1;    // the current frame's content size; -1 unknown
  bool lz4BlockChecksum_ = false, lz4ContentChecksum_ = false, zstdChecksum_ = false;
  Point last_;
  std::string why_;
};

}  // namespace floe::storage
