#include "server/catalogue/rebuild.h"

#include <algorithm>
#include <map>
#include <set>

#include "common/strings.h"
#include "common/timefmt.h"
#include "server/core/server.h"
#include "server/storage/keys.h"
#include "server/storage/stream_record.h"

namespace floe::catalogue {

namespace {

// The client's own dataset on the local pool: the key's dataset without a
// chain dataset below it ("pool/c1/chain_X@k" -> "pool/c1").
std::string clientDatasetOf(const std::string& key) {
  std::string ds = storage::localDatasetOf(key);
  size_t slash = ds.rfind('/');
  if (slash != std::string::npos && ds.compare(slash + 1, 6, "chain_") == 0) ds.resize(slash);
  return ds;
}

}  // namespace

RebuildPlan planRebuild(Server& server, const Comparison& comparison) {
  RebuildPlan plan;
  plan.newestGeneration = comparison.newestGeneration;
  std::set<std::pair<std::string, std::string>> recordedIds;
  auto all = server.db().GetAllSnapshotsWithDeleting();
  if (all.ok()) {
    for (const auto& s : *all) recordedIds.insert({s.ClientID, s.SnapshotID});
  }
  auto clients = server.db().GetAllClients();
  std::set<std::string> known;
  if (clients.ok()) {
    for (const auto& c : *clients) known.insert(c.ClientID);
  }

  std::vector<const Unrecorded*> usable;
  for (const auto& u : comparison.unrecorded) {
    if (!u.record) {
      plan.skipped.push_back("not recorded: " + u.stream.key + " (not self-describing)");
      continue;
    }
    const StreamRecord& r = *u.record;
    if (!storage::sealed(r)) {
      plan.skipped.push_back("not recorded: " + u.stream.key + " (not stored whole: its record was never sealed)");
      continue;
    }
    if (r.released) {
      plan.skipped.push_back("not recorded: " + u.stream.key + " (an administrator removed its record and kept it)");
      continue;
    }
    if (!u.clientID.empty() && u.clientID != r.clientID) {
      plan.skipped.push_back(strf("not recorded: %s (it says client %s but lies in the area of client %s)",
                                  u.stream.key.c_str(), r.clientID.c_str(), u.clientID.c_str()));
      continue;
    }
    if (recordedIds.count({r.clientID, r.snapshotID})) {
      plan.skipped.push_back(strf("not recorded: %s (client %s already has a snapshot %s)", u.stream.key.c_str(),
                                  r.clientID.c_str(), r.snapshotID.c_str()));
      continue;
    }
    usable.push_back(&u);
  }
  // In the order they were written: by catalogue, then generation, then time.
  std::stable_sort(usable.begin(), usable.end(), [](const Unrecorded* a, const Unrecorded* b) {
    return std::tie(a->record->time, a->record->generation) < std::tie(b->record->time, b->record->generation);
  });
  std::set<std::string> creating;
  for (const Unrecorded* u : usable) {
    const StreamRecord& r = *u->record;
    RebuildStep step;
    SnapshotMetadata& m = step.record;
    m.ClientID = r.clientID;
    m.SnapshotID = r.snapshotID;
    auto t = parseDbTime(r.time);
    m.Timestamp = t.ok() ? ZonedTime{t->instant, 0, "UTC"} : ZonedTime{now(), 0, "UTC"};
    m.SizeBytes = r.size;
    m.DatasetName = r.datasetName;
    m.StorageKey = u->stream.key;
    m.StorageType = u->type;
    m.Compressed = r.codec == "lz4" || r.codec == "zstd";
    m.Codec = m.Compressed ? r.codec : "";
    m.Incremental = r.fromGuid != 0;
    m.ToGuid = r.toGuid;
    m.FromGuid = r.fromGuid;
    m.ToName = r.toName;
    m.Sha256 = r.sha256;
    m.Raw = r.raw;
    m.Generation = r.generation;
    if (!known.count(r.clientID) && creating.insert(r.clientID).second) {
      step.newClient = true;
      plan.newClients.push_back(r.clientID);
    }
    plan.steps.push_back(std::move(step));
  }
  return plan;
}

bool applyRebuild(Server& server, const RebuildPlan& plan, std::vector<std::string>& lines) {
  Database& db = server.db();
  bool all = true;
  // New clients: disabled, with no key (no key hashes to an empty text), a
  // quota of what they hold (nothing is rotated away before an
  // administrator looks), their dataset taken from where their data lies.
  std::map<std::string, int64_t> held;
  std::map<std::string, std::pair<std::string, std::string>> placeOf;  // client -> (type, dataset)
  for (const auto& step : plan.steps) {
    held[step.record.ClientID] += std::max<int64_t>(step.record.SizeBytes, 0);
    if (!placeOf.count(step.record.ClientID)) {
      bool local = step.record.StorageKey.find('@') != std::string::npos;
      placeOf[step.record.ClientID] = {step.record.StorageType,
                                       local ? clientDatasetOf(step.record.StorageKey) : step.record.DatasetName};
    }
  }
  for (const auto& id : plan.newClients) {
    ClientConfig c;
    c.ClientID = id;
    c.APIKey = "";
    c.MaxSizeBytes = held[id];
    c.Dataset = placeOf[id].second;
    c.Enabled = false;
    c.StorageType = placeOf[id].first;
    Status st = db.SaveClient(c);
    if (!st.ok()) {
      lines.push_back("cannot create client " + id + ": " + st.error().message());
      all = false;
      continue;
    }
    lines.push_back(strf("created client %s (disabled, no key, quota %lld bytes, %s storage)", id.c_str(),
                         static_cast<long long>(c.MaxSizeBytes), c.StorageType.c_str()));
  }
  for (const auto& step : plan.steps) {
    Status st = db.SaveSnapshot(step.record);
    if (!st.ok()) {
      lines.push_back(strf("cannot record %s of client %s: %s", step.record.StorageKey.c_str(),
                           step.record.ClientID.c_str(), st.error().message().c_str()));
      all = false;
      continue;
    }
    lines.push_back(strf("recorded: client %s snapshot %s (%s)", step.record.ClientID.c_str(),
                         step.record.SnapshotID.c_str(), step.record.StorageKey.c_str()));
  }
  // The generation moves past every stream of this catalogue the stores
  // hold, so none of them shows the catalogue older any more.
  auto identity = db.GetCatalogueIdentity();
  if (identity.ok() && plan.newestGeneration > identity->Generation) {
    Status st = db.RaiseGeneration(plan.newestGeneration);
    if (!st.ok()) {
      lines.push_back("cannot raise the catalogue's generation: " + st.error().message());
      all = false;
    } else {
      lines.push_back(strf("catalogue generation raised to %lld", static_cast<long long>(plan.newestGeneration)));
    }
  }
  return all;
}

}  // namespace floe::catalogue
