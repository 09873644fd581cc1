#include "server/api/restore_plan.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "common/codec.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/timefmt.h"
#include "server/core/chain_records.h"
#include "server/api/client_api.h"
#include "server/api/records.h"
#include "server/db/database.h"
#include "server/http/respond_json.h"


namespace floe {

RecordGuids recordGuids(const SnapshotMetadata& s) { return {s.ToGuid, s.FromGuid}; }

namespace {

// application/x-www-form-urlencoded: letters, digits and "-_.~" stay.
std::string queryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned, so a byte above 127 cannot give a negative index into the hex digits; a
  // slash, byte 0x2F, becomes %2F.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Guids as decimal strings: 64-bit values do not survive every JSON reader
// (a browser's numbers keep 53 bits).
json::Value guidValue(const std::optional<uint64_t>& g) {
  // An unrecorded guid becomes null, which keeps it distinct from "0", the mark of a full stream.
  if (!g) return json::Value();
  return json::Value(std::to_string(*g));
}

}  // namespace

bool standsAlone(const SnapshotMetadata& s, const StorageRegistry& registry) {
  return registry.chainModel(s.StorageType) == chains::ChainModel::kStandAlone;
}

namespace {

template <typename Row>
std::vector<ChainPlace> placesOf(const std::vector<Row>& recs, const StorageRegistry& registry) {
  std::vector<ChainPlace> places(recs.size());
  std::unordered_map<int64_t, size_t> indexOf;
  indexOf.reserve(recs.size());
  for (size_t i = 0; i < recs.size(); ++i) indexOf.emplace(recs[i].RowID, i);
  // The chain rule itself is the retention rule's: storage/chains.h.
  chains::Index index(chainRecords(recs, registry));
  const auto& records = index.records();
  for (size_t pos = 0; pos < records.size(); ++pos) {
    chains::Place p = index.place(pos);
    if (!p.restorable) continue;  // the stream it builds on is gone or damaged
    ChainPlace& out = places[indexOf.at(records[pos].id)];
    out.restorable = true;
    out.chain = p.chain;
  }
  return places;
}

template <typename Row>
Result<std::vector<size_t>> pathOf(const std::vector<Row>& recs, size_t index, const StorageRegistry& registry) {
  std::unordered_map<int64_t, size_t> indexOf;
  for (size_t i = 0; i < recs.size(); ++i) indexOf.emplace(recs[i].RowID, i);
  chains::Index chained(chainRecords(recs, registry));
  auto plan = chained.restorePlan(recs[index].RowID);
  if (!plan.ok()) return plan.error();
  std::vector<size_t> path;
  for (const chains::Record& m : *plan) path.push_back(indexOf.at(m.id));
  return path;
}

}  // namespace

std::vector<ChainPlace> placeInChains(const std::vector<SnapshotMetadata>& recs, const StorageRegistry& registry) {
  return placesOf(recs, registry);
}
std::vector<ChainPlace> placeInChains(const std::vector<ChainRow>& recs, const StorageRegistry& registry) {
  return placesOf(recs, registry);
}

Result<std::vector<size_t>> restorePath(const std::vector<SnapshotMetadata>& recs, size_t index,
                                        const StorageRegistry& registry) {
  return pathOf(recs, index, registry);
}
Result<std::vector<size_t>> restorePath(const std::vector<ChainRow>& recs, size_t index,
                                        const StorageRegistry& registry) {
  return pathOf(recs, index, registry);
}

std::string downloadPath(const std::string& clientID, const std::string& snapshotID) {
  return "/download?client_id=" + queryEscape(clientID) + "&snapshot_id=" + queryEscape(snapshotID);
}

json::Value restorePlanJSON(const std::string& clientID, const std::vector<SnapshotMetadata>& recs, size_t index,
                            const std::vector<size_t>& path, const StorageRegistry& registry) {
  const SnapshotMetadata& target = recs[index];
  json::Value::Array streams;
  for (size_t i : path) {
    const SnapshotMetadata& s = recs[i];
    RecordGuids g = recordGuids(s);
    // A local snapshot is sent whole by the server's own zfs send: a plain
    // full stream, whatever the upload's compression was.
    const bool local = standsAlone(s, registry);
    std::optional<uint64_t> from = local ? std::optional<uint64_t>(0) : g.from;
    if (!local && !from && !s.Incremental) from = 0;
    // An object is downloaded as it was stored, in the codec it was sent in.
    std::optional<StreamCodec> codec = local ? StreamCodec::kNone : recordedCodec(s.Compressed, s.Codec);
    streams.push_back(json::Value::record({
        {"snapshot_id", s.SnapshotID},
        {"storage_key", s.StorageKey},
        {"storage_type", s.StorageType},
        // "lz4" for readers from before "codec"; a codec this build does not
        // know is named as recorded, for the client to refuse.
        {"codec", codec ? std::string(codecWireName(*codec)) : s.Codec},
        {"lz4", codec == StreamCodec::kLz4},
        {"incremental", !local && s.Incremental},
        {"size", s.SizeBytes},
        // What the download delivers when that is known exactly: a stored
        // object's own length. A local snapshot is sent afresh by zfs send.
        {"download_size", local ? json::Value() : json::Value(s.SizeBytes)},
        {"toguid", guidValue(g.to)},
        {"fromguid", guidValue(from)},
        {"raw", s.Raw},
        {"download_url", downloadPath(clientID, s.SnapshotID)},
    }));
  }
  return json::Value::record({
      {"success", true},
      {"snapshot_id", target.SnapshotID},
      {"dataset", target.DatasetName},
      {"target_guid", guidValue(recordGuids(target).to)},
      {"storage_type", standsAlone(target, registry) ? "local" : "s3"},
      {"streams", json::Value(std::move(streams))},
  });
}

json::Value::Object listedSnapshotFields(const SnapshotMetadata& s, const ChainPlace& place) {
  json::Value::Object o = toJSONFields(s);
  RecordGuids g = recordGuids(s);
  o.emplace_back("chain", place.chain > 0 ? json::Value(place.chain) : json::Value());
  o.emplace_back("restorable", place.restorable);
  o.emplace_back("toguid", guidValue(g.to));
  o.emplace_back("fromguid", guidValue(g.from));
  // Integrity: the digest taken at upload and the last verification ("ok",
  // "damaged: …", "missing: …"; null when never verified).
  o.emplace_back("sha256", s.Sha256.empty() ? json::Value() : json::Value(s.Sha256));
  o.emplace_back("verified_at", s.VerifiedAt ? json::Value(formatRFC3339(*s.VerifiedAt)) : json::Value());
  o.emplace_back("verify_result", s.VerifyResult.empty() ? json::Value() : json::Value(s.VerifyResult));
  o.emplace_back("raw", s.Raw);
  return o;
}

}  // namespace floe

