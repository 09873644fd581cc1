#include "server/core/deletion.h"

#include <map>

#include "common/strings.h"
#include "server/core/server.h"
#include "server/db/database.h"

namespace floe {

namespace {

// Each snapshot is deleted where it was stored (a local snapshot deleted
// through the object store would stay on the pool unrecorded), and only
// when that store may take the key on the client's behalf.
StorageBackend* deleterOf(Server& server, const ClientConfig& client, const SnapshotMetadata& s) {
  StorageBackend* backend = server.storage().choose(s.StorageType, StorageUse::kExisting);
  if (!backend || !backend->mayTake({client.ClientID, client.Dataset}, s.StorageType, s.StorageKey)) return nullptr;
  return backend;
}

}  // namespace

std::vector<SnapshotMetadata> markForDeletion(Server& server, const ClientConfig& client,
                                              const std::vector<SnapshotMetadata>& records, Removal& report) {
  std::vector<SnapshotMetadata> marked;
  for (const auto& s : records) {
    // A key the store may not take would stay marked for ever: it is not
    // marked, and nothing after it either.
    if (!deleterOf(server, client, s)) {
      report.failures.push_back(strf("Error deleting snapshot %s: storage key is outside the client's dataset",
                                     s.StorageKey.c_str()));
      break;
    }
    marked.push_back(s);
  }
  // All in one transaction: a pass is marked whole or not at all, so no
  // older chain member is ever marked while a newer one that depends on it
  // stays listed.
  std::vector<std::string> ids;
  for (const auto& s : marked) ids.push_back(s.SnapshotID);
  Status st = server.db().MarkSnapshotsDeleting(client.ClientID, ids);
  if (!st.ok()) {
    report.failures.push_back(strf("cannot mark %zu snapshots for deletion: %s", ids.size(), st.error().message().c_str()));
    return {};
  }
  return marked;
}

void deleteMarked(Server& server, const ClientConfig& client, const std::vector<SnapshotMetadata>& marked,
                  Removal& report) {
  // The data of all of them per store at once (one multi-object delete, one
  // zfs destroy per dataset), then each record whose data is gone.
  std::map<StorageBackend*, std::vector<const SnapshotMetadata*>> byStore;
  for (const SnapshotMetadata& s : marked) {
    StorageBackend* backend = deleterOf(server, client, s);
    if (!backend) {
      report.failures.push_back(strf("Error deleting snapshot %s: storage key is outside the client's dataset",
                                     s.StorageKey.c_str()));
      continue;
    }
    // Another server's pool holds it: this server's pool would answer "gone"
    // and the record would go while the data stays. That server's sweep
    // finishes the deletion.
    if (!server.poolHere(client.ClientID, s.StorageType)) {
      report.failures.push_back(strf("Snapshot %s is kept marked: its pool is held by another server of the "
                                     "catalogue, which finishes the deletion",
                                     s.StorageKey.c_str()));
      continue;
    }
    byStore[backend].push_back(&s);
  }
  for (auto& [backend, records] : byStore) {
    std::vector<std::string> keys;
    for (const SnapshotMetadata* s : records) keys.push_back(s->StorageKey);
    std::map<std::string, std::string> failed;
    for (auto& f : backend->DeleteMany(keys)) failed[f.key] = f.error;
    // The records whose data is gone, removed together.
    std::vector<const SnapshotMetadata*> gone;
    for (const SnapshotMetadata* s : records) {
      auto it = failed.find(s->StorageKey);
      // A stream already gone is deleted: the first attempt's reply was lost.
      if (it != failed.end() && !backend->isGone(Error(it->second))) {
        report.failures.push_back(strf("Error deleting snapshot %s: %s (left marked for the next pass)",
                                       s->StorageKey.c_str(), it->second.c_str()));
        continue;
      }
      gone.push_back(s);
    }
    std::vector<std::string> ids;
    for (const SnapshotMetadata* s : gone) ids.push_back(s->SnapshotID);
    Status st = server.db().DeleteSnapshots(client.ClientID, ids);
    if (!st.ok()) {
      // Left marked: the next pass finds their data gone and removes them.
      report.failures.push_back(strf("Error deleting %zu snapshot records: %s", ids.size(), st.error().message().c_str()));
      continue;
    }
    for (const SnapshotMetadata* s : gone) {
      ++report.removed;
      report.bytes += s->SizeBytes > 0 ? s->SizeBytes : 0;
      report.done.push_back(*s);
    }
  }
}

Removal removeStored(Server& server, const ClientConfig& client, const std::vector<SnapshotMetadata>& records) {
  Removal out;
  deleteMarked(server, client, markForDeletion(server, client, records, out), out);
  return out;
}

Removal finishDeletions(Server& server) {
  Removal out;
  auto pending = server.db().GetDeletingSnapshots();
  if (!pending.ok()) {
    out.failures.push_back("cannot read the records being deleted: " + pending.error().message());
    return out;
  }
  std::map<std::string, std::vector<SnapshotMetadata>> byClient;
  for (auto& s : *pending) byClient[s.ClientID].push_back(std::move(s));
  for (auto& [clientID, records] : byClient) {
    auto client = server.db().GetClient(clientID);
    if (!client.ok() || !client->has_value()) continue;
    // What another server's pool holds is finished by that server.
    std::erase_if(records, [&](const SnapshotMetadata& s) { return !server.poolHere(clientID, s.StorageType); });
    if (records.empty()) continue;
    auto held = server.clientLocks().lock(clientID);
    // Newest first, as they were given to the first pass.
    std::vector<SnapshotMetadata> newestFirst(records.rbegin(), records.rend());
    deleteMarked(server, **client, newestFirst, out);
  }
  return out;
}

}  // namespace floe
