#include "client/retry.h"

#include <algorithm>

#include "common/encoding.h"
#include "common/strings.h"

namespace floe::client {

namespace {

// The first back-off; each retry doubles it up to the longest wait.
constexpr std::chrono::milliseconds kFirstWait{1000};

}  // namespace

Retrier::Retrier(std::chrono::milliseconds maxTime, std::chrono::milliseconds maxWait)
    : maxTime_(maxTime),
      maxWait_(std::max(maxWait, std::chrono::milliseconds(1))),
      start_(Clock::now()),
      rng_(std::random_device{}()) {}

bool Retrier::retryable(const Error& e) {
  return e.is(ErrorCode::kUnreachable) || (e.is(ErrorCode::kHttpStatus) && e.httpStatus() == 503);
}

std::optional<std::chrono::milliseconds> Retrier::parseRetryAfter(const std::string& value) {
  auto v = parseDigits(std::string(trimSpace(value)));
  if (!v || *v > 86400) return std::nullopt;
  return std::chrono::milliseconds(*v * 1000);
}

std::optional<std::chrono::milliseconds> Retrier::next(const Error& e, const std::string& retryAfter) {
  if (!retryable(e) || maxTime_.count() <= 0) return std::nullopt;
  // Exponential back-off with full jitter between half and all of it, so
  // that clients refused together do not come back together.
  double backoff = static_cast<double>(kFirstWait.count()) * static_cast<double>(1ull << std::min(tries_, 20));
  backoff = std::min(backoff, static_cast<double>(maxWait_.count()));
  std::uniform_real_distribution<double> jitter(0.5, 1.0);
  double wait = backoff * jitter(rng_);
  // The server's hint is the least to wait (spread a little past it),
  // within the longest wait.
  if (auto hint = parseRetryAfter(retryAfter)) {
    std::uniform_real_distribution<double> spread(1.0, 1.25);
    wait = std::max(wait, static_cast<double>(hint->count()) * spread(rng_));
  }
  wait = std::min(wait, static_cast<double>(maxWait_.count()));
  auto w = std::chrono::milliseconds(static_cast<int64_t>(wait));
  if (Clock::now() + w - start_ > maxTime_) return std::nullopt;
  ++tries_;
  return w;
}

std::string Retrier::describe(const Error& e, const std::string& serverMessage) {
  if (e.is(ErrorCode::kHttpStatus)) return strf("Server busy (%d: %s)", e.httpStatus(), serverMessage.c_str());
  return "Server unreachable (" + e.message() + ")";
}

std::string Retrier::shown(std::chrono::milliseconds d) {
  double s = static_cast<double>(d.count()) / 1000.0;
  return s >= 10 ? strf("%.0f s", s) : strf("%.1f s", s);
}

}  // namespace floe::client
