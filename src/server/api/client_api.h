// The client API: negotiation, the upload stream, status, rotation, download,
// the rotation policy and the client's own key change.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/core/server.h"
#include "server/http/http.h"
#include "server/storage/key_ledger.h"

namespace floe {

struct ClientConfig;
struct SnapshotMetadata;

// What the client API takes from the settings.
struct ClientAPISettings {
  int64_t maxChainLength = 30;  // 0: no limit
  std::chrono::seconds uploadKeyTTL{3600};
};

class ClientAPI {
 public:
  explicit ClientAPI(Server& server, ClientAPISettings settings = {})
      : server_(server), settings_(settings), keys_(settings.uploadKeyTTL) {}
  void RegisterRoutes(http::Mux& mux);

  void HandleHealth(http::Request& r, http::ResponseWriter& w);
  void HandleUpload(http::Request& r, http::ResponseWriter& w);
  void HandleUploadStream(http::Request& r, http::ResponseWriter& w);
  void HandleStatus(http::Request& r, http::ResponseWriter& w);
  void HandleRotate(http::Request& r, http::ResponseWriter& w);
  void HandleDownload(http::Request& r, http::ResponseWriter& w);
  void HandleRotationPolicy(http::Request& r, http::ResponseWriter& w);
  void handleClientChangePassword(http::Request& r, http::ResponseWriter& w);
  // GET /restore-plan/<client>?snapshot=ID|latest and GET /snapshots/<client>,
  // the API key in the X-API-Key header (api/restore_plan.cpp).
  void HandleRestorePlan(http::Request& r, http::ResponseWriter& w);
  void HandleSnapshotList(http::Request& r, http::ResponseWriter& w);

  bool authenticate(const std::string& clientID, const std::string& apiKey);
  // The same for a request: a failure is counted against the client id and
  // the peer's address and logged (never with the key).
  bool authenticate(const http::Request& r, const std::string& clientID, const std::string& apiKey);
  // Before any key is looked at: while the client id or the address has
  // failed too often lately, answers 429 with Retry-After and returns true.
  // The answer is JSON ("success" false and "message") for endpoints that
  // answer JSON, the plain error reply otherwise.
  bool throttled(const http::Request& r, http::ResponseWriter& w, const std::string& clientID, bool json = false);
  // Deleted count and reclaimed bytes; never fails towards its caller.
  // Deletes only what the chain-safe rule allows (storage/chains.h).
  std::pair<int, int64_t> rotateSnapshots(const std::string& clientID);

  // Start-up: removes what a crash or a store that went away left behind,
  // stored data no record names and unfinished multipart uploads; each
  // removal is logged.
  void SweepLeftovers();

 private:
  // Held from the base check of an upload to the end of its rotation, so a
  // rotation can never delete the base an upload of the same client is
  // being stored on.
  std::shared_ptr<std::mutex> clientLock(const std::string& clientID);
  // rotateSnapshots with the client's lock already held.
  std::pair<int, int64_t> rotateLocked(const std::string& clientID);

  // The client named by the path after `prefix`, authenticated by the header
  // key, and its records oldest first; false when a reply has been sent.
  bool loadRecordsForKeyHolder(http::Request& r, http::ResponseWriter& w, const char* prefix, std::string& clientID,
                               ClientConfig& client, std::vector<SnapshotMetadata>& oldestFirst);
  Database& db() { return server_.db(); }
  const StorageRegistry& storage() const { return server_.storage(); }
  Server& server_;
  ClientAPISettings settings_;
  KeyLedger keys_;
  std::mutex locksMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

}  // namespace floe
