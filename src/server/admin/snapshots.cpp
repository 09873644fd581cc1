// Administrator endpoints over stored snapshots, and the dashboard totals.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

#include "common/encoding.h"
#include "common/log.h"
#include "common/strings.h"
#include "server/admin/common.h"
#include "server/core/chain_records.h"
#include "server/core/deletion.h"
#include "server/api/restore_plan.h"
#include "server/api/records.h"

namespace floe {

namespace {

// The largest page a listing answers; a larger limit is answered with this
// many (the next cursor says where to go on).
constexpr int64_t kMaxPage = 1000;

// How many of the snapshots a delete would break the refusal's message names
// (the list in the reply has them all).
constexpr size_t kNamedInMessage = 10;

// Each listed row's chain and whether it restores. Both depend on the whole
// of its client's records (chains are numbered over them), so a page or a
// dataset's rows are placed among all of their client's records (the rows
// the chain rules read), loaded once per client on the page; `wholeClients`
// says the rows already are every record of their clients.
Result<std::vector<ChainPlace>> placesOf(Database& db, const StorageRegistry& registry,
                                         const std::vector<SnapshotMetadata>& rows, bool wholeClients) {
  std::map<std::string, std::vector<size_t>> byClient;
  for (size_t i = 0; i < rows.size(); ++i) byClient[rows[i].ClientID].push_back(i);
  std::vector<ChainPlace> places(rows.size());
  for (const auto& [client, indices] : byClient) {
    std::vector<ChainRow> oldestFirst;
    if (wholeClients) {
      // Rows come newest first.
      oldestFirst.reserve(indices.size());
      for (auto it = indices.rbegin(); it != indices.rend(); ++it) oldestFirst.push_back(chainRowOf(rows[*it]));
    } else {
      FLOE_ASSIGN_OR_RETURN(oldestFirst, db.GetChainRows(client));
    }
    std::vector<ChainPlace> placed = placeInChains(oldestFirst, registry);
    std::unordered_map<int64_t, size_t> at;
    at.reserve(oldestFirst.size());
    for (size_t k = 0; k < oldestFirst.size(); ++k) at.emplace(oldestFirst[k].RowID, k);
    for (size_t i : indices) {
      auto it = at.find(rows[i].RowID);
      // A row recorded between the two reads has no place yet: not restorable.
      if (it != at.end()) places[i] = placed[it->second];
    }
  }
  return places;
}

// The records that restore now and would not once `target` (oldest first
// among `records`) is gone: on a store whose streams need their chain,
// everything later in its chain. The chain rules answer it, with and without
// the record.
std::vector<ChainRow> madeUnrestorable(const std::vector<ChainRow>& oldestFirst, int64_t targetRowID,
                                       const StorageRegistry& registry) {
  std::vector<ChainRow> without;
  without.reserve(oldestFirst.size());
  for (const auto& s : oldestFirst) {
    if (s.RowID != targetRowID) without.push_back(s);
  }
  std::vector<ChainPlace> before = placeInChains(oldestFirst, registry);
  std::vector<ChainPlace> after = placeInChains(without, registry);
  std::vector<ChainRow> broken;
  size_t k = 0;
  for (size_t i = 0; i < oldestFirst.size(); ++i) {
    if (oldestFirst[i].RowID == targetRowID) continue;
    if (before[i].restorable && !after[k].restorable) broken.push_back(oldestFirst[i]);
    ++k;
  }
  return broken;
}

// 409 with what the delete would make unrestorable, newest first.
void refuseUnconfirmed(http::ResponseWriter& w, const std::string& snapshotID,
                       const std::vector<ChainRow>& broken) {
  std::string names;
  json::Value::Array list;
  for (size_t i = broken.size(); i-- > 0;) {
    const ChainRow& s = broken[i];
    if (broken.size() - 1 - i < kNamedInMessage) names += (names.empty() ? "" : ", ") + s.SnapshotID;
    list.push_back(json::Value::record({{"snapshot_id", s.SnapshotID},
                                        {"dataset_name", s.DatasetName},
                                        {"timestamp", formatRFC3339(s.Timestamp)},
                                        {"size_bytes", s.SizeBytes}}));
  }
  if (broken.size() > kNamedInMessage) names += strf(" and %zu more", broken.size() - kNamedInMessage);
  std::string message = strf(
      "Deleting snapshot %s makes %zu other %s unrestorable (%s); repeat with confirm=true "
      "to delete it anyway",
      snapshotID.c_str(), broken.size(), broken.size() == 1 ? "snapshot" : "snapshots", names.c_str());
  http::respondJSON(w, 409,
                    json::Value::record({{"success", false},
                                         {"message", message},
                                         {"confirm_required", true},
                                         {"unrestorable", json::Value(std::move(list))}}));
}

}  // namespace

// The whole list, as it has always been answered, but written as it is read:
// records a thousand at a time (newest first), each placed in its client's
// chains, which are worked out once per client from the rows the chain
// rules read. Memory holds a batch and the places, never the whole list.
void AdminAPI::streamAllSnapshots(http::ResponseWriter& w, const SnapshotFilter& filter) {
  constexpr int64_t kBatch = 1000;
  auto total = db().CountSnapshots(filter);
  if (!total.ok()) return http::error(w, "Database error", 500);
  // Each client's places by row id, sorted for lookup.
  std::map<std::string, std::vector<std::pair<int64_t, ChainPlace>>> placed;
  auto placeOf = [&](const SnapshotMetadata& s) -> Result<ChainPlace> {
    auto it = placed.find(s.ClientID);
    if (it == placed.end()) {
      FLOE_ASSIGN_OR_RETURN(auto rows, db().GetChainRows(s.ClientID));
      std::vector<ChainPlace> places = placeInChains(rows, storage());
      std::vector<std::pair<int64_t, ChainPlace>> byRow;
      byRow.reserve(rows.size());
      for (size_t k = 0; k < rows.size(); ++k) byRow.emplace_back(rows[k].RowID, places[k]);
      std::sort(byRow.begin(), byRow.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      it = placed.emplace(s.ClientID, std::move(byRow)).first;
    }
    auto at = std::lower_bound(it->second.begin(), it->second.end(), s.RowID,
                               [](const auto& e, int64_t id) { return e.first < id; });
    // Recorded after its client's places were read: not placed yet.
    if (at == it->second.end() || at->first != s.RowID) return ChainPlace{};
    return at->second;
  };
  auto first = db().GetSnapshotsPage(filter, std::nullopt, kBatch);
  if (!first.ok()) return http::error(w, "Database error", 500);
  w.headers().set("Content-Type", "application/json");
  w.headers().set("X-Total-Count", std::to_string(*total));
  w.writeHeader(200);
  std::string out = "[";
  bool any = false;
  std::vector<SnapshotMetadata> batch = std::move(first).value();
  for (;;) {
    for (const auto& s : batch) {
      auto place = placeOf(s);
      if (!place.ok()) return w.abort();  // the reply cannot be completed: it is cut, never mistaken for whole
      if (any) out += ',';
      any = true;
      out += json::encodeCompact(json::Value::record(listedSnapshotFields(s, *place)));
    }
    if (out.size() >= (1u << 16)) {
      if (!w.write(out).ok()) return;
      out.clear();
    }
    if (static_cast<int64_t>(batch.size()) < kBatch) break;
    auto next = db().GetSnapshotsPage(filter, batch.back().RowID, kBatch);
    if (!next.ok()) return w.abort();
    batch = std::move(next).value();
  }
  // No records is "null", as the list has always said it.
  out = any ? out + "]\n" : "null\n";
  (void)w.write(out);
}

// Newest first. Without `limit` every matching record, as the list has always
// been; with it, a page below `cursor` (the X-Next-Cursor of the page before,
// opaque to callers). X-Total-Count is the number of records the filter
// matches; X-Next-Cursor is set only while more records follow.
void AdminAPI::handleAdminGetSnapshots(http::Request& r, http::ResponseWriter& w) {
  if (!admin::requireAdmin(db(), r, w)) return;
  SnapshotFilter filter{r.query("client_id"), r.query("dataset")};
  std::optional<int64_t> limit, cursor;
  if (std::string text = r.query("limit"); !text.empty()) {
    auto n = parseDigits(text);
    if (!n || *n < 1) return http::error(w, "Invalid limit", 400);
    limit = std::min(*n, kMaxPage);
  }
  if (std::string text = r.query("cursor"); !text.empty()) {
    auto n = parseDigits(text);
    if (!n || *n < 1) return http::error(w, "Invalid cursor", 400);
    cursor = *n;
  }
  if (!limit && !cursor) return streamAllSnapshots(w, filter);
  // One more than asked for tells whether another page follows.
  auto rows = db().GetSnapshotsPage(filter, cursor, limit ? std::optional<int64_t>(*limit + 1) : std::nullopt);
  if (!rows.ok()) return http::error(w, "Database error", 500);
  std::string next;
  if (limit && static_cast<int64_t>(rows->size()) > *limit) {
    rows->resize(static_cast<size_t>(*limit));
    next = std::to_string(rows->back().RowID);
  }
  const bool whole = !limit && !cursor && filter.Dataset.empty();
  auto total = whole ? Result<int64_t>(static_cast<int64_t>(rows->size())) : db().CountSnapshots(filter);
  if (!total.ok()) return http::error(w, "Database error", 500);
  auto places = placesOf(db(), storage(), *rows, whole);
  if (!places.ok()) return http::error(w, "Database error", 500);
  json::Value::Array out;
  for (size_t i = 0; i < rows->size(); ++i) {
    out.push_back(json::Value::record(listedSnapshotFields((*rows)[i], (*places)[i])));
  }
  w.headers().set("X-Total-Count", std::to_string(*total));
  if (!next.empty()) w.headers().set("X-Next-Cursor", next);
  http::respondJSON(w, 200, json::Value::list(std::move(out)));
}

void AdminAPI::handleAdminDeleteSnapshot(http::Request& r, http::ResponseWriter& w) {
  auto caller = admin::requireAdmin(db(), r, w);
  if (!caller) return;
  if (r.method() != "DELETE" && r.method() != "POST") return http::error(w, "Method not allowed", 405);
  std::string clientID = r.query("client_id");
  std::string snapshotID = r.query("snapshot_id");
  if (clientID.empty() || snapshotID.empty()) return http::error(w, "client_id and snapshot_id required", 400);
  const bool confirmed = r.query("confirm") == "true";

  // Under the client's upload lock: the delete never races a receive or a
  // rotation of the same client.
  auto held = server_.clientLocks().lock(clientID);
  auto snap = db().GetSnapshotByID(clientID, snapshotID);
  if (!snap.ok()) return http::error(w, "Database error", 500);
  // None, or one whose deletion began already: the sweep finishes that one.
  if (!*snap) return admin::respondSuccess(w, "Snapshot deleted successfully");
  auto client = db().GetClient(clientID);
  if (!client.ok() || !client->has_value()) return http::error(w, "Database error", 500);

  // A chain member that later members are restored through takes them with
  // it: the administrator must say so. (The retention floor does not bind
  // this delete; the confirmation does.)
  auto records = db().GetChainRows(clientID);
  if (!records.ok()) return http::error(w, "Database error", 500);
  std::vector<ChainRow> broken = madeUnrestorable(*records, (*snap)->RowID, storage());
  if (!broken.empty() && !confirmed) return refuseUnconfirmed(w, snapshotID, broken);
  if (!broken.empty()) {
    std::string names;
    for (const auto& s : broken) names += (names.empty() ? "" : ", ") + s.SnapshotID;
    log::line(
        strf("Administrator %s deletes snapshot %s of client %s, confirming that %zu snapshots become "
             "unrestorable: %s",
             caller->Username.c_str(), snapshotID.c_str(), clientID.c_str(), broken.size(), names.c_str()));
  }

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

// Every figure from an aggregate query: no record is loaded.
void AdminAPI::handleAdminGetStats(http::Request& r, http::ResponseWriter& w) {
  if (!admin::requireAdmin(db(), r, w)) return;
  auto clients = db().GetClientCount();
  auto count = db().GetTotalSnapshotCount();
  auto storage = db().GetTotalStorageUsed();
  int64_t totalStorage = storage.ok() ? *storage : 0;
  http::respondJSON(w, 200,
                    json::Value::record({{"client_count", clients.ok() ? *clients : 0},
                                         {"total_snapshots", count.ok() ? *count : 0},
                                         {"total_storage", totalStorage},
                                         {"total_storage_gb", static_cast<double>(totalStorage) / 1073741824.0}}));
}

}  // namespace floe
