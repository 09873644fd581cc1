// Storage keys handed out by upload negotiation. Each key is handed out once
// (two negotiations in the same second get different keys) to one client,
// and the upload receiver stores a stream only under a key that was handed to
// that client, has not been used yet and is still fresh. A stream posted with
// a made-up key is refused, so negotiation (and its quota admission) cannot
// be skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "common/error.h"

namespace floe {

class KeyLedger {
 public:
  using Clock = std::chrono::steady_clock;

  explicit KeyLedger(std::chrono::seconds timeLimit) : limit_(timeLimit) {}

  // What negotiation decided for the key, checked again by the receiver.
  struct Grant {
    std::string clientID;
    bool full = false;  // a full stream was asked for (or required)
    // The room admitted for the stream: quota - usage + what retention can
    // free once it is stored; -1 when unknown. The receiver holds the
    // stream to it (plus a margin for estimates that fell short).
    int64_t room = -1;
    // The client's estimate of the stream's size; -1 when it gave none.
    int64_t estimate = -1;
  };

  // Hands out the first of make(""), make("-2"), make("-3"), ... that was
  // not handed out before and that `taken` (stored records) does not know.
  std::string issue(const Grant& grant, const std::function<std::string(const std::string& suffix)>& make,
                    const std::function<bool(const std::string& key)>& taken);

  // Takes the key for one upload: it must have been handed to this client,
  // not be taken already, and be used within the time limit.
  Result<Grant> claim(const std::string& clientID, const std::string& key);

  // For tests: the clock the ledger reads.
  void setClockForTest(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  struct Entry {
    Grant grant;
    Clock::time_point issued;
    bool claimed = false;
  };
  void pruneLocked(Clock::time_point now);

  std::chrono::seconds limit_;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
  std::mutex mu_;
  std::map<std::string, Entry> keys_;
};

}  // namespace floe
