#include "server/core/server.h"

#include "common/log.h"
#include "server/db/database.h"
#include "server/db/shared.h"
#include "server/storage/local_backend.h"

namespace floe {

// Defined here because the header only forward-declares Database, and unique_ptr needs the
// complete type to delete it.
Server::~Server() = default;

Status Server::joinCluster(const ClusterSettings& settings) {
  cluster_ = settings;
  if (!db_->shared()) return okStatus();
  auto shared = db::Shared::open(*db_, settings.location, settings.instanceID, settings.instanceURL);
  if (!shared.ok()) return shared.error();
  shared_ = std::move(shared).value();
  Status st = shared_->heartbeat(settings.leaseTime, std::chrono::minutes(1));
  if (!st.ok()) return st.error();
  clientLocks_.share(shared_.get());
  leases_ = std::make_unique<Leases>(shared_.get(), settings.leaseTime);
  return okStatus();
}

Status Server::attachCluster(const std::string& location, const std::string& instanceID) {
  cluster_.location = location;
  cluster_.instanceID = instanceID;
  if (!db_->shared()) return okStatus();
  auto shared = db::Shared::open(*db_, location, instanceID, "");
  if (!shared.ok()) return shared.error();
  shared_ = std::move(shared).value();
  return okStatus();
}

void Server::leaveCluster() {
  if (!shared_) return;
  leases_->release();
  Status st = shared_->leave();
  if (!st.ok()) log::line("Leaving the catalogue's servers: " + st.error().message());
}

void Server::heartbeat() {
  if (!shared_) return;
  Status st = shared_->heartbeat(cluster_.leaseTime, std::chrono::minutes(1));
  if (!st.ok()) log::line("Heartbeat: the catalogue cannot be reached: " + st.error().message());
  leases_->renew();
}

std::unique_ptr<KeyLedger> Server::newKeyLedger(std::chrono::seconds timeLimit) {
  if (shared_) return std::make_unique<SharedKeyLedger>(*shared_, timeLimit);
  return std::make_unique<KeyLedger>(timeLimit);
}

std::optional<ElsewhereOwner> Server::ownerElsewhere(const std::string& clientID, const std::string& storageType) {
  if (!shared_ || storageType != localStorageKind().type) return std::nullopt;
  auto owner = shared_->ownerOf(clientID);
  // Not known now: this server goes on as it would alone (its own pool
  // answers for what it holds).
  if (!owner.ok() || *owner == shared_->instance()) return std::nullopt;
  ElsewhereOwner o;
  o.instanceID = *owner;
  auto url = shared_->urlOf(*owner);
  if (url.ok()) o.url = *url;
  return o;
}

bool Server::poolHere(const std::string& clientID, const std::string& storageType, bool unownedHere) {
  if (!shared_ || storageType != localStorageKind().type) return true;
  auto owner = shared_->recordedOwner(clientID);
  return owner.ok() && (*owner == shared_->instance() || (unownedHere && owner->empty()));
}

void Server::setLimits(const ServerLimits& limits) {
  if (shared_) {
    loginThrottle_ = std::make_unique<SharedLoginThrottle>(*shared_, limits.login);
    uploadSlots_ = std::make_unique<SharedUploadSlots>(*shared_, limits.uploads, cluster_.leaseTime);
  } else {
    loginThrottle_ = std::make_unique<LoginThrottle>(limits.login);
    uploadSlots_ = std::make_unique<UploadSlots>(limits.uploads);
  }
  quotaMarginPercent_ = limits.quotaMarginPercent;
  retention_ = limits.retention;
}

Result<std::unique_ptr<Server>> Server::Open(const std::string& databasePath,
                                             std::unique_ptr<StorageRegistry> storage) {
  auto database = NewDatabase(databasePath);
  if (!database.ok()) return database.error().wrap("failed to initialize database");
  std::unique_ptr<Server> s(new Server());
  s->db_ = std::move(database).value();
  s->storage_ = std::move(storage);
  return s;
}

Result<std::unique_ptr<Server>> Server::New(const std::string& databasePath, std::unique_ptr<StorageRegistry> storage,
                                            const std::string& defaultClientAPIKey,
                                            const std::string& defaultAdminPassword) {
  auto database = NewDatabase(databasePath);
  if (!database.ok()) return database.error().wrap("failed to initialize database");
  // The seeded client stores where this server can: the console's usual
  // kind when it runs here, else the store that serves what no other does.
  auto existing = (*database)->GetAllClients();
  const bool seeding = existing.ok() && existing->empty() && !defaultClientAPIKey.empty();
  auto st = (*database)->CreateDefaultClient(defaultClientAPIKey, storage->seedType());
  if (!st.ok()) {
    (void)(*database)->Close();
    return st.error().wrap("failed to create default client");
  }
  st = (*database)->CreateDefaultAdmin(defaultAdminPassword);
  if (!st.ok()) {
    (void)(*database)->Close();
    return st.error().wrap("failed to create default admin");
  }
  // Stale rows only cost space; a failure here must not keep the server down.
  (void)(*database)->CleanExpiredSessions();

  std::unique_ptr<Server> s(new Server());
  s->db_ = std::move(database).value();
  if (seeding) s->seededClientType_ = storage->seedType();
  s->storage_ = std::move(storage);
  s->readiness_ = std::make_unique<Readiness>(*s->db_, *s->storage_);
  return s;
}

}  // namespace floe
