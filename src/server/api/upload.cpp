// Upload negotiation: admission against the quota and the storage key.
#include "common/strings.h"
#include "server/api/client_api.h"
#include "server/api/records.h"
#include "server/core/request_body.h"
#include "server/db/database.h"
#include "server/http/respond_json.h"
#include "server/storage/keys.h"

namespace floe {

namespace {

// What a client is told to wait when every upload slot is taken.
constexpr int kUploadRetrySeconds = 30;

void reply(http::ResponseWriter& w, int status, const UploadResponse& res) { http::respondJSON(w, status, toJSON(res)); }

// A refusal carries only "success" and "message".
void refuse(http::ResponseWriter& w, int status, std::string message) {
  UploadResponse res;
  res.Message = std::move(message);
  reply(w, status, res);
}

}  // namespace

void ClientAPI::HandleUpload(http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "POST") return http::error(w, "Method not allowed", 405);
  UploadRequest req;
  Status decoded = decodeJSONBody(r, {{"client_id", &req.ClientID},
                                      {"api_key", &req.APIKey},
                                      {"dataset_name", &req.DatasetName},
                                      {"timestamp", &req.Timestamp},
                                      {"compressed", &req.Compressed},
                                      {"estimated_size", &req.EstimatedSize},
                                      {"incremental", &req.Incremental},
                                      {"base_snapshot", &req.BaseSnapshot}});
  if (!decoded.ok()) return refuse(w, 400, "Invalid request");
  if (throttled(r, w, req.ClientID, true)) return;
  if (!authenticate(r, req.ClientID, req.APIKey)) return refuse(w, 401, "Authentication failed");
  // A negative estimate would lower the sum the quota is checked against.
  if (req.EstimatedSize < 0) return refuse(w, 400, "estimated_size must not be negative");

  int64_t estimate = req.EstimatedSize == 0 ? int64_t{1} << 30 : req.EstimatedSize;
  auto [admitted, reason] = canAcceptSnapshot(req.ClientID, estimate);
  if (!admitted) return refuse(w, 403, reason);

  auto client = db().GetClient(req.ClientID);
  if (!client.ok() || !client->has_value()) return refuse(w, 500, "Failed to get client configuration");

  const std::string& type = (*client)->StorageType;
  StorageBackend* backend = storage().choose(type, StorageUse::Negotiate);
  if (!backend) {
    // Only a kind this server knows but does not run is refused here.
    const StorageKind* kind = storage().kind(type);
    std::string label = kind ? kind->label : type;
    return refuse(w, 500, label + " storage requested but " + label + " backend is not configured on server");
  }
  // The slot is handed out here and taken by the stream (see UploadSlots).
  switch (server_.uploadSlots().reserve(req.ClientID, req.DatasetName)) {
    case UploadSlots::Outcome::kGranted:
      break;
    case UploadSlots::Outcome::kBusy:
      w.headers().set("Retry-After", std::to_string(kUploadRetrySeconds));
      return refuse(w, 503, "Too many uploads in progress, retry later");
    case UploadSlots::Outcome::kSameDataset:
      return refuse(w, 409, "An upload of this dataset is already in progress");
  }
  storage::Area area{req.ClientID, (*client)->Dataset};
  std::string key = backend->newKey(area, req.DatasetName, storage::keyTime(), req.Compressed);
  reply(w, 200, {true, "Ready to receive snapshot", "/upload-stream/" + req.ClientID,
                 backend->kind().uploadMethod, key});
}

}  // namespace floe
