#include "server/core/server.h"

#include "server/api/restore_plan.h"
#include "server/db/database.h"
#include "server/storage/local_backend.h"
#include "server/storage/s3_backend.h"

namespace floe {

Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::New(const std::string& databasePath, std::unique_ptr<S3Backend> s3Backend,
                                            std::unique_ptr<LocalBackend> localBackend,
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
  s->s3Backend_ = std::move(s3Backend);
  s->localBackend_ = std::move(localBackend);
  return s;
}

Status Server::Close() { return db_->Close(); }

void Server::RegisterRoutes(http::Mux& mux) {
  using Method = void (Server::*)(http::Request&, http::ResponseWriter&);
  const std::pair<const char*, Method> routes[] = {
      {"/upload", &Server::HandleUpload},
      {"/upload-stream/", &Server::HandleUploadStream},
      {"/status", &Server::HandleStatus},
      {"/rotate", &Server::HandleRotate},
      {"/download", &Server::HandleDownload},
      {"/health", &Server::HandleHealth},
      {"/rotation-policy", &Server::HandleRotationPolicy},
      {"/client/change-password", &Server::handleClientChangePassword},
      {"/admin/login", &Server::handleAdminLogin},
      {"/admin/logout", &Server::handleAdminLogout},
      {"/admin/check", &Server::handleAdminCheck},
      {"/admin/clients", &Server::handleAdminGetClients},
      {"/admin/client", &Server::handleAdminGetClient},
      {"/admin/client/create", &Server::handleAdminCreateClient},
      {"/admin/client/update", &Server::handleAdminUpdateClient},
      {"/admin/client/delete", &Server::handleAdminDeleteClient},
      {"/admin/client/reset-password", &Server::handleAdminResetClientPassword},
      // The console's "Set Client API Key" dialog posts here.
      {"/admin/client/set-password", &Server::handleAdminSetClientPassword},
      {"/admin/snapshots", &Server::handleAdminGetSnapshots},
      {"/admin/snapshot/delete", &Server::handleAdminDeleteSnapshot},
      {"/admin/stats", &Server::handleAdminGetStats},
      {"/admin/admins", &Server::handleAdminGetAdmins},
      {"/admin/admin/create", &Server::handleAdminCreateAdmin},
      {"/admin/admin/delete", &Server::handleAdminDeleteAdmin},
      {"/admin/admin/password", &Server::handleAdminChangePassword},
      {"/admin/static/", &Server::handleAdminStatic},
      {"/admin/", &Server::handleAdminUI},
  };
  for (const auto& [path, method] : routes) {
    mux.handle(path, [this, method](http::Request& r, http::ResponseWriter& w) { (this->*method)(r, w); });
  }
  mux.handle("/restore-plan/", [this](http::Request& r, http::ResponseWriter& w) { handleRestorePlan(*this, r, w); });
  mux.handle("/snapshots/", [this](http::Request& r, http::ResponseWriter& w) { handleSnapshotList(*this, r, w); });
}

}  // namespace floe
