// Administrator endpoints over stored snapshots, and the dashboard totals.
#include <map>
#include <vector>

#include "common/log.h"
#include "server/admin/common.h"
#include "server/core/deletion.h"
#include "server/api/restore_plan.h"
#include "server/api/records.h"

namespace floe {

void AdminAPI::handleAdminGetSnapshots(http::Request& r, http::ResponseWriter& w) {
  if (!admin::requireAdmin(db(), r, w)) return;
  std::string clientID = r.query("client_id");
  auto snapshots = clientID.empty() ? db().GetAllSnapshots() : db().GetSnapshotsByClient(clientID);
  if (!snapshots.ok()) return http::error(w, "Database error", 500);
  // Each record with its chain and whether it restores, worked out per
  // client over its records oldest first.
  std::map<std::string, std::vector<size_t>> byClient;
  for (size_t i = snapshots->size(); i-- > 0;) byClient[(*snapshots)[i].ClientID].push_back(i);
  std::vector<ChainPlace> places(snapshots->size());
  for (const auto& [client, indices] : byClient) {
    std::vector<SnapshotMetadata> oldestFirst;
    for (size_t i : indices) oldestFirst.push_back((*snapshots)[i]);
    auto placed = placeInChains(oldestFirst, storage());
    for (size_t k = 0; k < indices.size(); ++k) places[indices[k]] = placed[k];
  }
  json::Value::Array rows;
  for (size_t i = 0; i < snapshots->size(); ++i) {
    rows.push_back(json::Value::record(listedSnapshotFields((*snapshots)[i], places[i])));
  }
  http::respondJSON(w, 200, json::Value::list(std::move(rows)));
}

void AdminAPI::handleAdminDeleteSnapshot(http::Request& r, http::ResponseWriter& w) {
  if (!admin::requireAdmin(db(), r, w)) return;
  if (r.method() != "DELETE" && r.method() != "POST") return http::error(w, "Method not allowed", 405);
  std::string clientID = r.query("client_id");
  std::string snapshotID = r.query("snapshot_id");
  if (clientID.empty() || snapshotID.empty()) return http::error(w, "client_id and snapshot_id required", 400);

  // Under the client's upload lock: the delete never races a receive or a
  // rotation of the same client.
  auto held = server_.clientLocks().lock(clientID);
  auto snap = db().GetSnapshotByID(clientID, snapshotID);
  if (!snap.ok()) return http::error(w, "Database error", 500);
  // None, or one whose deletion began already: the sweep finishes that one.
  if (!*snap) return admin::respondSuccess(w, "Snapshot deleted successfully");
  auto client = db().GetClient(clientID);
  if (!client.ok() || !client->has_value()) return http::error(w, "Database error", 500);
  if (storage().choose((*snap)->StorageType, StorageUse::kAdminRemoval)) {
    // In two phases: marked, its data deleted, then the record. A lost
    // reply leaves it marked (no longer listed) for the sweep to finish.
    Removal removal = removeStored(server_, **client, {**snap});
    for (const auto& line : removal.failures) log::line(line);
    if (removal.removed == 0) return http::error(w, "Failed to delete snapshot", 500);
    return admin::respondSuccess(w, "Snapshot deleted successfully");
  }
  // A kind whose data stays when its record goes: the data is marked as
  // kept on purpose, so no sweep takes it for a crash's leftover.
  if (StorageBackend* b = storage().choose((*snap)->StorageType, StorageUse::kExisting)) {
    Status released = b->Release((*snap)->StorageKey);
    if (!released.ok()) log::line("Error marking kept snapshot " + (*snap)->StorageKey + ": " + released.error().message());
  }
  if (!db().DeleteSnapshot(clientID, snapshotID).ok()) return http::error(w, "Failed to delete snapshot", 500);
  admin::respondSuccess(w, "Snapshot deleted successfully");
}

void AdminAPI::handleAdminGetStats(http::Request& r, http::ResponseWriter& w) {
  if (!admin::requireAdmin(db(), r, w)) return;
  auto clients = db().GetAllClients();
  auto count = db().GetTotalSnapshotCount();
  auto storage = db().GetTotalStorageUsed();
  int64_t totalStorage = storage.ok() ? *storage : 0;
  http::respondJSON(
      w, 200,
      json::Value::record({{"client_count", static_cast<int64_t>(clients.ok() ? clients->size() : 0)},
                           {"total_snapshots", count.ok() ? *count : 0},
                           {"total_storage", totalStorage},
                           {"total_storage_gb", static_cast<double>(totalStorage) / 1073741824.0}}));
}

}  // namespace floe
