// The in-memory stream of the tests: hands out its bytes in pieces of at
// most `piece` bytes (or uneven pieces), then ends cleanly or fails.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "common/io.h"

namespace floe::testing {

class MemoryReader : public Reader {
 public:
  explicit MemoryReader(std::string data, size_t piece = std::numeric_limits<size_t>::max(),
                        std::optional<std::string> failAtEnd = std::nullopt)
      : data_(std::move(data)), piece_(piece), fail_(std::move(failAtEnd)) {}

  // Pieces of 77777, 155554 and 233331 bytes in turn, as a network body
  // arrives, so that reads never line up with block sizes.
  MemoryReader& unevenPieces() {
    uneven_ = true;
    return *this;
  }
  // Waits this long before failing at the end, late enough that anything
  // already handed on has reached its destination.
  MemoryReader& failAfter(std::chrono::milliseconds delay) {
    failDelay_ = delay;
    return *this;
  }

  Result<size_t> read(char* buf, size_t n) override {
    if (pos_ == data_.size()) {
      if (fail_) {
        if (failDelay_.count() > 0) std::this_thread::sleep_for(failDelay_);
        return Error(*fail_);
      }
      return size_t{0};
    }
    size_t piece = uneven_ ? std::min(piece_, (pos_ % 3 + 1) * 77777) : piece_;
    size_t k = std::min({n, piece, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t piece_;
  std::optional<std::string> fail_;
  bool uneven_ = false;
  std::chrono::milliseconds failDelay_{0};
  size_t pos_ = 0;
};

}  // namespace floe::testing
