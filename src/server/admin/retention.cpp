// The retention preview of a client: what its policy keeps, what the next
// rotation would delete and why, and what that frees, from the same plan the
// rotation itself carries out (core/retention.h). A proposed policy, floor or
// quota can be previewed before it is saved.
#include "common/log.h"
#include "common/timefmt.h"
#include "server/admin/common.h"
#include "server/core/chain_records.h"
#include "server/core/retention.h"

namespace floe {

namespace {

constexpr std::string_view kClientsPrefix = "/admin/clients/";
constexpr std::string_view kPreviewSuffix = "/retention-preview";

// A proposed change; what is absent (or null) stays as saved.
struct Proposal {
  std::optional<RotationPolicy> policy;
  std::optional<int64_t> minRetentionSeconds;
  int64_t maxSizeBytes = 0;  // > 0 replaces the quota, as an update would
};

bool readProposal(http::Request& r, http::ResponseWriter& w, Proposal& p) {
  json::Nested policy = [&p](const nlohmann::json& v) -> Status {
    RotationPolicy rp;
    FLOE_TRY(json::decodeObject(v, {{"keep_hourly", &rp.KeepHourly},
                                    {"keep_daily", &rp.KeepDaily},
                                    {"keep_weekly", &rp.KeepWeekly},
                                    {"keep_monthly", &rp.KeepMonthly},
                                    {"keep_last", &rp.KeepLast}}));
    p.policy = rp;
    return okStatus();
  };
  json::Nested floor = [&p](const nlohmann::json& v) -> Status {
    if (!v.is_number_integer() || v.get<int64_t>() < 0)
      return Error("min_retention_seconds must be a whole number of seconds");
    p.minRetentionSeconds = v.get<int64_t>();
    return okStatus();
  };
  return admin::readBody(
      r, w, {{"rotation_policy", policy}, {"min_retention_seconds", floor}, {"max_size_bytes", &p.maxSizeBytes}});
}

json::Value rulesOf(const std::vector<std::string>& rules) {
  json::Value::Array out;
  for (const auto& r : rules) out.push_back(r);
  return json::Value(std::move(out));
}

// A record as the preview names it; a plan's id without a record (none is
// expected) keeps its id only.
json::Value::Object recordFields(const SnapshotMetadata* s, int64_t id) {
  if (!s) return {{"snapshot_id", json::Value()}, {"record", id}};
  return {{"snapshot_id", s->SnapshotID},
          {"dataset_name", s->DatasetName},
          {"timestamp", formatRFC3339(s->Timestamp)},
          {"size_bytes", s->SizeBytes}};
}

json::Value previewJSON(const ClientConfig& client, const RetentionView& view, const RetentionSettings& settings) {
  const chains::RotationPlan& plan = view.plan;
  RecordsById byId(view.records);
  json::Value::Array kept, deletions, conflicts;
  for (const auto& k : plan.kept) {
    json::Value::Object o = recordFields(byId(k.id), k.id);
    o.emplace_back("rules", rulesOf(k.rules));
    kept.push_back(json::Value::record(std::move(o)));
  }
  for (const auto& d : plan.deletions) {
    json::Value::Object o = recordFields(byId(d.id), d.id);
    o.emplace_back("bytes", d.bytes);
    o.emplace_back("reason", d.reason);
    deletions.push_back(json::Value::record(std::move(o)));
  }
  for (const auto& c : plan.conflicts) {
    json::Value::Object o = recordFields(byId(c.id), c.id);
    o.emplace_back("rules", rulesOf(c.rules));
    conflicts.push_back(json::Value::record(std::move(o)));
  }
  chains::Policy p = policyOf(client);
  return json::Value::record({
      {"success", true},
      {"client_id", client.ClientID},
      {"rotation_policy", json::Value::record({{"keep_last", static_cast<int64_t>(p.keepLast)},
                                               {"keep_hourly", static_cast<int64_t>(p.keepHourly)},
                                               {"keep_daily", static_cast<int64_t>(p.keepDaily)},
                                               {"keep_weekly", static_cast<int64_t>(p.keepWeekly)},
                                               {"keep_monthly", static_cast<int64_t>(p.keepMonthly)}})},
      // Without a policy retention is the quota alone.
      {"policy_applies", !p.empty()},
      {"min_retention_seconds", client.MinRetentionSeconds ? json::Value(*client.MinRetentionSeconds) : json::Value()},
      {"floor_seconds", floorOf(client, settings)},
      {"quota", client.MaxSizeBytes},
      {"usage", view.usage},
      {"snapshot_count", static_cast<int64_t>(view.records.size())},
      {"kept", json::Value(std::move(kept))},
      {"deletions", json::Value(std::move(deletions))},
      {"freed_bytes", plan.bytes},
      {"usage_after", view.usage - plan.bytes},
      {"conflicts", json::Value(std::move(conflicts))},
      {"later_deletions", plan.laterDeletions},
      {"later_bytes", plan.laterBytes},
      {"over_quota", plan.overQuota},
  });
}

}  // namespace

// /admin/clients/<id>/retention-preview: GET previews the saved settings,
// POST a proposal {"rotation_policy":{…},"min_retention_seconds":…,
// "max_size_bytes":…} in their place (nothing is saved).
void AdminAPI::handleAdminRetentionPreview(http::Request& r, http::ResponseWriter& w) {
  if (!admin::requireAdmin(db(), r, w)) return;
  std::string_view path = r.path();
  // Everything between the prefix and the suffix, so that an id with a "/"
  // is still one id.
  if (path.size() <= kClientsPrefix.size() + kPreviewSuffix.size() || !path.ends_with(kPreviewSuffix)) {
    return http::error(w, "404 page not found", 404);
  }
  std::string clientID(path.substr(kClientsPrefix.size(), path.size() - kClientsPrefix.size() - kPreviewSuffix.size()));
  if (r.method() != "GET" && r.method() != "HEAD" && r.method() != "POST") {
    return http::error(w, "Method not allowed", 405);
  }
  Proposal proposal;
  if (r.method() == "POST" && !readProposal(r, w, proposal)) return;

  auto loaded = db().GetClient(clientID);
  if (!loaded.ok()) return http::error(w, "Database error", 500);
  if (!*loaded) return http::error(w, "Client not found", 404);
  ClientConfig client = **loaded;
  if (proposal.policy) client.RotationPolicy = proposal.policy;
  if (proposal.minRetentionSeconds) client.MinRetentionSeconds = proposal.minRetentionSeconds;
  if (proposal.maxSizeBytes > 0) client.MaxSizeBytes = proposal.maxSizeBytes;

  auto view = viewRetention(server_, client);
  if (!view.ok()) {
    log::line("Error previewing the retention of client " + clientID + ": " + view.error().message());
    return http::error(w, "Database error", 500);
  }
  http::respondJSON(w, 200, previewJSON(client, *view, server_.retention()));
}

}  // namespace floe
