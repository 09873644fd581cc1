// The forms of the server's per-request state that several servers on one
// PostgreSQL catalogue share (see server/db/shared.h for where it is kept):
// upload slots, login throttling, single-use storage keys, and the leases of
// the duties that one server runs for all. Each keeps the interface of its
// in-memory form, so the areas that use them do not know which they have;
// the server picks them at start-up. A catalogue that cannot be asked
// answers as "busy, retry later" (slots), "not handed out" (keys) or "no
// hold-up" (throttling: a catalogue outage must not lock anyone out).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "server/core/login_throttle.h"
#include "server/core/upload_slots.h"
#include "server/storage/key_ledger.h"

namespace floe {

namespace db {
class Shared;
}

class SharedUploadSlots : public UploadSlots {
 public:
  SharedUploadSlots(db::Shared& shared, Limits limits, std::chrono::milliseconds deadAfter)
      : UploadSlots(limits), shared_(shared), deadAfter_(deadAfter) {}
  // Times are the catalogue's: `now` is not read.
  Outcome reserve(const std::string& client, const std::string& dataset, Clock::time_point now = Clock::now()) override;
  Outcome claim(const std::string& client, const std::string& dataset, Clock::time_point now = Clock::now()) override;
  void release(const std::string& client, const std::string& dataset) override;
  int inUse(Clock::time_point now = Clock::now()) override;

 private:
  // One step of reserve or claim, repeated while a stream of the same
  // dataset is in progress and the busy wait lasts.
  template <typename Step>
  Outcome waitingFor(const Step& step);
  db::Shared& shared_;
  std::chrono::milliseconds deadAfter_;
};

class SharedLoginThrottle : public LoginThrottle {
 public:
  SharedLoginThrottle(db::Shared& shared, Limits limits) : LoginThrottle(limits), shared_(shared) {}
  using LoginThrottle::check;
  using LoginThrottle::recordFailure;
  // Times are the catalogue's: `now` is not read.
  Verdict check(std::string_view name, std::string_view address, Clock::time_point now) override;
  void recordFailure(std::string_view name, std::string_view address, bool nameExists, Clock::time_point now) override;
  void recordSuccess(std::string_view name, std::string_view address) override;

 private:
  db::Shared& shared_;
};

class SharedKeyLedger : public KeyLedger {
 public:
  SharedKeyLedger(db::Shared& shared, std::chrono::seconds timeLimit) : KeyLedger(timeLimit), shared_(shared) {}
  std::string issue(const Grant& grant, const std::function<std::string(const std::string& suffix)>& make,
                    const std::function<bool(const std::string& key)>& taken) override;
  std::string reissue(const std::string& key, const Grant& grant) override;
  bool holds(const std::string& key) override;
  Result<Claim> claim(const std::string& clientID, const std::string& key,
                      const std::function<bool(const std::string& key)>& stored) override;
  size_t size() override;

 protected:
  void forget(const std::string& key) override;

 private:
  db::Shared& shared_;
};

// The duties that one server runs for all (the leftover sweep of the shared
// stores, verification): each under a lease in the catalogue that its holder
// renews while it lives; when it dies, another server takes the lease once
// it has run out and runs the duty from then on. Without a shared catalogue
// this server holds every lease.
class Leases {
 public:
  Leases(db::Shared* shared, std::chrono::milliseconds ttl) : shared_(shared), ttl_(ttl) {}
  // Takes or renews the lease; true when this server holds it and the
  // duty's last pass (by any server) is `period` ago or more.
  bool due(const std::string& name, std::chrono::milliseconds period);
  // The duty's pass has run (its time is kept with the lease).
  void ran(const std::string& name);
  // Renews the leases held (from the heartbeat, so a long pass keeps its lease).
  void renew();
  // Gives every lease up (a stopping server), so another takes them at once.
  void release();

 private:
  // Logs a change of holder as this server sees it.
  void note(const std::string& name, bool held);
  db::Shared* shared_;
  std::chrono::milliseconds ttl_;
  std::mutex mu_;
  std::map<std::string, bool> held_;  // guarded by mu_
};

}  // namespace floe
