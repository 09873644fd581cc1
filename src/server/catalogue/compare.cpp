#include "server/catalogue/compare.h"

#include <map>
#include <set>

#include "common/strings.h"
#include "server/core/server.h"
#include "server/storage/leftovers.h"
#include "server/storage/stream_record.h"

namespace floe::catalogue {

namespace {

void add(Comparison& c, const std::string& kind, const std::string& line) { c.differences.push_back({kind, line}); }

std::string label(const SnapshotMetadata& s) {
  return strf("client %s snapshot %s", s.ClientID.c_str(), s.SnapshotID.c_str());
}

}  // namespace

Comparison compare(Server& server) {
  Comparison c;
  Database& db = server.db();
  auto clients = db.GetAllClients();
  auto records = db.GetAllSnapshotsWithDeleting();
  auto identity = db.GetCatalogueIdentity();
  if (!clients.ok() || !records.ok() || !identity.ok()) {
    c.errors.push_back("the catalogue cannot be read: " +
                       (!clients.ok() ? clients.error().message()
                                      : !records.ok() ? records.error().message() : identity.error().message()));
    return c;
  }
  const storage::CatalogueView self{identity->ID, identity->Generation};
  c.records = static_cast<int64_t>(records->size());

  // Records by store kind and key.
  std::map<std::pair<std::string, std::string>, const SnapshotMetadata*> byKey;
  for (const auto& s : *records) {
    const StorageKind* kind = server.storage().kind(s.StorageType);
    byKey[{kind ? kind->type : s.StorageType, s.StorageKey}] = &s;
  }

  for (const StorageKind* kind : server.storage().kinds()) {
    StorageBackend* backend = server.storage().choose(kind->type, StorageUse::kReceive);
    if (!backend) continue;
    // Everything the store holds: per known client (the streams in its area
    // with their sizes), and the self-describing ones anywhere.
    std::map<std::string, StoredStream> stored;
    std::map<std::string, std::string> ownerOf;  // key -> client whose area holds it
    for (const auto& client : *clients) {
      if (!server.poolHere(client.ClientID, kind->type, /*unownedHere=*/true)) continue;
      auto listed = backend->listStored({client.ClientID, client.Dataset});
      if (!listed.ok()) {
        c.errors.push_back(strf("cannot list the %s streams of client %s: %s", kind->label.c_str(),
                                client.ClientID.c_str(), listed.error().message().c_str()));
        continue;
      }
      for (auto& s : *listed) {
        ownerOf.emplace(s.key, client.ClientID);
        stored.emplace(s.key, std::move(s));
      }
    }
    auto everything = backend->listAll();
    if (!everything.ok()) {
      c.errors.push_back(strf("cannot list the %s store: %s", kind->label.c_str(), everything.error().message().c_str()));
    } else {
      for (auto& s : *everything) stored.emplace(s.key, std::move(s));
    }
    c.streams += static_cast<int64_t>(stored.size());

    // Records against the store.
    for (const auto& s : *records) {
      const StorageKind* k = server.storage().kind(s.StorageType);
      if (!k || k->type != kind->type) continue;
      if (!server.poolHere(s.ClientID, s.StorageType, /*unownedHere=*/true)) {
        ++c.elsewhere;
        continue;
      }
      auto it = stored.find(s.StorageKey);
      if (s.Deleting) {
        add(c, "half-deleted",
            strf("half-deleted: %s (%s): its deletion began and did not finish%s", label(s).c_str(),
                 s.StorageKey.c_str(), it == stored.end() ? " (the data is gone)" : " (the data is still stored)"));
        continue;
      }
      if (it == stored.end()) {
        add(c, "missing", strf("missing: %s: the store holds nothing under %s", label(s).c_str(), s.StorageKey.c_str()));
        continue;
      }
      std::optional<StreamRecord> rec = it->second.record;
      if (!rec) {
        auto d = backend->describe(s.StorageKey);
        if (d.ok()) rec = *d;
      }
      int64_t storedSize = it->second.size >= 0 ? it->second.size : (rec ? rec->size : -1);
      if (storedSize >= 0 && s.SizeBytes >= 0 && storedSize != s.SizeBytes) {
        add(c, "size differs",
            strf("size differs: %s: recorded %lld bytes, the store holds %lld", label(s).c_str(),
                 static_cast<long long>(s.SizeBytes), static_cast<long long>(storedSize)));
      }
      if (!rec) {
        add(c, "not self-describing",
            strf("not self-describing: %s (%s): the stored stream carries no record of its own", label(s).c_str(),
                 s.StorageKey.c_str()));
      } else if (!s.Sha256.empty() && !rec->sha256.empty() && rec->sha256 != s.Sha256) {
        add(c, "digest differs",
            strf("digest differs: %s: recorded %s, the stored stream says %s", label(s).c_str(), s.Sha256.c_str(),
                 rec->sha256.c_str()));
      }
      if (s.damaged()) {
        add(c, "damaged", strf("damaged: %s: its last verification found it %s", label(s).c_str(),
                               s.VerifyResult.c_str()));
      }
    }

    // The store against the records.
    for (auto& [key, s] : stored) {
      if (byKey.count({kind->type, key})) continue;
      std::optional<StreamRecord> rec = s.record;
      if (!rec) {
        auto d = backend->describe(key);
        if (d.ok()) rec = *d;
      }
      if (storage::showsOlderCatalogue(rec, self)) c.catalogueOlder = true;
      if (rec && rec->catalogueID == self.id) c.newestGeneration = std::max(c.newestGeneration, rec->generation);
      std::string owner = ownerOf.count(key) ? ownerOf[key] : (rec ? rec->clientID : "");
      std::string what;
      if (!rec) {
        what = "not self-describing";
      } else if (rec->catalogueID != self.id) {
        what = "written by another catalogue";
      } else if (rec->generation > self.generation) {
        what = strf("written by this catalogue under generation %lld, after this copy of it",
                    static_cast<long long>(rec->generation));
      } else {
        what = "written by this catalogue, never recorded";
      }
      if (rec && rec->released) what += ", kept by an administrator";
      if (rec && !storage::sealed(*rec)) what += ", not stored whole";
      add(c, "unrecorded",
          strf("unrecorded: %s %s%s (%s)", kind->label.c_str(), key.c_str(),
               owner.empty() ? "" : (" of client " + owner).c_str(), what.c_str()));
      c.unrecorded.push_back({kind->type, owner, s, rec});
    }
  }
  return c;
}

}  // namespace floe::catalogue
