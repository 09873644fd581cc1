// Slows guessing of secrets: failed logins and failed client authentications
// are counted per name and per address over a sliding window; once either
// count reaches its limit, further attempts are refused without looking at
// the secret until the oldest counted failure leaves the window.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace floe {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    int perName = 5;      // failures of one name within the window; 0 turns the count off
    int perAddress = 20;  // failures from one address within the window; 0 turns it off
    std::chrono::seconds window{60};
    // Names and addresses remembered at most per table; beyond it the ones
    // whose failures have all left the window are forgotten first, and a
    // table still full counts no new key (the other table still applies).
    size_t maxKeys = 100000;
  };

  LoginThrottle() = default;
  explicit LoginThrottle(Limits limits) : limits_(limits) {}

  // Zero when an attempt of `name` from `address` may go ahead; otherwise how
  // long to wait (whole seconds, at least one), for a Retry-After header.
  std::chrono::seconds retryAfter(std::string_view name, std::string_view address, Clock::time_point now);
  void recordFailure(std::string_view name, std::string_view address, Clock::time_point now);
  // A correct secret clears the failures of its name (not of its address).
  void recordSuccess(std::string_view name);

  // The same, at the current time.
  std::chrono::seconds retryAfter(std::string_view name, std::string_view address) {
    return retryAfter(name, address, Clock::now());
  }
  void recordFailure(std::string_view name, std::string_view address) { recordFailure(name, address, Clock::now()); }

 private:
  // The failures of a key inside the window, oldest first, at most `limit`.
  using Table = std::unordered_map<std::string, std::vector<Clock::time_point>>;

  std::chrono::seconds waitFor(Table& table, std::string_view key, int limit, Clock::time_point now);
  void add(Table& table, std::string_view key, int limit, Clock::time_point now);
  void forgetExpired(Table& table, Clock::time_point now);

  Limits limits_;
  std::mutex mu_;
  Table names_;
  Table addresses_;
};

// The address part of "host:port" or "[v6]:port" as the HTTP layer gives it,
// so that every connection of one host counts together.
std::string hostOfRemote(std::string_view remote);

}  // namespace floe
