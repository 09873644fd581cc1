#include "server/core/server.h"

#include "server/db/database.h"

namespace floe {

Server::~Server() = default;

void Server::setLimits(const ServerLimits& limits) {
  loginThrottle_ = std::make_unique<LoginThrottle>(limits.login);
  uploadSlots_ = std::make_unique<UploadSlots>(limits.uploads);
  quotaMarginPercent_ = limits.quotaMarginPercent;
}

Result<std::unique_ptr<Server>> Server::New(const std::string& databasePath, std::unique_ptr<StorageRegistry> storage,
                                            const std::string& defaultClientAPIKey,
                                            const std::string& defaultAdminPassword) {
  auto database = NewDatabase(databasePath);
  if (!database.ok()) return database.error().wrap("failed to initialize database");
  auto st = (*database)->CreateDefaultClient(defaultClientAPIKey);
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
  s->storage_ = std::move(storage);
  s->readiness_ = std::make_unique<Readiness>(*s->db_, *s->storage_);
  return s;
}

}  // namespace floe
