// Upload negotiation: admission against the quota and the storage key.
#include <ctime>

#include "common/strings.h"
#include "server/api/records.h"
#include "server/core/request_body.h"
#include "server/core/server.h"
#include "server/db/database.h"

namespace floe {

namespace {

// The server's local time as 2024-05-01_13:45:09.
std::string keyTime() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H:%M:%S", &tm);
  return buf;
}

void reply(http::ResponseWriter& w, int status, const UploadResponse& res) { http::respondJSON(w, status, toJSON(res)); }

// A refusal carries only "success" and "message".
void refuse(http::ResponseWriter& w, int status, std::string message) {
  UploadResponse res;
  res.Message = std::move(message);
  reply(w, status, res);
}

}  // namespace

void Server::HandleUpload(http::Request& r, http::ResponseWriter& w) {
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
  if (!authenticate(req.ClientID, req.APIKey)) return refuse(w, 401, "Authentication failed");

  int64_t estimate = req.EstimatedSize == 0 ? int64_t{1} << 30 : req.EstimatedSize;
  auto [admitted, reason] = canAcceptSnapshot(req.ClientID, estimate);
  if (!admitted) return refuse(w, 403, reason);

  auto client = db().GetClient(req.ClientID);
  if (!client.ok() || !client->has_value()) return refuse(w, 500, "Failed to get client configuration");

  std::string when = keyTime();
  std::string uploadURL = "/upload-stream/" + req.ClientID;
  if ((*client)->StorageType == "s3") {
    if (!s3Backend()) {
      return refuse(w, 500, "S3 storage requested but S3 backend is not configured on server");
    }
    std::string key = req.ClientID + "/" + req.DatasetName + "_" + when + ".zfs";
    if (req.Compressed) key += ".lz4";
    return reply(w, 200, {true, "Ready to receive snapshot", uploadURL, "s3", key});
  }
  std::string key = (*client)->Dataset + "@" + req.ClientID + "_" + when;
  reply(w, 200, {true, "Ready to receive snapshot", uploadURL, "zfs-receive", key});
}

}  // namespace floe
