// Slows guessing of secrets without letting anyone lock the rightful user
// out. Failed logins and failed client authentications are counted over a
// sliding window per (name, address) and per address:
// - an address past the per-name limit for a name is refused for that name,
//   and one past the per-address limit for every name, without the secret
//   being looked at, until the oldest counted failure leaves the window;
// - a name that exists and has failed that often from all addresses together
//   counts as under attack: attempts on it from addresses with failures of
//   their own then wait a little first (at most kMaxDelay), while an address
//   without failures goes ahead at once. Failures from elsewhere never
//   refuse the right secret from a clean address.
// The state is bounded: at most maxAddresses addresses, each keeping its own
// counts, so the names one address tries never push out the counts of
// another; within an address at most a few dozen names of each kind, where
// names that do not exist (a flood of junk names, kept as a short digest,
// whatever their length) replace each other and never the counts of names
// that exist; and the "under attack" counts are kept only for names that
// exist.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace floe {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // The longest an attempt waits because its name is under attack.
  static constexpr std::chrono::milliseconds kMaxDelay{3000};
  // What each failure of its own adds to an address's wait on such a name.
  static constexpr std::chrono::milliseconds kDelayPerFailure{1000};

  struct Limits {
    int perName = 5;      // failures of one name from one address within the window; 0 turns it off
    int perAddress = 20;  // failures from one address within the window; 0 turns it off
    std::chrono::seconds window{60};
    size_t maxAddresses = 100000;  // addresses remembered at once
    // Counts of names that do not exist kept per address; a new one replaces
    // the address's oldest.
    size_t unknownNamesPerAddress = 64;
    // Counts of names that exist kept per address; beyond it the ones whose
    // failures have all left the window go first, then the stalest.
    size_t knownNamesPerAddress = 64;
    size_t maxKnownNames = 100000;  // "under attack" counts of names that exist
  };

  // What an attempt must do before its secret is looked at.
  struct Verdict {
    // Non-zero: refused, told to come back after this long (Retry-After).
    std::chrono::seconds retryAfter{0};
    // Otherwise how long to wait first (zero mostly).
    std::chrono::milliseconds delay{0};
  };

  LoginThrottle() = default;
  explicit LoginThrottle(Limits limits) : limits_(limits) {}
  virtual ~LoginThrottle() = default;

  // The counts of this server alone; SharedLoginThrottle (shared_state.h)
  // keeps them in a shared catalogue for every server on it.
  virtual Verdict check(std::string_view name, std::string_view address, Clock::time_point now);
  // `nameExists`: whether the name is a real account or client.
  virtual void recordFailure(std::string_view name, std::string_view address, bool nameExists, Clock::time_point now);
  // A correct secret clears the failures of its name from its address.
  virtual void recordSuccess(std::string_view name, std::string_view address);

  // The same, at the current time.
  Verdict check(std::string_view name, std::string_view address) { return check(name, address, Clock::now()); }
  void recordFailure(std::string_view name, std::string_view address, bool nameExists) {
    recordFailure(name, address, nameExists, Clock::now());
  }

 protected:
  // IPv6 peers count by their /64: one host commonly holds a whole one.
  static std::string counted(std::string_view address);
  // Names that do not exist are kept by a digest: their length is the
  // requester's choice.
  static uint64_t digestOf(std::string_view name);
  Limits limits_;

 private:
  // Failure times inside the window, oldest first, at most a limit's worth.
  using Times = std::vector<Clock::time_point>;
  struct Address {
    Times all;                                     // every name
    std::unordered_map<std::string, Times> known;  // names that exist
    std::unordered_map<uint64_t, Times> unknown;   // names that do not, by digest
    std::deque<uint64_t> unknownOrder;             // oldest first
  };

  void drop(Times& t, Clock::time_point now) const;
  void push(Times& t, int limit, Clock::time_point now) const;
  // Waiting time until fewer than `limit` failures remain in the window.
  std::chrono::seconds waitFor(Times& t, int limit, Clock::time_point now) const;
  // Forgets addresses and names whose failures have all left the window;
  // runs at most once a second when the tables are full.
  void sweep(Clock::time_point now);

  std::mutex mu_;
  std::unordered_map<std::string, Address> addresses_;  // guarded by mu_
  std::unordered_map<std::string, Times> knownNames_;   // guarded by mu_: failures of names that exist, all addresses
  Clock::time_point lastSweep_{};                       // guarded by mu_
};

// The address part of "host:port" or "[v6]:port" as the HTTP layer gives it,
// so that every connection of one host counts together.
std::string hostOfRemote(std::string_view remote);

}  // namespace floe
