// Size-driven rotation: an over-quota client loses its oldest snapshots.
#include <algorithm>
#include <set>

#include "common/log.h"
#include "common/strings.h"
#include "metrics/server_metrics.h"
#include "server/api/chain_records.h"
#include "server/api/client_api.h"
#include "server/api/records.h"
#include "server/core/deletion.h"
#include "server/core/request_body.h"
#include "server/db/database.h"
#include "server/http/respond_json.h"

namespace floe {

std::pair<int, int64_t> ClientAPI::rotateSnapshots(const std::string& clientID) {
  // Asked for on its own: the deletion runs to its end before the reply.
  Rotation done;
  {
    auto held = server_.clientLocks().lock(clientID);
    done = rotateLocked(clientID, /*afterReply=*/false);
  }
  return {done.count, done.bytes};
}

Rotation ClientAPI::rotateLocked(const std::string& clientID, bool afterReply) {
  auto client = db().GetClient(clientID);
  if (!client.ok() || !client->has_value()) return {};
  auto usage = db().GetClientUsage(clientID);
  int64_t used = usage.ok() ? *usage : 0;
  int64_t quota = (*client)->MaxSizeBytes;
  if (used <= quota) return {};
  int64_t excess = used - quota;

  auto snapshots = db().GetSnapshotsByClient(clientID);
  if (!snapshots.ok()) {
    log::line("Error getting oldest snapshots: " + snapshots.error().message());
    return {};
  }
  // Only what leaves every remaining snapshot restorable and the base of the
  // next incremental held: whole older chains in the object store, any but
  // the newest snapshot on the local pool. The shortest run of the oldest
  // such units that covers the excess.
  // Marked now, under the client's lock (which the caller holds): from here
  // on they are no longer listed, restorable or a base.
  std::vector<SnapshotMetadata> marked;
  int64_t selectedBytes = 0;
  Removal report;
  for (auto& unit : chains::deletableUnits(chainRecords(*snapshots, storage()))) {
    if (selectedBytes >= excess) break;
    selectedBytes += unit.bytes;
    // Newest member first; a member that cannot be deleted keeps the older
    // ones it depends on, so what stays listed stays restorable.
    std::vector<SnapshotMetadata> members;
    for (int64_t id : unit.ids) {
      if (const SnapshotMetadata* s = recordOf(*snapshots, id)) members.push_back(*s);
    }
    for (auto& m : markForDeletion(server_, **client, members, report)) marked.push_back(std::move(m));
  }
  for (const auto& line : report.failures) log::line(line);
  if (selectedBytes == 0 && marked.empty()) return {};
  // What the rotation set out to free, whether or not every deletion succeeds.
  Rotation scheduled{static_cast<int>(marked.size()), selectedBytes};
  ClientConfig cfg = **client;
  auto finish = [this, cfg, marked](bool takeLock) {
    std::optional<ClientLocks::Held> held;
    if (takeLock) held.emplace(server_.clientLocks().lock(cfg.ClientID));
    Removal r;
    deleteMarked(server_, cfg, marked, r);
    for (const auto& line : r.failures) log::line(line);
    std::set<std::string> rotatedTypes;
    for (const auto& s : r.done) {
      log::line(strf("Rotated out snapshot: %s (freed %lld bytes)", s.StorageKey.c_str(),
                     static_cast<long long>(s.SizeBytes)));
      metrics::ServerMetrics& m = metrics::server();
      m.rotatedSnapshots.with({s.StorageType}).inc();
      m.reclaimedBytes.with({s.StorageType}).inc(static_cast<double>(std::max<int64_t>(s.SizeBytes, 0)));
      rotatedTypes.insert(s.StorageType);
    }
    for (const auto& type : rotatedTypes) metrics::server().rotations.with({type}).inc();
    if (r.removed > 0) {
      log::line(strf("Rotation: deleted %d snapshots, reclaimed %.2f MB for client %s", r.removed,
                     static_cast<double>(r.bytes) / 1048576.0, cfg.ClientID.c_str()));
    }
    return r;
  };
  if (!afterReply) return Rotation{finish(/*takeLock=*/false).removed, selectedBytes};
  server_.jobs().post([finish] { finish(/*takeLock=*/true); });
  return scheduled;
}

void ClientAPI::HandleRotate(http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "POST") return http::error(w, "Method not allowed", 405);
  std::string clientID, apiKey;
  if (!decodeJSONBody(r, {{"client_id", &clientID}, {"api_key", &apiKey}}).ok()) {
    return http::error(w, "Invalid request", 400);
  }
  if (throttled(r, w, clientID)) return;
  if (!authenticate(r, clientID, apiKey)) return http::error(w, "Unauthorized", 401);
  auto [count, bytes] = rotateSnapshots(clientID);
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
  if (!authenticate(r, clientID, r.query("api_key"))) {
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
