// The client API: negotiation, the upload stream, status, rotation, download,
// the rotation policy and the client's own key change.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "server/core/server.h"
#include "server/http/http.h"

namespace floe {

class ClientAPI {
 public:
  explicit ClientAPI(Server& server) : server_(server) {}
  void RegisterRoutes(http::Mux& mux);

  void HandleHealth(http::Request& r, http::ResponseWriter& w);
  void HandleUpload(http::Request& r, http::ResponseWriter& w);
  void HandleUploadStream(http::Request& r, http::ResponseWriter& w);
  void HandleStatus(http::Request& r, http::ResponseWriter& w);
  void HandleRotate(http::Request& r, http::ResponseWriter& w);
  void HandleDownload(http::Request& r, http::ResponseWriter& w);
  void HandleRotationPolicy(http::Request& r, http::ResponseWriter& w);
  void handleClientChangePassword(http::Request& r, http::ResponseWriter& w);

  bool authenticate(const std::string& clientID, const std::string& apiKey);
  // The same for a request: a failure is counted against the client id and
  // the peer's address and logged (never with the key).
  bool authenticate(const http::Request& r, const std::string& clientID, const std::string& apiKey);
  // Before any key is looked at: while the client id or the address has
  // failed too often lately, answers 429 with Retry-After and returns true.
  // The answer is JSON ("success" false and "message") for endpoints that
  // answer JSON, the plain error reply otherwise.
  bool throttled(const http::Request& r, http::ResponseWriter& w, const std::string& clientID, bool json = false);
  // Admission against the quota: (admitted, reason).
  std::pair<bool, std::string> canAcceptSnapshot(const std::string& clientID, int64_t estimatedSize);
  // Deleted count and reclaimed bytes; never fails towards its caller.
  std::pair<int, int64_t> rotateSnapshots(const std::string& clientID);

 private:
  Database& db() { return server_.db(); }
  const StorageRegistry& storage() const { return server_.storage(); }
  Server& server_;
};

}  // namespace floe
