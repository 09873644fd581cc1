// When an upload is tried again: a server that answers 503 (busy) or that
// could not be reached has stored nothing, so the run waits and starts over,
// with exponential back-off and jitter, within a bounded total time.
#pragma once

#include <chrono>
#include <optional>
#include <random>
#include <string>

#include "common/error.h"

namespace floe::client {

class Retrier {
 public:
  using Clock = std::chrono::steady_clock;

  // `maxTime`: no try starts later than this after the first one (zero:
  // never retry). `maxWait`: the longest single wait.
  Retrier(std::chrono::milliseconds maxTime, std::chrono::milliseconds maxWait);

  // Whether `e` is a failure worth trying again after.
  static bool retryable(const Error& e);
  // How long to wait before the next try after `e` (with the server's
  // Retry-After, "" when it sent none); nullopt when `e` is not retryable or
  // the next try would start after maxTime.
  std::optional<std::chrono::milliseconds> next(const Error& e, const std::string& retryAfter);
  // "Server busy (503: Too many uploads in progress, retry later)" from the
  // refusal and the server's message; "Server unreachable (Post "…":
  // Connection refused)".
  static std::string describe(const Error& e, const std::string& serverMessage);
  // "12 s", "0.8 s".
  static std::string shown(std::chrono::milliseconds d);

  // The Retry-After header read as a wait: delta seconds (an HTTP date is
  // not used); nullopt when absent or unreadable.
  static std::optional<std::chrono::milliseconds> parseRetryAfter(const std::string& value);

 private:
  std::chrono::milliseconds maxTime_, maxWait_;
  Clock::time_point start_;
  int tries_ = 0;
  std::mt19937_64 rng_;
};

}  // namespace floe::client
