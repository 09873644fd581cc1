// The sweep of what crashes and lost replies left behind. Nothing is removed
// on the catalogue's word alone: data no record names goes only when the
// stream itself says this catalogue wrote it under a generation the
// catalogue has reached, and the store says it is older than the floor
// (storage/leftovers.h). Everything else unrecorded is logged and kept, and
// a store that shows the catalogue to be older than what it holds stops the
// sweep from removing anything at all.
#include <atomic>
#include <mutex>
#include <thread>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "metrics/server_metrics.h"
#include "server/api/client_api.h"
#include "server/core/deletion.h"
#include "server/db/database.h"
#include "server/storage/leftovers.h"
#include "server/storage/local_backend.h"

namespace floe {

namespace {

// Clients' areas listed at once.
constexpr size_t kListingsAtOnce = 8;

struct Candidate {
  StorageBackend* backend;
  std::string clientID;
  StoredStream stream;
  std::optional<StreamRecord> record;
};

}  // namespace

void ClientAPI::SweepLeftovers(SweepScope scope) {
  // Deletions a pass began and could not finish (a lost reply, a crash).
  Removal finished = finishDeletions(server_);
  for (const auto& line : finished.failures) log::line("Sweep: " + line);
  for (const auto& s : finished.done) log::line("Sweep: finished deleting snapshot " + s.StorageKey);

  // Interrupted uploads that can no longer be continued; what the others
  // stored so far (a split stream's finished volumes) waits for them.
  std::set<std::string> resuming;
  if (auto resumables = db().GetAllResumables(); resumables.ok()) {
    for (const auto& u : *resumables) {
      if (resumeExpired(u)) {
        discardResumable(u, "it expired");
      } else {
        resuming.insert(u.StorageKey);
      }
    }
  }
  auto inUse = [&](const std::string& key) {
    if (keys_->holds(key)) return true;
    auto it = resuming.upper_bound(key);
    if (it != resuming.begin()) {
      const std::string& k = *std::prev(it);
      if (key == k || (key.size() > k.size() && key.compare(0, k.size(), k) == 0 && key[k.size()] == '.')) return true;
    }
    return false;
  };

  auto clients = db().GetAllClients();
  auto identity = db().GetCatalogueIdentity();
  if (!clients.ok() || !identity.ok()) {
    log::line("Sweep: records not readable, leftovers not swept");
    return;
  }
  const storage::CatalogueView catalogue{identity->ID, identity->Generation};
  const int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  const int64_t floor = settings_.leftoverFloorSeconds;

  // First everything unrecorded, judged; then, only when no stream showed
  // the catalogue to be older than the store, the removals. The clients'
  // areas are listed a few at a time (a store answers each listing in
  // milliseconds; thousands of clients one after the other would take
  // minutes), and each listing is matched with the catalogue by its keys,
  // so memory holds one client's listing, never the whole catalogue.
  std::vector<Candidate> candidates;
  std::map<std::string, int64_t> keptByType;
  std::atomic<bool> older{false};
  std::mutex mu;  // guards candidates and the log order of one client's lines
  // Which stores this part of the sweep looks at: the local pools are this
  // server's own, the others are shared by every server on the catalogue.
  auto inScope = [&](const StorageKind& kind) {
    if (scope == SweepScope::kAll) return true;
    return (kind.type == localStorageKind().type) == (scope == SweepScope::kOwnPools);
  };
  for (const StorageKind* kind : storage().kinds()) {
    StorageBackend* backend = storage().choose(kind->type, StorageUse::kReceive);
    if (!backend || !inScope(*kind)) continue;
    keptByType[kind->type] = 0;
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i = next++; i < clients->size(); i = next++) {
        const ClientConfig& c = (*clients)[i];
        // Another server's pool holds this client: that server sweeps it.
        if (!server_.poolHere(c.ClientID, kind->type)) continue;
        auto listed = backend->listStored({c.ClientID, c.Dataset});
        if (!listed.ok()) {
          log::line(strf("Sweep: cannot list the stored snapshots of client %s: %s", c.ClientID.c_str(),
                         listed.error().message().c_str()));
          continue;
        }
        std::vector<std::string> keys;
        keys.reserve(listed->size());
        for (const auto& st : *listed) keys.push_back(st.key);
        auto known = db().RecordedKeys(keys);
        if (!known.ok()) {
          log::line("Sweep: records not readable for client " + c.ClientID + ": " + known.error().message());
          continue;
        }
        std::set<std::string> recorded(known->begin(), known->end());
        for (auto& stream : *listed) {
          if (recorded.count(stream.key)) continue;
          // A key inside another client's area is that client's business.
          bool others = false;
          for (const auto& o : *clients) {
            if (o.ClientID != c.ClientID && backend->inArea({o.ClientID, o.Dataset}, stream.key)) others = true;
          }
          if (others) continue;
          std::optional<StreamRecord> rec = stream.record;
          if (!rec) {
            auto d = backend->describe(stream.key);
            if (!d.ok()) {
              log::line(strf("Sweep: cannot read what %s says of itself: %s; kept", stream.key.c_str(),
                             d.error().message().c_str()));
              continue;
            }
            rec = *d;
          }
          if (storage::showsOlderCatalogue(rec, catalogue)) older = true;
          std::lock_guard<std::mutex> l(mu);
          candidates.push_back({backend, c.ClientID, std::move(stream), std::move(rec)});
        }
      }
    };
    {
      const size_t workers = std::min<size_t>(kListingsAtOnce, std::max<size_t>(clients->size(), 1));
      std::vector<std::jthread> pool;
      for (size_t w = 1; w < workers; ++w) pool.emplace_back(work);
      work();
    }
  }
  metrics::server().catalogueOlderThanStore.get().set(older ? 1 : 0);
  if (older) {
    log::line(strf("Sweep: the catalogue (generation %lld) is older than what the store holds: it has streams this "
                   "catalogue wrote under a later generation; nothing is removed (run `floekeep catalogue check`, "
                   "then `floekeep catalogue rebuild --apply`)",
                   static_cast<long long>(catalogue.generation)));
  }
  size_t kept = 0, removed = 0;
  for (auto& c : candidates) {
    storage::Leftover verdict = storage::judgeUnrecorded(c.stream, c.record, catalogue, nowSeconds, floor);
    if (verdict != storage::Leftover::kRemove || older) {
      log::line(strf("Sweep: kept unrecorded snapshot %s of client %s (%s)", c.stream.key.c_str(),
                     c.clientID.c_str(), older ? "the catalogue is older than the store"
                                               : storage::describe(verdict).c_str()));
      metrics::server().unrecordedKept.with({c.backend->kind().type}).inc();
      keptByType[c.backend->kind().type]++;
      ++kept;
      continue;
    }
    // Under the client's lock, so no upload of it is storing or recording
    // now; one that holds the lock is not waited for (it may take hours):
    // the next sweep looks again. Asked again under the lock: an upload that
    // was storing when the area was listed may have recorded it since.
    std::optional<ClientLocks::Held> held;
    if (!inUse(c.stream.key)) held = server_.clientLocks().tryLockFor(c.clientID, std::chrono::milliseconds(0));
    bool recorded = true;
    if (held && !inUse(c.stream.key)) {
      auto known = db().RecordedKeys({c.stream.key});
      recorded = !known.ok() || !known->empty();
    }
    if (held && recorded) continue;  // recorded by the upload that stored it
    if (!held || inUse(c.stream.key)) {
      log::line(strf("Sweep: kept unrecorded snapshot %s of client %s for now (an upload of the client is in progress)",
                     c.stream.key.c_str(), c.clientID.c_str()));
      ++kept;
      continue;
    }
    Status st = c.backend->Discard(c.stream.key);
    if (st.ok()) {
      log::line(strf("Sweep: removed unrecorded snapshot %s of client %s (%s)", c.stream.key.c_str(),
                     c.clientID.c_str(), storage::describe(verdict).c_str()));
      metrics::server().unrecordedRemoved.with({c.backend->kind().type}).inc();
      ++removed;
    } else {
      log::line(strf("Sweep: cannot remove unrecorded snapshot %s: %s", c.stream.key.c_str(),
                     st.error().message().c_str()));
    }
  }
  for (const auto& [type, n] : keptByType) metrics::server().unrecordedStreams.with({type}).set(static_cast<double>(n));

  // Multipart uploads left open by an interrupted upload: only under this
  // server's own clients, only past the floor.
  std::vector<std::string> prefixes;
  for (const auto& c : *clients) prefixes.push_back(c.ClientID + "/");
  for (const StorageKind* kind : storage().kinds()) {
    StorageBackend* backend = storage().choose(kind->type, StorageUse::kReceive);
    if (!backend || !inScope(*kind)) continue;
    // The store's own clock for when an upload began; nothing when the
    // catalogue is older than the store.
    // An upload that may still be continued is not unfinished.
    const int64_t keepFor = std::max<int64_t>(floor, settings_.resumeTTL.count());
    const int64_t before = older ? 0 : static_cast<int64_t>(std::time(nullptr)) - keepFor;
    for (const auto& line : backend->sweepUnfinished(prefixes, before)) log::line("Sweep: " + line);
  }
  log::line(strf("Sweep: done (%zu unrecorded streams kept, %zu removed)", kept, removed));
}

}  // namespace floe
