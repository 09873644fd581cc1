// The one server record every handler runs on: the database and the two
// storage backends, set once at start-up and never changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "server/http/http.h"

namespace floe {

class Database;
class S3Backend;
class LocalBackend;
struct Admin;
struct ClientConfig;
struct SnapshotMetadata;

class Server {
 public:
  // Opens and seeds the database; takes ownership of the backends.
  static Result<std::unique_ptr<Server>> New(const std::string& databasePath,
                                             std::unique_ptr<S3Backend> s3Backend,
                                             std::unique_ptr<LocalBackend> localBackend,
                                             const std::string& defaultClientAPIKey,
                                             const std::string& defaultAdminPassword);
  ~Server();

  Status Close();
  void RegisterRoutes(http::Mux& mux);

  Database& db() { return *db_; }
  S3Backend* s3Backend() { return s3Backend_.get(); }  // null when S3 is disabled
  LocalBackend& localBackend() { return *localBackend_; }

  // Client API (api/).
  void HandleHealth(http::Request& r, http::ResponseWriter& w);
  void HandleUpload(http::Request& r, http::ResponseWriter& w);
  void HandleUploadStream(http::Request& r, http::ResponseWriter& w);
  void HandleStatus(http::Request& r, http::ResponseWriter& w);
  void HandleRotate(http::Request& r, http::ResponseWriter& w);
  void HandleDownload(http::Request& r, http::ResponseWriter& w);
  void HandleRotationPolicy(http::Request& r, http::ResponseWriter& w);
  void handleClientChangePassword(http::Request& r, http::ResponseWriter& w);
  bool authenticate(const std::string& clientID, const std::string& apiKey);
  // Admission against the quota: (admitted, reason).
  std::pair<bool, std::string> canAcceptSnapshot(const std::string& clientID, int64_t estimatedSize);
  // Whether `key` names a snapshot of the client's own dataset.
  static bool isOwnLocalKey(const ClientConfig& client, const std::string& key);
  // Whether the local backend may be handed this record's key: one it stored
  // itself, or one inside the client's own dataset. An object name recorded
  // for the bucket can read like another client's snapshot.
  static bool localBackendMayTake(const ClientConfig& client, const SnapshotMetadata& s);
  // Deleted count and reclaimed bytes; never fails towards its caller.
  std::pair<int, int64_t> rotateSnapshots(const std::string& clientID);

  // Administration API (admin/).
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
  void handleAdminGetSnapshots(http::Request& r, http::ResponseWriter& w);
  void handleAdminDeleteSnapshot(http::Request& r, http::ResponseWriter& w);
  void handleAdminGetStats(http::Request& r, http::ResponseWriter& w);
  void handleAdminGetAdmins(http::Request& r, http::ResponseWriter& w);
  void handleAdminCreateAdmin(http::Request& r, http::ResponseWriter& w);
  void handleAdminDeleteAdmin(http::Request& r, http::ResponseWriter& w);
  void handleAdminChangePassword(http::Request& r, http::ResponseWriter& w);

  // Console (console/).
  void handleAdminStatic(http::Request& r, http::ResponseWriter& w);
  void handleAdminUI(http::Request& r, http::ResponseWriter& w);

 private:
  Server() = default;
  std::unique_ptr<Database> db_;
  std::unique_ptr<S3Backend> s3Backend_;
  std::unique_ptr<LocalBackend> localBackend_;
};

}  // namespace floe
