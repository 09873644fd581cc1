// Administrator endpoints over the registered backup clients.
#include <algorithm>
#include <map>

#include "common/log.h"
#include "common/timefmt.h"
#include "server/admin/common.h"
#include "server/core/deletion.h"
#include "server/api/records.h"
#include "common/crypto.h"

namespace floe {

namespace {

// The create/update body. A "rotation_policy" object sets `policy`; a missing
// or null one leaves it absent.
struct ClientRequest {
  std::string clientID, apiKey, dataset, storageType;
  int64_t maxSizeBytes = 0;
  bool enabled = false;
  std::optional<RotationPolicy> policy;
  std::optional<int64_t> minRetentionSeconds;  // null or absent: unchanged on update, none on create
};

bool readClientRequest(http::Request& r, http::ResponseWriter& w, ClientRequest& req) {
  json::Nested policy = [&req](const nlohmann::json& v) -> Status {
    RotationPolicy p;
    FLOE_TRY(json::decodeObject(v, {{"keep_hourly", &p.KeepHourly},
                                    {"keep_daily", &p.KeepDaily},
                                    {"keep_weekly", &p.KeepWeekly},
                                    {"keep_monthly", &p.KeepMonthly},
                                    {"keep_last", &p.KeepLast}}));
    req.policy = p;
    return okStatus();
  };
  json::Nested floor = [&req](const nlohmann::json& v) -> Status {
    if (v.is_null()) return okStatus();
    if (!v.is_number_integer() || v.get<int64_t>() < 0) return Error("min_retention_seconds must be a whole number of seconds");
    req.minRetentionSeconds = v.get<int64_t>();
    return okStatus();
  };
  return admin::readBody(r, w,
                         {{"client_id", &req.clientID},
                          {"api_key", &req.apiKey},
                          {"max_size_bytes", &req.maxSizeBytes},
                          {"dataset", &req.dataset},
                          {"storage_type", &req.storageType},
                          {"enabled", &req.enabled},
                          {"rotation_policy", policy},
                          {"min_retention_seconds", floor}});
}

// The figures of a client as the administrator's lists give them, from one
// aggregate query (never by loading its records): usage, count and last
// backup, then the oldest verification (RFC 3339, null when none of its
// snapshots was verified) and the counts of damaged and never verified
// snapshots. Without figures (a failing read) they count as 0 and null.
void addFigures(json::Value::Object& o, const ClientFigures* f) {
  auto time = [](const std::optional<ZonedTime>& t) { return t ? json::Value(formatRFC3339(*t)) : json::Value(); };
  o.emplace_back("current_usage", f ? f->UsedBytes : 0);
  o.emplace_back("snapshot_count", f ? f->SnapshotCount : 0);
  o.emplace_back("last_backup", f ? time(f->LastBackup) : json::Value());
  o.emplace_back("oldest_verification", f ? time(f->OldestVerification) : json::Value());
  o.emplace_back("damaged_snapshots", f ? f->DamagedCount : 0);
  o.emplace_back("unverified_snapshots", f ? f->UnverifiedCount : 0);
}

}  // namespace

void AdminAPI::handleAdminGetClients(http::Request& r, http::ResponseWriter& w) {
  if (!admin::requireAdmin(db(), r, w)) return;
  auto clients = db().GetAllClients();
  if (!clients.ok()) return http::error(w, "Database error", 500);
  auto figures = db().GetClientFigures();
  if (!figures.ok()) log::line("Error reading the clients' figures: " + figures.error().message());
  std::map<std::string, const ClientFigures*> byClient;
  if (figures.ok()) {
    for (const auto& f : *figures) byClient.emplace(f.ClientID, &f);
  }
  json::Value::Array rows;
  for (const auto& c : *clients) {
    json::Value::Object o = toJSONFields(c);
    auto it = byClient.find(c.ClientID);
    addFigures(o, it == byClient.end() ? nullptr : it->second);
    rows.push_back(json::Value::record(std::move(o)));
  }
  http::respondJSON(w, 200, json::Value::list(std::move(rows)));
}

void AdminAPI::handleAdminGetClient(http::Request& r, http::ResponseWriter& w) {
  if (!admin::requireAdmin(db(), r, w)) return;
  std::string clientID = r.query("client_id");
  if (clientID.empty()) return http::error(w, "client_id required", 400);
  auto client = db().GetClient(clientID);
  if (!client.ok()) return http::error(w, "Database error", 500);
  if (!*client) return http::error(w, "Client not found", 404);
  auto figures = db().GetClientFiguresOf(clientID);
  if (!figures.ok()) log::line("Error reading the figures of client " + clientID + ": " + figures.error().message());
  json::Value::Object o{{"client", toJSON(**client)}};
  addFigures(o, figures.ok() && figures->has_value() ? &**figures : nullptr);
  // The datasets its records are of, for the console's filter.
  auto datasets = db().GetClientDatasets(clientID);
  json::Value::Array names;
  if (datasets.ok()) {
    for (const auto& d : *datasets) {
      names.push_back(json::Value::record(
          {{"dataset", d.Dataset}, {"snapshot_count", d.SnapshotCount}, {"used_bytes", d.UsedBytes}}));
    }
  }
  o.emplace_back("datasets", json::Value(std::move(names)));
  // Keys in name order, as this reply has always had them.
  std::sort(o.begin(), o.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  http::respondJSON(w, 200, json::Value::record(std::move(o)));
}

std::string AdminAPI::storableProblem(const ClientConfig& c) const {
  const StorageKind* kind = storage().kind(c.StorageType);
  if (!kind || !kind->nameProblem) return "";
  return kind->nameProblem(c.ClientID, c.Dataset);
}

void AdminAPI::handleAdminCreateClient(http::Request& r, http::ResponseWriter& w) {
  if (!admin::requireAdmin(db(), r, w)) return;
  if (r.method() != "POST") return http::error(w, "Method not allowed", 405);
  ClientRequest req;
  if (!readClientRequest(r, w, req)) return;
  if (req.clientID.empty() || req.apiKey.empty()) return http::error(w, "client_id and api_key required", 400);

  ClientConfig c;
  c.ClientID = req.clientID;
  c.APIKey = hashAPIKey(req.apiKey);
  c.MaxSizeBytes = req.maxSizeBytes;
  c.Dataset = req.dataset;
  c.StorageType = req.storageType.empty() ? storage().defaultType() : req.storageType;
  c.Enabled = req.enabled;
  c.RotationPolicy = req.policy;
  c.MinRetentionSeconds = req.minRetentionSeconds;
  if (std::string why = storableProblem(c); !why.empty()) return http::error(w, "Client cannot be stored: " + why, 400);
  if (!db().SaveClient(c).ok()) return http::error(w, "Failed to create client", 500);
  admin::respondSuccess(w, "Client created successfully");
}

void AdminAPI::handleAdminUpdateClient(http::Request& r, http::ResponseWriter& w) {
  if (!admin::requireAdmin(db(), r, w)) return;
  if (r.method() != "PUT" && r.method() != "POST") return http::error(w, "Method not allowed", 405);
  ClientRequest req;
  if (!readClientRequest(r, w, req)) return;
  if (req.clientID.empty()) return http::error(w, "client_id required", 400);

  auto loaded = db().GetClient(req.clientID);
  if (!loaded.ok()) return http::error(w, "Database error", 500);
  if (!*loaded) return http::error(w, "Client not found", 404);
  ClientConfig c = **loaded;
  if (!req.apiKey.empty()) c.APIKey = hashAPIKey(req.apiKey);
  if (req.maxSizeBytes > 0) c.MaxSizeBytes = req.maxSizeBytes;
  if (!req.dataset.empty()) c.Dataset = req.dataset;
  if (!req.storageType.empty()) c.StorageType = req.storageType;
  c.Enabled = req.enabled;
  if (req.policy) c.RotationPolicy = req.policy;
  if (req.minRetentionSeconds) c.MinRetentionSeconds = req.minRetentionSeconds;
  if (std::string why = storableProblem(c); !why.empty()) return http::error(w, "Client cannot be stored: " + why, 400);
  if (!db().SaveClient(c).ok()) return http::error(w, "Failed to update client", 500);
  admin::respondSuccess(w, "Client updated successfully");
}

void AdminAPI::handleAdminDeleteClient(http::Request& r, http::ResponseWriter& w) {
  if (!admin::requireAdmin(db(), r, w)) return;
  if (r.method() != "DELETE" && r.method() != "POST") return http::error(w, "Method not allowed", 405);
  std::string clientID = r.query("client_id");
  if (clientID.empty()) return http::error(w, "client_id required", 400);

  // Stored data goes first, in two phases like any deletion; data of kinds
  // that keep it when records go stays (marked as kept). The client goes only
  // once nothing of its data is left half-deleted: its records are what the
  // sweep would need to finish.
  auto held = server_.clientLocks().lock(clientID);
  auto client = db().GetClient(clientID);
  auto snapshots = db().GetSnapshotsByClient(clientID);
  if (!client.ok() || !snapshots.ok()) return http::error(w, "Database error", 500);
  if (client->has_value()) {
    std::vector<SnapshotMetadata> removable;
    for (const auto& snap : *snapshots) {
      if (storage().choose(snap.StorageType, StorageUse::kAdminRemoval)) {
        removable.push_back(snap);
      } else if (StorageBackend* b = storage().choose(snap.StorageType, StorageUse::kExisting)) {
        (void)b->Release(snap.StorageKey);
      }
    }
    Removal removal = removeStored(server_, **client, removable);
    for (const auto& line : removal.failures) log::line(line);
    auto left = db().GetDeletingSnapshots();
    bool pending = !left.ok();
    if (left.ok()) {
      for (const auto& s : *left) pending = pending || s.ClientID == clientID;
    }
    if (removal.removed < static_cast<int>(removable.size()) || pending) {
      return http::error(w, "Failed to delete client", 500);
    }
  }
  if (!db().DeleteClient(clientID).ok()) return http::error(w, "Failed to delete client", 500);
  admin::respondSuccess(w, "Client deleted successfully");
}

void AdminAPI::handleAdminResetClientPassword(http::Request& r, http::ResponseWriter& w) {
  if (!admin::requireAdmin(db(), r, w)) return;
  if (r.method() != "POST") return http::error(w, "Method not allowed", 405);
  std::string clientID = r.query("client_id");
  if (clientID.empty()) return http::error(w, "client_id required", 400);

  auto loaded = db().GetClient(clientID);
  if (!loaded.ok()) return http::error(w, "Database error", 500);
  if (!*loaded) return http::error(w, "Client not found", 404);
  // Generated only once the client is known to exist, and shown only after the save below
  // succeeds, so the caller is not given a key that was not stored.
  auto key = generateToken();
  if (!key.ok()) return http::error(w, "Failed to generate new API key", 500);
  ClientConfig c = **loaded;
  c.APIKey = hashAPIKey(*key);
  if (!db().SaveClient(c).ok()) return http::error(w, "Failed to update client", 500);
  // The only place the new key exists in clear.
  http::respondJSON(w, 200,
                    json::Value::map({{"api_key", *key},
                                      {"message", "Client password reset successfully"},
                                      {"success", true}}));
}

// An administrator-chosen key for a client (the console's "Set Client API
// Key" dialog); unlike update, it touches nothing but the key.
void AdminAPI::handleAdminSetClientPassword(http::Request& r, http::ResponseWriter& w) {
  if (!admin::requireAdmin(db(), r, w)) return;
  if (r.method() != "POST") return http::error(w, "Method not allowed", 405);
  std::string clientID, newKey;
  if (!admin::readBody(r, w, {{"client_id", &clientID}, {"new_api_key", &newKey}})) return;
  if (clientID.empty() || newKey.empty()) return http::error(w, "client_id and new_api_key required", 400);

  auto loaded = db().GetClient(clientID);
  if (!loaded.ok()) return http::error(w, "Database error", 500);
  if (!*loaded) return http::error(w, "Client not found", 404);
  // Works on a copy of the loaded record, because SaveClient takes a whole client and the other
  // fields have to go back unchanged.
  ClientConfig c = **loaded;
  c.APIKey = hashAPIKey(newKey);
  if (!db().SaveClient(c).ok()) return http::error(w, "Failed to update client", 500);
  admin::respondSuccess(w, "Client API key updated successfully");
}

}  // namespace floe
