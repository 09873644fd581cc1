#include "server/storage/frame_scanner.h"

#include <algorithm>

#include "common/strings.h"

namespace floe::storage {

namespace {

constexpr uint32_t kLz4Magic = 0x184D2204;
constexpr uint32_t kZstdMagic = 0xFD2FB528;
// Skippable frames of either format: 0x184D2A50 to 0x184D2A5F.
constexpr uint32_t kSkippableMask = 0xFFFFFFF0;
constexpr uint32_t kSkippableMagic = 0x184D2A50;

uint64_t le(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

}  // namespace

FrameScanner::FrameScanner(StreamCodec codec, Point start)
    : codec_(codec), offset_(start.offset), decoded_(start.decoded), last_(start) {}

void FrameScanner::lose(std::string why) {
  if (why_.empty()) why_ = strf("at byte %lld: ", static_cast<long long>(offset_)) + why;
}

void FrameScanner::frameEnd() {
  if (decoded_ >= 0) decoded_ = frameContent_ >= 0 ? decoded_ + frameContent_ : -1;
  frameContent_ = -1;
  last_ = {offset_, decoded_};
  state_ = State::kMagic;
}

bool FrameScanner::need(std::string_view& data, size_t n) {
  headWant_ = n;
  size_t take = std::min(data.size(), n - std::min(n, head_.size()));
  head_.append(data.data(), take);
  data.remove_prefix(take);
  offset_ += static_cast<int64_t>(take);
  return head_.size() >= n;
}

void FrameScanner::feed(std::string_view data) {
  if (codec_ == StreamCodec::kNone) {
    offset_ += static_cast<int64_t>(data.size());
    last_ = {offset_, offset_};
    return;
  }
  while (!data.empty()) {
    if (lost()) {
      offset_ += static_cast<int64_t>(data.size());
      return;
    }
    step(data);
  }
}

void FrameScanner::step(std::string_view& data) {
  switch (state_) {
    case State::kSkip: {
      uint64_t take = std::min<uint64_t>(skip_, data.size());
      data.remove_prefix(static_cast<size_t>(take));
      offset_ += static_cast<int64_t>(take);
      skip_ -= take;
      if (skip_ > 0) return;
      if (endsFrame_) {
        endsFrame_ = false;
        frameEnd();
      } else {
        state_ = after_;
      }
      return;
    }
    case State::kMagic: {
      if (!need(data, 4)) return;
      uint32_t magic = static_cast<uint32_t>(le(head_, 0, 4));
      head_.clear();
      if ((magic & kSkippableMask) == kSkippableMagic) {
        state_ = State::kSkipSize;
      } else if (magic == kLz4Magic && codec_ == StreamCodec::kLz4) {
        state_ = State::kLz4Header;
      } else if (magic == kZstdMagic && codec_ == StreamCodec::kZstd) {
        state_ = State::kZstdHeader;
      } else {
        lose(strf("no %s frame starts here (magic 0x%08x)", codecName(codec_).c_str(), magic));
      }
      return;
    }
    case State::kSkipSize: {
      if (!need(data, 4)) return;
      skip_ = le(head_, 0, 4);
      head_.clear();
      frameContent_ = 0;  // a skippable frame decodes to nothing
      endsFrame_ = true;
      state_ = State::kSkip;
      if (skip_ == 0) {
        endsFrame_ = false;
        frameEnd();
      }
      return;
    }
    case State::kLz4Header: {
      if (!need(data, 2)) return;
      auto flg = static_cast<unsigned char>(head_[0]);
      if ((flg >> 6) != 1) return lose("an LZ4 frame of an unknown version");
      bool contentSize = flg & 0x08, dictID = flg & 0x01;
      size_t want = 2 + (contentSize ? 8 : 0) + (dictID ? 4 : 0) + 1;
      if (!need(data, want)) return;
      lz4BlockChecksum_ = flg & 0x10;
      lz4ContentChecksum_ = flg & 0x04;
      frameContent_ = contentSize ? static_cast<int64_t>(le(head_, 2, 8)) : -1;
      head_.clear();
      state_ = State::kLz4Block;
      return;
    }
    case State::kLz4Block: {
      if (!need(data, 4)) return;
      uint32_t v = static_cast<uint32_t>(le(head_, 0, 4));
      head_.clear();
      if (v == 0) {  // the end mark
        if (lz4ContentChecksum_) {
          skip_ = 4;
          endsFrame_ = true;
          state_ = State::kSkip;
        } else {
          frameEnd();
        }
        return;
      }
      skip_ = (v & 0x7FFFFFFFu) + (lz4BlockChecksum_ ? 4 : 0);
      after_ = State::kLz4Block;
      state_ = State::kSkip;
      return;
    }
    case State::kZstdHeader: {
      if (!need(data, 1)) return;
      auto fhd = static_cast<unsigned char>(head_[0]);
      if (fhd & 0x08) return lose("a zstd frame header with its reserved bit set");
      int fcsFlag = fhd >> 6;
      bool single = fhd & 0x20;
      static constexpr size_t kDictBytes[] = {0, 1, 2, 4};
      static constexpr size_t kFcsBytes[] = {0, 2, 4, 8};
      size_t dict = kDictBytes[fhd & 0x03];
      size_t fcs = fcsFlag == 0 ? (single ? 1 : 0) : kFcsBytes[fcsFlag];
      size_t want = 1 + (single ? 0 : 1) + dict + fcs;
      if (!need(data, want)) return;
      zstdChecksum_ = fhd & 0x04;
      if (fcs == 0) {
        frameContent_ = -1;
      } else {
        uint64_t v = le(head_, want - fcs, fcs);
        if (fcs == 2) v += 256;
        frameContent_ = static_cast<int64_t>(v);
      }
      head_.clear();
      state_ = State::kZstdBlock;
      return;
    }
    case State::kZstdBlock: {
      if (!need(data, 3)) return;
      uint32_t h = static_cast<uint32_t>(le(head_, 0, 3));
      head_.clear();
      bool last = h & 1;
      int type = (h >> 1) & 3;
      uint32_t size = h >> 3;
      if (type == 3) return lose("a zstd block of the reserved type");
      skip_ = type == 1 ? 1 : size;
      if (last) {
        skip_ += zstdChecksum_ ? 4 : 0;
        endsFrame_ = true;
      } else {
        after_ = State::kZstdBlock;
      }
      state_ = State::kSkip;
      if (skip_ == 0 && last) {
        endsFrame_ = false;
        frameEnd();
      }
      return;
    }
  }
}

}  // namespace floe::storage
