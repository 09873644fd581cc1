// Storage keys handed out by upload negotiation. Each key is handed out once
// (two negotiations in the same second get different keys) to one client,
// and the upload receiver stores a stream only under a key that was handed to
// that client, has not been used yet and is still fresh. A stream posted with
// a made-up key is refused, so negotiation (and its quota admission) cannot
// be skipped.
//
// The ledger holds only what is still to come: a key leaves it as soon as
// its upload has ended (the stored record keeps the key unique from then
// on, and a failed upload stored nothing under it) or its time limit has
// passed, so negotiation takes the same time however many keys were handed
// out before.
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
  virtual ~KeyLedger() = default;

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
    // The client can continue a cut upload: this one is stored so that it
    // can be (the store keeps its partial state or checkpoints).
    bool resumable = false;
    // The key continues an interrupted upload of this key.
    bool resume = false;
  };

  // A key taken by an upload: the grant, and the key held in the ledger
  // (so that it is not handed out again) until the claim goes.
  class Claim : public Grant {
   public:
    Claim(Claim&& o) noexcept : Grant(std::move(o)), ledger_(o.ledger_), key_(std::move(o.key_)) {
      o.ledger_ = nullptr;
    }
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    ~Claim() {
      if (ledger_) ledger_->forget(key_);
    }

   private:
    friend class KeyLedger;
    Claim(KeyLedger* ledger, std::string key, Grant grant)
        : Grant(std::move(grant)), ledger_(ledger), key_(std::move(key)) {}
    KeyLedger* ledger_;
    std::string key_;
  };

  // Hands out the first of make(""), make("-2"), make("-3"), ... that was
  // not handed out before and that `taken` (stored records) does not know.
  // `taken` must answer from the records as they are when it is asked: a key
  // whose upload has just been recorded is no longer in the ledger.
  // This ledger is this server's alone; SharedKeyLedger (core/shared_state.h)
  // keeps the keys in a shared catalogue, so that a key handed out by one
  // server is taken by another.
  virtual std::string issue(const Grant& grant, const std::function<std::string(const std::string& suffix)>& make,
                            const std::function<bool(const std::string& key)>& taken);

  // Hands out `key` again, for an upload that continues an interrupted one
  // under it (the key was used once and the ledger has forgotten it).
  virtual std::string reissue(const std::string& key, const Grant& grant);

  // Takes the key for one upload: it must have been handed to this client,
  // not be taken already, and be used within the time limit. A key the
  // ledger no longer holds reads as used when `stored` knows it (its upload
  // was recorded), otherwise as never handed out.
  virtual Result<Claim> claim(const std::string& clientID, const std::string& key,
                              const std::function<bool(const std::string& key)>& stored = {});

  // Whether `key` is handed out or taken by an upload now: what is stored
  // under it may still be written or about to be recorded.
  virtual bool holds(const std::string& key);

  // How many keys the ledger holds (handed out and not yet used, expired or
  // done with).
  virtual size_t size();

  // For tests: the clock the ledger reads.
  void setClockForTest(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 protected:
  Claim makeClaim(std::string key, Grant grant) { return Claim(this, std::move(key), std::move(grant)); }
  virtual void forget(const std::string& key);
  std::chrono::seconds limit_;

 private:
  using Expiries = std::multimap<Clock::time_point, std::string>;
  struct Entry {
    Grant grant;
    Clock::time_point issued;
    bool claimed = false;
    Expiries::iterator expiry;  // valid while not claimed
  };
  // Forgets the keys whose time limit has passed unused, oldest first.
  void expireLocked(Clock::time_point now);

  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
  std::mutex mu_;
  std::map<std::string, Entry> keys_;  // guarded by mu_
  Expiries expiries_;                  // guarded by mu_: the unclaimed keys by the moment they expire
};

}  // namespace floe
