// The shared state every area runs on: the database and the storage
// registry, set once at start-up and never changed. The client API, the
// administration API and the console each hold a reference to it and
// register their own routes.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "server/core/login_throttle.h"
#include "server/core/readiness.h"
#include "server/core/upload_slots.h"
#include "server/storage/registry.h"

namespace floe {

class Database;

// The limits the areas apply to their requests, from the settings.
struct ServerLimits {
  LoginThrottle::Limits login;
  UploadSlots::Limits uploads;
  int quotaMarginPercent = 5;
};

class Server {
 public:
  // Opens and seeds the database; takes ownership of the stores.
  static Result<std::unique_ptr<Server>> New(const std::string& databasePath, std::unique_ptr<StorageRegistry> storage,
                                             const std::string& defaultClientAPIKey,
                                             const std::string& defaultAdminPassword);
  ~Server();

  Database& db() { return *db_; }
  const StorageRegistry& storage() const { return *storage_; }
  Readiness& readiness() { return *readiness_; }

  // Set once at start-up, before serving.
  void setLimits(const ServerLimits& limits);
  LoginThrottle& loginThrottle() { return *loginThrottle_; }
  UploadSlots& uploadSlots() { return *uploadSlots_; }
  int quotaMarginPercent() const { return quotaMarginPercent_; }

 private:
  Server() = default;
  std::unique_ptr<Database> db_;
  std::unique_ptr<StorageRegistry> storage_;
  std::unique_ptr<Readiness> readiness_;
  std::unique_ptr<LoginThrottle> loginThrottle_ = std::make_unique<LoginThrottle>();
  std::unique_ptr<UploadSlots> uploadSlots_ = std::make_unique<UploadSlots>();
  int quotaMarginPercent_ = 5;
};

}  // namespace floe
