// What several servers on one PostgreSQL catalogue must agree on, kept in
// that catalogue: the per-client upload lock (a session advisory lock, which
// the server releases when its connection goes, so a server that dies frees
// its clients at once), upload slots, storage keys handed out by
// negotiation, failed logins, the leases of duties that one server runs for
// all, the servers alive, and which server holds a local-backend client's
// pool. Every statement binds its values; times are the PostgreSQL server's
// own clock (milliseconds since the epoch), so the servers' clocks need not
// agree with each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/db/database.h"

namespace floe::db {

class Shared {
 public:
  // `location` is the catalogue's URL (the hold connections are its own,
  // beside the catalogue's pool); `instance` this server's INSTANCE_ID and
  // `url` its INSTANCE_URL ("" for none).
  static Result<std::unique_ptr<Shared>> open(Database& catalogue, const std::string& location, std::string instance,
                                              std::string url);
  ~Shared();
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  const std::string& instance() const { return instance_; }

  // ---- servers alive ----
  // Says this server is alive and forgets what servers that have not said
  // so for `deadAfter` held: their streaming slots. Also drops expired keys
  // and failed logins older than `loginWindow`.
  Status heartbeat(std::chrono::milliseconds deadAfter, std::chrono::milliseconds loginWindow);
  // This server leaves: its streaming slots and its row go (its leases are
  // given up by Leases::release, which keeps when each duty last ran).
  Status leave();

  // ---- the per-client lock ----
  // A held lock; released (and its connection handed back) when it goes.
  class Hold {
   public:
    virtual ~Hold() = default;
  };
  // Waits up to `wait` (none: as long as it takes); none when another
  // server's holder kept it that long.
  Result<std::unique_ptr<Hold>> lockClient(const std::string& clientID, std::optional<std::chrono::milliseconds> wait);

  // ---- upload slots ----
  struct SlotLimits {
    int overall = 0;
    int perClient = 0;
    std::chrono::milliseconds hold{60000};
    std::chrono::milliseconds deadAfter{30000};
  };
  enum class SlotOutcome { kGranted, kBusy, kSameDataset };
  Result<SlotOutcome> reserveSlot(const std::string& client, const std::string& dataset, const SlotLimits& limits);
  Result<SlotOutcome> claimSlot(const std::string& client, const std::string& dataset, const SlotLimits& limits);
  Status releaseSlot(const std::string& client, const std::string& dataset);
  Result<int> slotsInUse(const SlotLimits& limits);
  // Whether a stream of the client and dataset is in progress on any server.
  Result<bool> streaming(const std::string& client, const std::string& dataset, const SlotLimits& limits);

  // ---- storage keys ----
  struct Key {
    std::string clientID;
    bool full = false;
    int64_t room = -1;
    int64_t estimate = -1;
    bool resumable = false;  // the upload is stored so that it can be continued
    bool resume = false;     // it continues an interrupted upload under this key
    int64_t issuedMs = 0;
    bool claimed = false;
  };
  // Forgets the keys whose time ran out unused.
  Status expireKeys(std::chrono::seconds limit);
  // The keys held that begin with `prefix` (the keys of one second differ
  // only in their suffix).
  Result<std::vector<std::string>> keysStartingWith(const std::string& prefix);
  // Inserts the key when no other server has handed it out: false when taken.
  Result<bool> issueKey(const std::string& key, const Key& grant);
  // Hands `key` out again (an upload continuing an interrupted one under it),
  // unless an upload in progress holds it: false then.
  Result<bool> reissueKey(const std::string& key, const Key& grant);
  // Marks the key claimed in one step and gives what it was before (none:
  // not in the table). A key past `limit` is removed instead (and given
  // back with its time, so the caller can tell it expired).
  Result<std::optional<Key>> claimKey(const std::string& key, const std::string& clientID, std::chrono::seconds limit);
  Status forgetKey(const std::string& key);
  // Whether the key is handed out (and not past `limit`) or taken by an
  // upload now, on any server.
  Result<bool> keyHeld(const std::string& key, std::chrono::seconds limit);
  Result<int64_t> keyCount();

  // ---- failed logins ----
  struct Failures {
    // The `limit`-th newest failure's time within the window, per counter;
    // none when fewer than that many are in it.
    std::optional<int64_t> addressFreeAtMs, nameFreeAtMs;
    int64_t addressFailures = 0;         // in the window, all names
    int64_t nameFailuresEverywhere = 0;  // of this name (one that exists) from all addresses
    int64_t nowMs = 0;
  };
  // `nameKey` is the name as a name that exists keeps it, `otherKey` its
  // form as one that does not (whether it exists is not known yet): the
  // name's failures are those of either.
  Result<Failures> loginFailures(const std::string& address, const std::string& nameKey, const std::string& otherKey,
                                 int perName, int perAddress, std::chrono::milliseconds window);
  // Keeps at most `perName` failures of the (address, name) and at most
  // `unknownNames` names that do not exist per address (the oldest go).
  Status recordLoginFailure(const std::string& address, const std::string& nameKey, bool known, int perName,
                            size_t unknownNames, std::chrono::milliseconds window);
  Status clearLoginFailures(const std::string& address, const std::string& nameKey);

  // ---- leases of duties that one server runs ----
  struct Lease {
    bool held = false;      // this server holds it (until now + ttl)
    bool taken = false;     // it was just taken over (not renewed)
    int64_t lastRunMs = 0;  // when its pass last ran, by whichever server
    int64_t nowMs = 0;
  };
  // Takes or renews the lease when it is free, expired or already this
  // server's.
  Result<Lease> takeLease(const std::string& name, std::chrono::milliseconds ttl);
  Status leaseRan(const std::string& name);
  Status releaseLease(const std::string& name);
  // Who holds the lease now ("" when nobody, or it expired).
  Result<std::string> leaseHolder(const std::string& name);

  // ---- owners of local-backend clients ----
  // The server that holds the client's pool; this server when none was
  // recorded (it is recorded then).
  Result<std::string> ownerOf(const std::string& clientID);
  // The owner recorded for the client ("" for none), without recording one.
  Result<std::string> recordedOwner(const std::string& clientID);
  // A server's INSTANCE_URL ("" when unknown or none).
  Result<std::string> urlOf(const std::string& instance);

 private:
  Shared(Database& catalogue, std::unique_ptr<Database::Pool> state, std::unique_ptr<Database::Pool> holds,
         std::string instance, std::string url);
  Database& db_;
  // The statements on the shared state: this state lives only as long as
  // the servers do (slots, keys, failed logins, leases, heartbeats), so
  // their commits do not wait for the disk; a PostgreSQL crash loses at
  // most the last fraction of a second of it (a key handed out is
  // negotiated again, a lease taken again). Owners are written durably.
  std::unique_ptr<Database::Pool> state_;
  std::unique_ptr<Database::Pool> holds_;  // connections that hold client locks
  std::string instance_, url_;
};

}  // namespace floe::db
