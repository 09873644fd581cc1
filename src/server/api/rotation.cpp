// Size-driven rotation: an over-quota client loses its oldest snapshots.
#include <algorithm>
#include <set>

#include "common/log.h"
#include "common/strings.h"
#include "metrics/server_metrics.h"
#include "server/core/chain_records.h"
#include "server/api/client_api.h"
#include "server/api/records.h"
#include "server/core/deletion.h"
#include "server/core/retention.h"
#include "server/core/request_body.h"
#include "server/db/database.h"
#include "server/http/respond_json.h"

namespace floe {

std::optional<std::pair<int, int64_t>> ClientAPI::rotateSnapshots(const std::string& clientID, bool afterReply) {
  // Asked for on its own: the deletion runs to its end before the reply.
  auto held = clientLock(clientID);
  if (!held) return std::nullopt;
  Rotation done = rotateLocked(clientID, afterReply);
  return std::pair<int, int64_t>{done.count, done.bytes};
}

Rotation ClientAPI::rotateLocked(const std::string& clientID, bool afterReply) {
  auto client = db().GetClient(clientID);
  if (!client.ok() || !client->has_value()) return {};
  // What the client's policy and its quota let go, never what is younger
  // than the retention floor, at most a pass's worth (the rest in the passes
  // queued after it); the same plan the preview shows.
  auto view = viewRetention(server_, **client);
  if (!view.ok()) {
    log::line("Error getting oldest snapshots: " + view.error().message());
    return {};
  }
  const chains::RotationPlan& plan = view->plan;
  RowsById byId(view->records);
  for (const auto& c : plan.conflicts) {
    std::string rules;
    for (const auto& r : c.rules) rules += (rules.empty() ? "" : ", ") + r;
    const ChainRow* s = byId(c.id);
    log::line(strf("Retention: the quota of client %s deletes %s, which its policy keeps (%s)", clientID.c_str(),
                   s ? s->SnapshotID.c_str() : "?", rules.c_str()));
    metrics::server().retentionConflicts.with({clientID}).inc();
  }
  if (plan.overQuota > 0) {
    log::line(strf("Retention: client %s stays %lld bytes over its quota (held by the retention floor or its newest "
                   "chain)",
                   clientID.c_str(), static_cast<long long>(plan.overQuota)));
  }
  if (plan.deletions.empty()) return {};

  // Marked now, under the client's lock (which the caller holds): from here
  // on they are no longer listed, restorable or a base. Plan order: each
  // chain newest member first, so a stop part-way keeps what stays whole.
  // Whole records of this pass's deletions only, in the plan's order.
  std::vector<int64_t> ids;
  for (const auto& d : plan.deletions) ids.push_back(d.id);
  auto whole = db().GetSnapshotsByRowIDs(clientID, ids);
  if (!whole.ok()) {
    log::line("Error getting oldest snapshots: " + whole.error().message());
    return {};
  }
  RecordsById wholeById(*whole);
  std::vector<SnapshotMetadata> selected;
  for (int64_t id : ids) {
    const SnapshotMetadata* s = wholeById(id);
    if (!s) break;  // gone since the plan was read: what follows it waits for the next pass
    selected.push_back(*s);
  }
  Removal report;
  std::vector<SnapshotMetadata> marked = markForDeletion(server_, **client, selected, report);
  for (const auto& line : report.failures) log::line(line);
  // What the rotation set out to free, whether or not every deletion succeeds.
  const int64_t selectedBytes = plan.bytes;
  Rotation scheduled{static_cast<int>(marked.size()), selectedBytes};
  const bool more = plan.laterDeletions > 0 && marked.size() == selected.size();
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
  if (!afterReply) {
    Rotation done{finish(/*takeLock=*/false).removed, selectedBytes};
    // A pass is bounded; what is left goes in the passes after it.
    if (more) server_.jobs().post([this, clientID] { (void)rotateSnapshots(clientID, /*afterReply=*/true); });
    return done;
  }
  server_.jobs().post([this, finish, more, clientID] {
    finish(/*takeLock=*/true);
    if (more) (void)rotateSnapshots(clientID, /*afterReply=*/true);
  });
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
