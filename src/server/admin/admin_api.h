// The administration API: login and sessions, clients, snapshots, the
// dashboard totals and administrator accounts.
#pragma once

#include <optional>

#include "server/core/server.h"
#include "server/http/http.h"

namespace floe {

struct Admin;
struct ClientConfig;

class AdminAPI {
 public:
  explicit AdminAPI(Server& server) : server_(server) {}
  // Binds each handler below to its path. The registered wrappers point back to this object, so it
  // must stay alive as long as the mux can call them.
  void RegisterRoutes(http::Mux& mux);

  // The administrator of the request's session cookie, none, or an error.
  Result<std::optional<Admin>> authenticateAdmin(http::Request& r);
  void handleAdminLogin(http::Request& r, http::ResponseWriter& w);
  void handleAdminLogout(http::Request& r, http::ResponseWriter& w);
  void handleAdminCheck(http::Request& r, http::ResponseWriter& w);
  void handleAdminGetClients(http::Request& r, http::ResponseWriter& w);
  void handleAdminGetClient(http::Request& r, http::ResponseWriter& w);
  void handleAdminCreateClient(http::Request& r, http::ResponseWriter& w);
  void handleAdminUpdateClient(http::Request& r, http::ResponseWriter& w);
  void handleAdminDeleteClient(http::Request& r, http::ResponseWriter& w);
  void handleAdminResetClientPassword(http::Request& r, http::ResponseWriter& w);
  void handleAdminSetClientPassword(http::Request& r, http::ResponseWriter& w);
  // /admin/clients/<id>/retention-preview
  void handleAdminRetentionPreview(http::Request& r, http::ResponseWriter& w);
  void handleAdminGetSnapshots(http::Request& r, http::ResponseWriter& w);
  // The unpaged list, written as it is read.
  void streamAllSnapshots(http::ResponseWriter& w, const SnapshotFilter& filter);
  void handleAdminDeleteSnapshot(http::Request& r, http::ResponseWriter& w);
  void handleAdminGetStats(http::Request& r, http::ResponseWriter& w);
  void handleAdminGetAdmins(http::Request& r, http::ResponseWriter& w);
  void handleAdminCreateAdmin(http::Request& r, http::ResponseWriter& w);
  void handleAdminDeleteAdmin(http::Request& r, http::ResponseWriter& w);
  void handleAdminChangePassword(http::Request& r, http::ResponseWriter& w);

 private:
  // Why the client's id or dataset cannot name what its store keeps ("" when they can).
  std::string storableProblem(const ClientConfig& c) const;
  Database& db() { return server_.db(); }
  const StorageRegistry& storage() const { return server_.storage(); }
  Server& server_;
};

}  // namespace floe
