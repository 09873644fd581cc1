// The client API: negotiation, the upload stream, status, rotation, download,
// the rotation policy and the client's own key change.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/core/client_locks.h"
#include "server/core/server.h"
#include "server/http/http.h"
#include "server/storage/key_ledger.h"

namespace floe {

// The answer to an upload stream or rotation whose client's lock stays held
// (by another upload of the client) past the wait.
inline constexpr int kClientBusyRetrySeconds = 30;
inline constexpr const char* kClientBusyMessage = "Another upload of this client is in progress, retry later";

struct ClientConfig;
struct SnapshotMetadata;

// What the client API takes from the settings.
struct ClientAPISettings {
  int64_t maxChainLength = 30;  // 0: no limit
  std::chrono::seconds uploadKeyTTL{3600};
  // How long an upload stream or a rotation waits for the client's lock
  // before answering 503 with Retry-After (0: as long as it takes).
  std::chrono::milliseconds clientLockWait = std::chrono::seconds(30);
};

class ClientAPI {
 public:
  explicit ClientAPI(Server& server, ClientAPISettings settings = {})
      : server_(server), settings_(settings), keys_(settings.uploadKeyTTL) {}
  void RegisterRoutes(http::Mux& mux);

  void HandleHealth(http::Request& r, http::ResponseWriter& w);
  void HandleReady(http::Request& r, http::ResponseWriter& w);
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

  // Whether the key is the client's (an enabled client); `exists` is told
  // whether the id names a client at all.
  bool authenticate(const std::string& clientID, const std::string& apiKey, bool* exists = nullptr);
  // The same for a request: a failure is counted against the client id and
  // the peer's address and logged (never with the key).
  bool authenticate(const http::Request& r, const std::string& clientID, const std::string& apiKey);
  // The key of a request that may carry it in the X-API-Key header (the
  // form that keeps it out of URLs) or, for older callers, in the api_key
  // query parameter; the header wins.
  static std::string presentedKey(const http::Request& r);
  // Before any key is looked at: while the client id has failed too often
  // lately from this address, or the address at all, answers 429 with
  // Retry-After and returns true; an id under attack from elsewhere makes
  // an address with failures of its own wait a little first.
  // The answer is JSON ("success" false and "message") for endpoints that
  // answer JSON, the plain error reply otherwise.
  bool throttled(const http::Request& r, http::ResponseWriter& w, const std::string& clientID, bool json = false);
  // Deleted count and reclaimed bytes; never fails towards its caller.
  // Deletes only what the chain-safe rule allows (storage/chains.h).
  // Nothing when the client's lock did not come free in time (an upload of
  // the client is being stored; its own rotation follows it).
  std::optional<std::pair<int, int64_t>> rotateSnapshots(const std::string& clientID);

  // Start-up: removes what a crash or a store that went away left behind,
  // stored data no record names and unfinished multipart uploads; each
  // removal is logged.
  void SweepLeftovers();

 private:
  // Held from the base check of an upload to the end of its rotation, so a
  // rotation can never delete the base an upload of the same client is
  // being stored on. Nothing when it did not come free within the wait.
  std::optional<ClientLocks::Held> clientLock(const std::string& clientID) {
    return locks_.lock(clientID, settings_.clientLockWait);
  }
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
  ClientLocks locks_;
};

}  // namespace floe
