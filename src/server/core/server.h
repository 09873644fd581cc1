// The shared state every area runs on: the database and the storage
// registry, set once at start-up and never changed. The client API, the
// administration API and the console each hold a reference to it and
// register their own routes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "server/core/client_locks.h"
#include "server/core/jobs.h"
#include "server/core/login_throttle.h"
#include "server/core/retention.h"
#include "server/core/readiness.h"
#include "server/core/shared_state.h"
#include "server/core/upload_slots.h"
#include "server/storage/key_ledger.h"
#include "server/storage/registry.h"

namespace floe {

class Database;
namespace db {
class Shared;
}

// This server among the others on a shared catalogue.
struct ClusterSettings {
  std::string location;    // the catalogue (DATABASE_URL)
  std::string instanceID;  // INSTANCE_ID
  std::string instanceURL; // INSTANCE_URL
  std::chrono::milliseconds leaseTime{30000};  // LEASE_TIME
};

// Where a local-backend client's pool is when it is not on this server.
struct ElsewhereOwner {
  std::string instanceID;
  std::string url;  // its INSTANCE_URL; "" when it gave none
};

// The limits the areas apply to their requests, from the settings.
struct ServerLimits {
  LoginThrottle::Limits login;
  UploadSlots::Limits uploads;
  int quotaMarginPercent = 5;
  RetentionSettings retention;
};

class Server {
 public:
  // Opens and seeds the database; takes ownership of the stores.
  static Result<std::unique_ptr<Server>> New(const std::string& databasePath, std::unique_ptr<StorageRegistry> storage,
                                             const std::string& defaultClientAPIKey,
                                             const std::string& defaultAdminPassword);
  // Opens the database without seeding anything: the command-line tools
  // work on a catalogue as it is.
  static Result<std::unique_ptr<Server>> Open(const std::string& databasePath, std::unique_ptr<StorageRegistry> storage);
  ~Server();

  Database& db() { return *db_; }
  const StorageRegistry& storage() const { return *storage_; }
  Readiness& readiness() { return *readiness_; }

  // Set once at start-up, before serving: on a shared (PostgreSQL)
  // catalogue this server joins the others there (its client locks, slots,
  // keys and throttling are kept in the catalogue from then on); on SQLite it
  // only sets the lease time. Call before setLimits.
  Status joinCluster(const ClusterSettings& settings);
  // For the command-line tools on a shared catalogue: which pools are this
  // server's (poolHere), without joining the running servers.
  Status attachCluster(const std::string& location, const std::string& instanceID);
  // Before exit, after the jobs have stopped: gives up the leases and
  // this server's slots, so the others take over at once.
  void leaveCluster();
  // Set once at start-up, before serving.
  void setLimits(const ServerLimits& limits);
  // The ledger of storage keys negotiation hands out: this server's own, or
  // the shared catalogue's.
  std::unique_ptr<KeyLedger> newKeyLedger(std::chrono::seconds timeLimit);
  // The shared catalogue's state, or none on SQLite.
  db::Shared* shared() { return shared_.get(); }
  Leases& leases() { return *leases_; }
  const ClusterSettings& cluster() const { return cluster_; }
  // Says this server is alive and renews its leases (every third of the
  // lease time, from a job).
  void heartbeat();
  // For a client on the local backend whose pool another server holds: that
  // server (none when this one holds it, or the catalogue is not shared).
  // The first server to serve such a client records itself as its owner.
  std::optional<ElsewhereOwner> ownerElsewhere(const std::string& clientID, const std::string& storageType);
  // Whether what this server's own pool holds answers for the client's
  // records of that storage type: not on the local backend, no shared
  // catalogue, or this server recorded as the client's owner (or, with
  // `unownedHere`, no owner recorded yet: what a read-only check may look
  // at). Records nothing (a sweep must not make a server the owner of a
  // client).
  bool poolHere(const std::string& clientID, const std::string& storageType, bool unownedHere = false);
  LoginThrottle& loginThrottle() { return *loginThrottle_; }
  UploadSlots& uploadSlots() { return *uploadSlots_; }
  ClientLocks& clientLocks() { return clientLocks_; }
  // Work that runs beside the requests; stopped (and joined) with the server.
  Jobs& jobs() { return *jobs_; }
  int quotaMarginPercent() const { return quotaMarginPercent_; }
  const RetentionSettings& retention() const { return retention_; }
  // The storage type the first client was seeded with at this start-up ("" when none was).
  const std::string& seededClientType() const { return seededClientType_; }

 private:
  Server() = default;
  std::unique_ptr<Database> db_;
  std::unique_ptr<db::Shared> shared_;
  std::unique_ptr<Leases> leases_ = std::make_unique<Leases>(nullptr, std::chrono::seconds(30));
  ClusterSettings cluster_;
  std::unique_ptr<StorageRegistry> storage_;
  std::unique_ptr<Readiness> readiness_;
  std::unique_ptr<LoginThrottle> loginThrottle_ = std::make_unique<LoginThrottle>();
  std::unique_ptr<UploadSlots> uploadSlots_ = std::make_unique<UploadSlots>();
  int quotaMarginPercent_ = 5;
  RetentionSettings retention_;
  std::string seededClientType_;
  ClientLocks clientLocks_;
  // Last member: its threads stop before anything they use is destroyed.
  std::unique_ptr<Jobs> jobs_ = std::make_unique<Jobs>();
};

}  // namespace floe
