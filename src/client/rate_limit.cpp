#include "client/rate_limit.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "common/encoding.h"

namespace floe::client {

RateLimiter::RateLimiter(int64_t bytesPerSecond)
    : rate_(std::max<int64_t>(bytesPerSecond, 1)),
      burst_(static_cast<size_t>(std::max<int64_t>(rate_ / 20, 4096))),
      tokens_(static_cast<double>(burst_)),
      last_(Clock::now()) {}

void RateLimiter::take(size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  // Owed bytes make the balance negative; the caller sleeps it off, so the
  // next caller finds the bucket as it should be.
  auto now = Clock::now();
  double refill = std::chrono::duration<double>(now - last_).count() * static_cast<double>(rate_);
  tokens_ = std::min(static_cast<double>(burst_), tokens_ + refill);
  last_ = now;
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return;
  auto wait = std::chrono::duration<double>(-tokens_ / static_cast<double>(rate_));
  lock.unlock();
  std::this_thread::sleep_for(wait);
}

std::optional<int64_t> parseRate(std::string_view text) {
  std::string_view digits = text;
  int64_t unit = 1;
  auto endsWith = [&](std::string_view suffix) {
    if (digits.size() <= suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
      if (std::toupper(static_cast<unsigned char>(digits[digits.size() - suffix.size() + i])) != suffix[i])
        return false;
    }
    digits.remove_suffix(suffix.size());
    return true;
  };
  if (endsWith("KB") || endsWith("K")) {
    unit = 1000;
  } else if (endsWith("MB") || endsWith("M")) {
    unit = 1000 * 1000;
  } else if (endsWith("GB") || endsWith("G")) {
    unit = 1000 * 1000 * 1000;
  }
  auto v = parseDigits(std::string(digits));
  if (!v || *v <= 0 || *v > (int64_t{1} << 50) / unit) return std::nullopt;
  return *v * unit;
}

}  // namespace floe::client