// ---- handlers ----

namespace floe {

namespace {

// The failure shape for both endpoints, so clients can read success and message whatever the
// status.
void reply(http::ResponseWriter& w, int status, const std::string& message) {
  http::respondJSON(w, status, json::Value::record({{"success", false}, {"message", message}}));
}

}  // namespace

bool ClientAPI::loadRecordsForKeyHolder(http::Request& r, http::ResponseWriter& w, const char* prefix,
                                         std::string& clientID, ClientConfig& client,
                                         std::vector<ChainRow>& oldestFirst) {
  if (r.method() != "GET" && r.method() != "HEAD") {
    reply(w, 405, "Method not allowed");
    return false;
  }
  // Everything after the prefix, so that an id with a "/" is still one id.
  clientID = r.path().substr(std::string(prefix).size());
  if (throttled(r, w, clientID, /*json=*/true)) return false;
  if (clientID.empty() || !authenticate(r, clientID, r.header("X-API-Key"))) {
    reply(w, 401, "Unauthorized");
    return false;
  }
  auto c = db().GetClient(clientID);
  if (!c.ok() || !c->has_value()) {
    reply(w, 404, "Client not found");
    return false;
  }
  client = **c;
  // Record order, never the clock: a clock stepped back or the repeated
  // hour of a time change must not make an older record "the newest". Only
  // what the chain rules read: whole records are read for what a reply holds.
  auto rows = db().GetChainRows(clientID);
  if (!rows.ok()) {
    log::line("Error getting snapshots: " + rows.error().message());
    reply(w, 500, "Failed to read the snapshot records");
    return false;
  }
  oldestFirst = std::move(rows).value();
  return true;
}

namespace {

// The records of one dataset, in the order given. Chains never span
// datasets, so a dataset's chains and places are its own records' alone.
std::vector<ChainRow> ofDataset(const std::vector<ChainRow>& recs, const std::string& dataset) {
  std::vector<ChainRow> out;
  for (const auto& m : recs) {
    if (m.DatasetName == dataset) out.push_back(m);
  }
  return out;
}

// The datasets the records are of, in the order first recorded.
std::vector<std::string> datasetsOf(const std::vector<ChainRow>& recs) {
  std::vector<std::string> names;
  for (const auto& m : recs) {
    if (std::find(names.begin(), names.end(), m.DatasetName) == names.end()) names.push_back(m.DatasetName);
  }
  return names;
}

}  // namespace

void ClientAPI::HandleRestorePlan(http::Request& r, http::ResponseWriter& w) {
  std::string clientID;
  ClientConfig client;
  std::vector<ChainRow> recs;
  if (!loadRecordsForKeyHolder(r, w, "/restore-plan/", clientID, client, recs)) return;
  std::string wanted = r.query("snapshot");
  if (wanted.empty()) wanted = "latest";
  if (recs.empty()) return reply(w, 404, "No snapshots yet");
  // "latest" is the newest record of one dataset: of the one named, or of
  // the only one the client has. A snapshot id is unique on its own and
  // names its dataset.
  std::string dataset = r.query("dataset");
  if (wanted != "latest") {
    auto it = std::find_if(recs.begin(), recs.end(), [&](const ChainRow& m) { return m.SnapshotID == wanted; });
    if (it == recs.end()) return reply(w, 404, "Snapshot not found");
    dataset = it->DatasetName;
  } else if (dataset.empty()) {
    std::vector<std::string> names = datasetsOf(recs);
    if (names.size() > 1) {
      std::string list;
      for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
      return reply(w, 400, "the client has snapshots of several datasets (" + list + "): name one with dataset=");
    }
    dataset = names.front();
  }
  recs = ofDataset(recs, dataset);
  if (recs.empty()) return reply(w, 404, "No snapshots of dataset " + dataset + " yet");
  size_t index = recs.size() - 1;
  if (wanted != "latest") {
    auto it = std::find_if(recs.begin(), recs.end(), [&](const ChainRow& m) { return m.SnapshotID == wanted; });
    index = static_cast<size_t>(it - recs.begin());
  }
  auto path = restorePath(recs, index, storage());
  if (!path.ok()) {
    // A member that failed verification is named; otherwise the chain lost a stream.
    bool damaged = path.error().message().find("verification") != std::string::npos;
    return reply(w, 409, "Snapshot " + recs[index].SnapshotID + " cannot be restored: " +
                             (damaged ? path.error().message() : "a stream it builds on is no longer stored"));
  }
  // Every stream must be one the download will hand out for this client.
  StorageBackend* backend = storage().choose(client.StorageType, StorageUse::kExisting);
  for (size_t i : *path) {
    if (!backend || !backend->mayTake({clientID, client.Dataset}, recs[i].StorageType, recs[i].StorageKey)) {
      log::line("Error planning restore: storage key " + recs[i].StorageKey + " is outside the client's dataset");
      return reply(w, 500, "Snapshot cannot be restored");
    }
  }
  // The whole records of the streams to download, in the path's order.
  std::vector<int64_t> ids;
  for (size_t i : *path) ids.push_back(recs[i].RowID);
  auto whole = db().GetSnapshotsByRowIDs(clientID, ids);
  if (!whole.ok() || whole->size() != ids.size()) {
    if (!whole.ok()) log::line("Error getting snapshots: " + whole.error().message());
    return reply(w, 500, "Failed to read the snapshot records");
  }
  RecordsById byId(*whole);
  std::vector<SnapshotMetadata> streams;
  std::vector<size_t> order;
  for (int64_t id : ids) {
    order.push_back(streams.size());
    streams.push_back(*byId(id));
  }
  http::respondJSON(w, 200, restorePlanJSON(clientID, streams, streams.size() - 1, order, storage()));
}

void ClientAPI::HandleSnapshotList(http::Request& r, http::ResponseWriter& w) {
  std::string clientID;
  ClientConfig client;
  std::vector<ChainRow> recs;
  if (!loadRecordsForKeyHolder(r, w, "/snapshots/", clientID, client, recs)) return;
  if (!r.query("dataset").empty()) recs = ofDataset(recs, r.query("dataset"));
  // Where each record stands needs the whole history; the reply holds a page
  // of it when `limit` is given (newest first, below the row id `cursor`),
  // with the total and the cursor of the next page.
  int64_t limit = 0, cursor = 0;
  for (auto [name, out] : {std::pair{"limit", &limit}, std::pair{"cursor", &cursor}}) {
    if (std::string q = r.query(name); !q.empty()) {
      auto n = parseInt64(q);
      if (!n || *n < 0) return reply(w, 400, std::string(name) + " must be a count");
      *out = *n;
    }
  }
  std::vector<ChainPlace> places = placeInChains(recs, storage());
  // The records the reply lists, newest first; whole records of those only.
  std::vector<size_t> listed;
  int64_t next = 0;
  for (size_t i = recs.size(); i-- > 0;) {
    if (cursor > 0 && recs[i].RowID >= cursor) continue;
    if (limit > 0 && static_cast<int64_t>(listed.size()) == limit) {
      next = recs[i + 1].RowID;
      break;
    }
    listed.push_back(i);
  }
  if (limit == 0) return streamSnapshotList(w, clientID, client, r.query("dataset"), cursor, recs, places);
  std::vector<int64_t> ids;
  for (size_t i : listed) ids.push_back(recs[i].RowID);
  auto some = db().GetSnapshotsByRowIDs(clientID, ids);
  if (!some.ok()) {
    log::line("Error getting snapshots: " + some.error().message());
    return reply(w, 500, "Failed to read the snapshot records");
  }
  std::vector<SnapshotMetadata> whole = std::move(some).value();
  RecordsById byId(whole);
  json::Value::Array rows;
  rows.reserve(listed.size());
  for (size_t i : listed) {
    // A record deleted between the two reads is left out.
    if (const SnapshotMetadata* s = byId(recs[i].RowID)) {
      rows.push_back(json::Value::record(listedSnapshotFields(*s, places[i])));
    }
  }
  json::Value::Object o{{"success", true},
                        {"client_id", clientID},
                        {"storage_type", client.StorageType},
                        {"snapshots", json::Value(std::move(rows))}};
  o.emplace_back("total", static_cast<int64_t>(recs.size()));
  o.emplace_back("next_cursor", next > 0 ? json::Value(std::to_string(next)) : json::Value());
  http::respondJSON(w, 200, json::Value::record(std::move(o)));
}

// The whole list (below `cursor`), as it has always been answered, but
// written as it is read: whole records a thousand at a time, newest first,
// each with its place among the chain rows already read. Memory holds a
// batch, never the whole list.
void ClientAPI::streamSnapshotList(http::ResponseWriter& w, const std::string& clientID, const ClientConfig& client,
                                   const std::string& dataset, int64_t cursor, const std::vector<ChainRow>& recs,
                                   const std::vector<ChainPlace>& places) {
  constexpr int64_t kBatch = 1000;
  auto placeOf = [&](int64_t rowID) {
    // recs are in record order, so by row id.
    auto at = std::lower_bound(recs.begin(), recs.end(), rowID, [](const ChainRow& r, int64_t id) { return r.RowID < id; });
    return at != recs.end() && at->RowID == rowID ? places[static_cast<size_t>(at - recs.begin())] : ChainPlace{};
  };
  auto batch = db().GetSnapshotsPage(clientID, dataset, cursor, kBatch);
  if (!batch.ok()) {
    log::line("Error getting snapshots: " + batch.error().message());
    return reply(w, 500, "Failed to read the snapshot records");
  }
  // The reply's own keys, then the list as it is read.
  std::string head = json::encodeCompact(json::Value::record(
      {{"success", true}, {"client_id", clientID}, {"storage_type", client.StorageType}}));
  head.pop_back();  // the closing brace: the list follows
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(200);
  std::string out = head + ",\"snapshots\":[";
  bool any = false;
  for (;;) {
    for (const auto& s : *batch) {
      // Recorded after the chain rows were read: left out, as the list
      // read at once would have left it.
      auto at = std::lower_bound(recs.begin(), recs.end(), s.RowID,
                                 [](const ChainRow& r, int64_t id) { return r.RowID < id; });
      if (at == recs.end() || at->RowID != s.RowID) continue;
      if (any) out += ',';
      any = true;
      out += json::encodeCompact(json::Value::record(listedSnapshotFields(s, placeOf(s.RowID))));
    }
    if (out.size() >= (1u << 16)) {
      if (!w.write(out).ok()) return;
      out.clear();
    }
    if (static_cast<int64_t>(batch->size()) < kBatch) break;
    batch = db().GetSnapshotsPage(clientID, dataset, batch->back().RowID, kBatch);
    if (!batch.ok()) return w.abort();  // cut, never mistaken for the whole list
  }
  out += "]}\n";
  (void)w.write(out);
}

}  // namespace floe
