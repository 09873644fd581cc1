// The streaming upload: the body goes straight into the client's backend, is
// recorded only once stored whole, and is followed by rotation.
#include <vector>

#include "common/log.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "server/api/client_api.h"
#include "server/api/quota.h"
#include "server/db/database.h"
#include "server/http/respond_json.h"

namespace floe {

namespace {

// The request body as a stream.
class Body : public Reader {
 public:
  explicit Body(http::Request& r) : r_(r) {}
  Result<size_t> read(char* buf, size_t n) override { return r_.readBody(buf, n); }

 private:
  http::Request& r_;
};

std::vector<std::string> splitAll(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

void ClientAPI::HandleUploadStream(http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "POST") return http::error(w, "Method not allowed", 405);
  auto segments = splitAll(r.path(), '/');
  if (segments.size() < 3) return http::error(w, "Invalid URL", 400);
  const std::string clientID = segments[2];

  const std::string apiKey = r.header("X-API-Key");
  const std::string storageKey = r.header("X-Storage-Key");
  const std::string datasetName = r.header("X-Dataset-Name");
  const bool compressed = r.header("X-Compressed") == "true";
  const bool incremental = r.header("X-Incremental") == "true";
  const std::string baseSnapshot = r.header("X-Base-Snapshot");

  if (throttled(r, w, clientID)) return;
  if (!authenticate(r, clientID, apiKey)) return http::error(w, "Unauthorized", 401);
  auto client = db().GetClient(clientID);
  if (!client.ok() || !client->has_value()) return http::error(w, "Client not found", 404);
  const ClientConfig& cfg = **client;

  StorageBackend* backend = storage().choose(cfg.StorageType, StorageUse::Receive);
  if (!backend) {
    log::line("Error: Storage type " + cfg.StorageType + " not configured");
    return http::error(w, "Storage type not configured", 500);
  }
  // Nothing is stored outside the client's own area, whatever key it sends.
  if (!backend->inArea({clientID, cfg.Dataset}, storageKey)) {
    return http::error(w, "Storage key outside the client's storage area", 403);
  }

  // The stream holds its slot (the negotiation's reservation, or a free one)
  // until it has been stored and recorded or has failed.
  UploadSlots::Lease slot;
  switch (server_.uploadSlots().claim(clientID, datasetName)) {
    case UploadSlots::Outcome::kGranted:
      slot = UploadSlots::Lease(&server_.uploadSlots(), clientID, datasetName);
      break;
    case UploadSlots::Outcome::kBusy:
      w.headers().set("Retry-After", "30");
      return http::error(w, "Too many uploads in progress, retry later", 503);
    case UploadSlots::Outcome::kSameDataset:
      return http::error(w, "An upload of this dataset is already in progress", 409);
  }

  // The stream may bring the room left in the quota, and a margin for
  // estimates that fell short; past that it fails and nothing is recorded.
  auto usage = db().GetClientUsage(clientID);
  const int64_t allowance = streamAllowance(quotaRoom(cfg.MaxSizeBytes, usage.ok() ? *usage : 0), cfg.MaxSizeBytes,
                                            server_.quotaMarginPercent());
  if (r.contentLength() > allowance) {
    log::line("Error uploading to " + backend->kind().storeName + ": " + kStreamOverQuota);
    return http::error(w, "Stream exceeds the client's quota", 413);
  }

  // However long the stream takes, it fails only when it stops moving.
  r.startLongTransfer();
  Body raw(r);
  ByteBudgetReader body(raw, allowance);
  auto stored = backend->Store(storageKey, body, r.contentLength(), compressed);
  if (!stored.ok() && body.exceeded()) {
    log::line("Error uploading to " + backend->kind().storeName + ": " + stored.error().message());
    return http::error(w, "Stream exceeds the client's quota", 413);
  }
  if (!stored.ok()) {
    log::line("Error uploading to " + backend->kind().storeName + ": " + stored.error().message());
    return http::error(w, "Upload failed", 500);
  }
  if (!stored->queryError.empty()) log::line("Error getting object size: " + stored->queryError);
  int64_t size = stored->size;

  SnapshotMetadata meta;
  meta.ClientID = clientID;
  meta.SnapshotID = storageKey;
  meta.Timestamp = toLocal(now());
  meta.SizeBytes = size;
  meta.DatasetName = datasetName;
  meta.StorageKey = storageKey;
  meta.StorageType = backend->kind().type;
  meta.Compressed = compressed;
  meta.Incremental = incremental;
  meta.BaseSnapshot = baseSnapshot;
  auto saved = db().SaveSnapshot(meta);
  if (!saved.ok()) log::line("Error saving snapshot metadata: " + saved.error().message());

  auto [count, bytes] = rotateSnapshots(clientID);
  if (count > 0) {
    log::line(strf("Rotation: deleted %d snapshots, reclaimed %.2f MB for client %s", count,
                   static_cast<double>(bytes) / 1048576.0, clientID.c_str()));
  }
  http::respondJSON(w, 200, json::Value::map({{"deleted_count", count},
                                              {"message", "Snapshot uploaded successfully"},
                                              {"reclaimed_bytes", bytes},
                                              {"size", size},
                                              {"success", true}}));
}

}  // namespace floe
