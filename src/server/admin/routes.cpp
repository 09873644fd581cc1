#include "server/admin/admin_api.h"

namespace floe {

void AdminAPI::RegisterRoutes(http::Mux& mux) {
  using Method = void (AdminAPI::*)(http::Request&, http::ResponseWriter&);
  const std::pair<const char*, Method> routes[] = {
      {"/admin/login", &AdminAPI::handleAdminLogin},
      {"/admin/logout", &AdminAPI::handleAdminLogout},
      {"/admin/check", &AdminAPI::handleAdminCheck},
      {"/admin/clients", &AdminAPI::handleAdminGetClients},
      {"/admin/client", &AdminAPI::handleAdminGetClient},
      // Per client views under its id: /admin/clients/<id>/retention-preview.
      {"/admin/clients/", &AdminAPI::handleAdminRetentionPreview},
      {"/admin/client/create", &AdminAPI::handleAdminCreateClient},
      {"/admin/client/update", &AdminAPI::handleAdminUpdateClient},
      {"/admin/client/delete", &AdminAPI::handleAdminDeleteClient},
      {"/admin/client/reset-password", &AdminAPI::handleAdminResetClientPassword},
      // The console's "Set Client API Key" dialog posts here.
      {"/admin/client/set-password", &AdminAPI::handleAdminSetClientPassword},
      {"/admin/snapshots", &AdminAPI::handleAdminGetSnapshots},
      {"/admin/snapshot/delete", &AdminAPI::handleAdminDeleteSnapshot},
      {"/admin/stats", &AdminAPI::handleAdminGetStats},
      {"/admin/admins", &AdminAPI::handleAdminGetAdmins},
      {"/admin/admin/create", &AdminAPI::handleAdminCreateAdmin},
      {"/admin/admin/delete", &AdminAPI::handleAdminDeleteAdmin},
      {"/admin/admin/password", &AdminAPI::handleAdminChangePassword},
  };
  for (const auto& [path, method] : routes) {
    mux.handle(path, [this, method](http::Request& r, http::ResponseWriter& w) { (this->*method)(r, w); });
  }
}

}  // namespace floe
