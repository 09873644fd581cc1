// A client's usage and its stored snapshots, and the download of one of them.
#include <vector>

#include "common/log.h"
#include "server/api/client_api.h"
#include "server/api/records.h"
#include "server/db/database.h"
#include "server/http/respond_json.h"

namespace floe {

void ClientAPI::HandleStatus(http::Request& r, http::ResponseWriter& w) {
  std::string clientID = r.query("client_id");
  if (throttled(r, w, clientID, true)) return;
  if (!authenticate(r, clientID, r.query("api_key"))) return http::respondJSON(w, 401, toJSON(StatusResponse{}));
  auto client = db().GetClient(clientID);
  if (!client.ok() || !client->has_value()) return http::respondJSON(w, 500, toJSON(StatusResponse{}));

  StatusResponse res;
  auto snapshots = db().GetSnapshotsByClient(clientID);
  if (!snapshots.ok()) {
    log::line("Error getting snapshots: " + snapshots.error().message());
    res.Snapshots.emplace();  // the listing failed: [] rather than null
  } else if (!snapshots->empty()) {
    res.Snapshots = std::move(snapshots).value();
  }
  auto usage = db().GetClientUsage(clientID);
  res.Success = true;
  res.TotalSnapshots = res.Snapshots ? static_cast<int64_t>(res.Snapshots->size()) : 0;
  res.UsedBytes = usage.ok() ? *usage : 0;
  res.MaxBytes = (*client)->MaxSizeBytes;
  // A zero quota has no meaningful share; 0 keeps the reply valid JSON.
  res.PercentUsed = res.MaxBytes == 0 ? 0.0
                                      : static_cast<double>(res.UsedBytes) / static_cast<double>(res.MaxBytes) * 100;
  res.StorageType = (*client)->StorageType;
  http::respondJSON(w, 200, toJSON(res));
}

void ClientAPI::HandleDownload(http::Request& r, http::ResponseWriter& w) {
  std::string clientID = r.query("client_id");
  if (throttled(r, w, clientID)) return;
  if (!authenticate(r, clientID, r.query("api_key"))) return http::error(w, "Unauthorized", 401);
  auto client = db().GetClient(clientID);
  if (!client.ok() || !client->has_value()) return http::error(w, "Client not found", 404);
  auto snapshot = db().GetSnapshotByID(clientID, r.query("snapshot_id"));
  if (!snapshot.ok() || !snapshot->has_value()) return http::error(w, "Snapshot not found", 404);

  // Chosen by the client's storage type; the record's own type only takes
  // part in the backend's ownership check.
  StorageBackend* backend = storage().choose((*client)->StorageType, StorageUse::Existing);
  const std::string& key = (*snapshot)->StorageKey;
  if (!backend || !backend->mayTake({clientID, (*client)->Dataset}, (*snapshot)->StorageType, key)) {
    log::line("Error downloading snapshot: storage key " + key + " is outside the client's dataset");
    return http::error(w, "Download failed", 500);
  }
  auto source = backend->Download(key);
  if (!source.ok()) {
    log::line("Error downloading snapshot: " + source.error().message());
    return http::error(w, "Download failed", 500);
  }
  w.headers().set("Content-Type", "application/octet-stream");
  w.headers().set("Content-Disposition", "attachment; filename=" + key);
  // However long the download takes, it fails only when it stops moving.
  r.startLongTransfer();

  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = (*source)->read(buf.data(), buf.size());
    if (!n.ok()) {
      log::line("Error streaming snapshot: " + n.error().message());
      break;
    }
    if (*n == 0) break;
    auto st = w.write(std::string_view(buf.data(), *n));
    if (!st.ok()) {
      log::line("Error streaming snapshot: " + st.error().message());
      break;
    }
  }
  // An empty body still carries the status and the two headers.
  w.writeHeader(200);
  // Ends and reaps a local send process; its result says nothing the client can use now.
  (void)(*source)->close();
}

}  // namespace floe
