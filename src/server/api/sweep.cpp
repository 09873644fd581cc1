// The start-up sweep: stored data that no record names (left by a crash
// between storing a stream and recording it) and unfinished multipart
// uploads (left by a store that went away mid-upload) are removed, each
// logged. Only keys of this server's own forms inside a client's area are
// considered, and nothing is removed when the records cannot be read.
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/strings.h"
#include "server/api/client_api.h"
#include "server/db/database.h"

namespace floe {

namespace {
constexpr int64_t kUnfinishedUploadFloorSeconds = 24 * 3600;
}  // namespace

void ClientAPI::SweepLeftovers() {
  auto clients = db().GetAllClients();
  auto all = db().GetAllSnapshots();
  if (!clients.ok() || !all.ok()) {
    log::line("Start-up: records not readable, leftovers not swept");
    return;
  }
  std::set<std::string> recorded;
  for (const auto& s : *all) recorded.insert(s.StorageKey);

  for (const StorageKind* kind : storage().kinds()) {
    StorageBackend* backend = storage().choose(kind->type, StorageUse::kReceive);
    if (!backend) continue;
    // Open uploads only of this server's clients, and only those far older
    // than any upload in progress (or any left open for a resume) can be.
    std::vector<std::string> prefixes;
    for (const auto& c : *clients) prefixes.push_back(c.ClientID + "/");
    int64_t floor = static_cast<int64_t>(std::time(nullptr)) - kUnfinishedUploadFloorSeconds;
    for (const auto& line : backend->sweepUnfinished(prefixes, floor)) log::line(line);
    for (const auto& c : *clients) {
      storage::Area area{c.ClientID, c.Dataset};
      auto keys = backend->storedKeys(area);
      if (!keys.ok()) {
        log::line(strf("Start-up: cannot list the stored snapshots of client %s: %s", c.ClientID.c_str(),
                       keys.error().message().c_str()));
        continue;
      }
      for (const auto& key : *keys) {
        if (recorded.count(key)) continue;
        // A key inside another client's area is that client's business.
        bool others = false;
        for (const auto& o : *clients) {
          if (o.ClientID != c.ClientID && backend->inArea({o.ClientID, o.Dataset}, key)) others = true;
        }
        if (others) continue;
        Status st = backend->Discard(key);
        log::line(st.ok() ? strf("Start-up: removed unrecorded snapshot %s of client %s", key.c_str(), c.ClientID.c_str())
                          : strf("Start-up: cannot remove unrecorded snapshot %s: %s", key.c_str(),
                                 st.error().message().c_str()));
      }
    }
  }
}

}  // namespace floe
