// Size-driven rotation: an over-quota client loses its oldest snapshots.
#include <algorithm>
#include <set>

#include "common/log.h"
#include "common/strings.h"
#include "metrics/server_metrics.h"
#include "server/api/chain_records.h"
#include "server/api/client_api.h"
#include "server/api/records.h"
#include "server/core/request_body.h"
#include "server/db/database.h"
#include "server/http/respond_json.h"

namespace floe {

std::optional<std::pair<int, int64_t>> ClientAPI::rotateSnapshots(const std::string& clientID) {
  auto held = clientLock(clientID);
  if (!held) return std::nullopt;
  return rotateLocked(clientID);
}

std::pair<int, int64_t> ClientAPI::rotateLocked(const std::string& clientID) {
  auto client = db().GetClient(clientID);
  if (!client.ok() || !client->has_value()) return {0, 0};
  auto usage = db().GetClientUsage(clientID);
  int64_t used = usage.ok() ? *usage : 0;
  int64_t quota = (*client)->MaxSizeBytes;
  if (used <= quota) return {0, 0};
  int64_t excess = used - quota;

  auto snapshots = db().GetSnapshotsByClient(clientID);
  if (!snapshots.ok()) {
    log::line("Error getting oldest snapshots: " + snapshots.error().message());
    return {0, 0};
  }
  // Only what leaves every remaining snapshot restorable and the base of the
  // next incremental held: whole older chains in the object store, any but
  // the newest snapshot on the local pool. The shortest run of the oldest
  // such units that covers the excess.
  std::vector<chains::Unit> selected;
  int64_t selectedBytes = 0;
  for (auto& unit : chains::deletableUnits(chainRecords(*snapshots))) {
    if (selectedBytes >= excess) break;
    selectedBytes += unit.bytes;
    selected.push_back(std::move(unit));
  }
  if (selected.empty()) return {0, 0};

  int deleted = 0;
  std::set<std::string> rotatedTypes;
  for (const auto& unit : selected) {
    // Newest member first; a member that cannot be deleted keeps the older
    // ones it depends on, so what stays listed stays restorable.
    for (int64_t id : unit.ids) {
      const SnapshotMetadata* s = recordOf(*snapshots, id);
      if (!s) continue;
      // Each snapshot is deleted where it was stored; a local snapshot deleted
      // through the object store would stay on the pool unrecorded.
      StorageBackend* backend = storage().choose(s->StorageType, StorageUse::kExisting);
      Status st = !backend || !backend->mayTake({clientID, (*client)->Dataset}, s->StorageType, s->StorageKey)
                      ? Status(Error("storage key is outside the client's dataset"))
                      : backend->Delete(s->StorageKey);
      if (!st.ok()) {
        log::line(strf("Error deleting snapshot %s: %s", s->StorageKey.c_str(), st.error().message().c_str()));
        break;
      }
      st = db().DeleteSnapshot(clientID, s->SnapshotID);
      if (!st.ok()) {
        log::line(strf("Error deleting snapshot record %s: %s", s->SnapshotID.c_str(), st.error().message().c_str()));
        continue;
      }
      log::line(strf("Rotated out snapshot: %s (freed %lld bytes)", s->StorageKey.c_str(),
                     static_cast<long long>(s->SizeBytes)));
      ++deleted;
      metrics::ServerMetrics& m = metrics::server();
      m.rotatedSnapshots.with({s->StorageType}).inc();
      m.reclaimedBytes.with({s->StorageType}).inc(static_cast<double>(std::max<int64_t>(s->SizeBytes, 0)));
      rotatedTypes.insert(s->StorageType);
    }
  }
  for (const auto& type : rotatedTypes) metrics::server().rotations.with({type}).inc();
  return {deleted, selectedBytes};
}

void ClientAPI::HandleRotate(http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "POST") return http::error(w, "Method not allowed", 405);
  std::string clientID, apiKey;
  if (!decodeJSONBody(r, {{"client_id", &clientID}, {"api_key", &apiKey}}).ok()) {
    return http::error(w, "Invalid request", 400);
  }
  if (throttled(r, w, clientID)) return;
  if (!authenticate(r, clientID, apiKey)) return http::error(w, "Unauthorized", 401);
  auto rotated = rotateSnapshots(clientID);
  if (!rotated) {
    w.headers().set("Retry-After", std::to_string(kClientBusyRetrySeconds));
    return http::error(w, kClientBusyMessage, 503);
  }
  auto [count, bytes] = *rotated;
  http::respondJSON(w, 200,
                    json::Value::map({{"deleted_count", count}, {"reclaimed_bytes", bytes}, {"success", true}}));
}

namespace {

RotationPolicyResponse policyReply(bool success, std::string message) {
  RotationPolicyResponse r;
  r.Success = success;
  r.Message = std::move(message);
  return r;
}

}  // namespace

void ClientAPI::HandleRotationPolicy(http::Request& r, http::ResponseWriter& w) {
  std::string clientID = r.query("client_id");
  if (throttled(r, w, clientID, true)) return;
  if (!authenticate(r, clientID, presentedKey(r))) {
    return http::respondJSON(w, 401, toJSON(policyReply(false, "Authentication failed")));
  }
  auto client = db().GetClient(clientID);
  if (!client.ok() || !client->has_value()) {
    return http::respondJSON(w, 404, toJSON(policyReply(false, "Client not found")));
  }
  if (!(*client)->RotationPolicy) {
    return http::respondJSON(
        w, 200, toJSON(policyReply(true, "No server-managed policy, client can use defaults")));
  }
  RotationPolicyResponse managed = policyReply(true, "Server-managed rotation policy");
  managed.RotationPolicy = (*client)->RotationPolicy;
  managed.ServerManaged = true;
  http::respondJSON(w, 200, toJSON(managed));
}

}  // namespace floe
