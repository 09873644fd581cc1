// The bandwidth limit of a run (BANDWIDTH_LIMIT, --limit-rate): a token
// bucket refilled continuously at the rate, holding at most a twentieth of a
// second of it, so a limited transfer flows evenly instead of in bursts.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace floe::client {

class RateLimiter {
 public:
  explicit RateLimiter(int64_t bytesPerSecond);

  int64_t rate() const { return rate_; }
  // The most a caller should move at once: what the bucket holds when full.
  size_t burst() const { return burst_; }
  // Waits until `n` bytes may pass (n beyond burst() waits for several fills).
  void take(size_t n);

 private:
  using Clock = std::chrono::steady_clock;
  int64_t rate_;
  size_t burst_;
  std::mutex mu_;
  double tokens_;
  Clock::time_point last_;
};

// "50M" = 50 MB per second; a number of bytes per second with an optional
// K, M or G (decimal: 1000, 10^6, 10^9), also written KB/MB/GB. nullopt for
// anything else or for zero.
std::optional<int64_t> parseRate(std::string_view text);

}  // namespace floe::client
