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

#include "server/api/restore_plan.h"
#include "server/core/client_locks.h"
#include "server/core/server.h"
#include "server/storage/chains.h"
#include "server/http/http.h"
#include "server/storage/key_ledger.h"

namespace floe {

// The answer to an upload stream or rotation whose client's lock stays held
// (by another upload of the client) past the wait.
inline constexpr int kClientBusyRetrySeconds = 30;
inline constexpr const char* kClientBusyMessage = "Another upload of this client is in progress, retry later";

struct ClientConfig;
struct ResumableUpload;
struct SnapshotMetadata;
struct UploadRequest;

// What the client API takes from the settings.
struct ClientAPISettings {
  int64_t maxChainLength = 30;  // 0: no limit
  std::chrono::seconds uploadKeyTTL{3600};
  // Stored data no record names is removed only past this age (and only when
  // this catalogue wrote it): far above any upload.
  int64_t leftoverFloorSeconds = 24 * 3600;
  // How long an upload stream or a rotation waits for the client's lock
  // before answering 503 with Retry-After (0: as long as it takes).
  std::chrono::milliseconds clientLockWait = std::chrono::seconds(30);
  // How long an interrupted upload can be continued (RESUME_TTL); after it
  // its partial state is given up.
  std::chrono::seconds resumeTTL{24 * 3600};
};

// A request ended with a refusal: its status, its message, and for a busy
// server the seconds to wait.
struct Refusal {
  int status = 0;
  std::string message;
  int retryAfterSeconds = 0;
  std::string location = {};  // a redirect's target (Location)
};

// What a rotation marked for deletion (its data goes after the reply).
struct Rotation {
  int count = 0;
  int64_t bytes = 0;
};

class ClientAPI {
 public:
  explicit ClientAPI(Server& server, ClientAPISettings settings = {})
      : server_(server), settings_(settings), keys_(server.newKeyLedger(settings.uploadKeyTTL)) {}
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
  // With `afterReply` the data goes on a background worker. Nothing when
  // the client's lock did not come free in time (an upload of the client is
  // being stored; its own rotation follows it).
  std::optional<std::pair<int, int64_t>> rotateSnapshots(const std::string& clientID, bool afterReply = false);

  // What crashes and lost replies left behind, handled by the rule of
  // storage/leftovers.h: half-done deletions are finished; stored data no
  // record names is removed only when this catalogue wrote it and it is past
  // the floor, otherwise reported and kept; multipart uploads left open under
  // this server's clients and past the floor are aborted. Each action is
  // logged.
  // On a shared catalogue the sweep comes in two parts: the shared stores
  // (object stores, half-done deletions, open multipart uploads), run by the
  // one server holding the sweep's lease, and this server's own local pools,
  // run by every server for the clients it holds. Alone, a server runs both.
  enum class SweepScope { kAll, kSharedStores, kOwnPools };
  void SweepLeftovers(SweepScope scope = SweepScope::kAll);

 private:
  struct Upload;
  // The steps of HandleUploadStream, in order (see upload_stream.cpp).
  std::optional<Refusal> readUploadRequest(Upload& up);
  std::optional<Refusal> authenticateUpload(Upload& up);
  std::optional<Refusal> admitKey(Upload& up);
  std::optional<Refusal> peekStream(Upload& up);
  std::optional<Refusal> checkBase(Upload& up);
  std::optional<Refusal> storeWithDigest(Upload& up);
  std::optional<Refusal> recordStream(Upload& up);
  // What stands in the store after a base and blocks a stream on it: an
  // unrecorded stream the leftover rule lets go is removed (none is
  // returned); one it keeps is named, so the client is asked for a full.
  std::optional<std::string> clearAfterBase(const ClientConfig& client, StorageBackend& backend,
                                            const std::string& baseKey);
  void discardUnrecorded(StorageBackend& backend, const std::string& key);
  // After a resumable store failed: its record stays when the store kept
  // something to continue from, otherwise it goes.
  void keepOrForgetResumable(Upload& up);
  // Negotiation: an interrupted upload of the dataset the client can
  // continue is offered (the reply is sent: true); one it cannot continue,
  // or that expired, is given up.
  bool offerResume(const UploadRequest& req, const ClientConfig& client, http::ResponseWriter& w);
  // Gives up an interrupted upload: its partial state in the store and its record.
  void discardResumable(const ResumableUpload& upload, const std::string& why);
  bool resumeExpired(const ResumableUpload& upload) const;
  // Counts a refusal; the client id is a label only when it is registered.
  void countRefusal(const std::string& stage, const std::string& reason, const std::string& clientID);

  // Marks what rotation deletes (under the client's lock, which the caller
  // holds) and queues the deletion of its data.
  // With `afterReply` the data goes on a background worker (the upload's
  // reply does not wait for it); otherwise before returning.
  Rotation rotateLocked(const std::string& clientID, bool afterReply);
  // The client's lock within the wait, or nothing: another upload of the
  // client is being stored.
  std::optional<ClientLocks::Held> clientLock(const std::string& clientID) {
    return server_.clientLocks().tryLockFor(clientID, settings_.clientLockWait);
  }

  // A client on the local backend whose pool another server on the shared
  // catalogue holds: the redirect to that server (307, with `location` set
  // to the same request there) when it gave its INSTANCE_URL, otherwise a
  // refusal naming it (421); none when this server serves the client.
  std::optional<Refusal> heldElsewhere(const ClientConfig& client, std::string* location, const http::Request& r);
  // The same, answered: true when a reply has been sent.
  bool answeredElsewhere(http::Request& r, http::ResponseWriter& w, const ClientConfig& client);

  // The client named by the path after `prefix`, authenticated by the header
  // key, and its records oldest first; false when a reply has been sent.
  void streamSnapshotList(http::ResponseWriter& w, const std::string& clientID, const ClientConfig& client,
                          const std::string& dataset, int64_t cursor, const std::vector<ChainRow>& recs,
                          const std::vector<ChainPlace>& places);
  bool loadRecordsForKeyHolder(http::Request& r, http::ResponseWriter& w, const char* prefix, std::string& clientID,
                               ClientConfig& client, std::vector<ChainRow>& oldestFirst);
  Database& db() { return server_.db(); }
  const StorageRegistry& storage() const { return server_.storage(); }
  Server& server_;
  ClientAPISettings settings_;
  std::unique_ptr<KeyLedger> keys_;
};

}  // namespace floe
