// A client's usage and its stored snapshots, and the download of one of them.
#include <algorithm>
#include <vector>

#include "common/encoding.h"

#include "common/log.h"
#include "server/api/client_api.h"
#include "server/api/records.h"
#include "server/db/database.h"
#include "server/http/respond_json.h"

namespace floe {

namespace {

constexpr int64_t kStatusSnapshots = 100;
constexpr int64_t kMaxStatusSnapshots = 1000;

}  // namespace

void ClientAPI::HandleStatus(http::Request& r, http::ResponseWriter& w) {
  std::string clientID = r.query("client_id");
  if (throttled(r, w, clientID, true)) return;
  if (!authenticate(r, clientID, presentedKey(r))) {
    StatusResponse refused;
    refused.Message = "Authentication failed";
    return http::respondJSON(w, 401, toJSON(refused));
  }
  auto client = db().GetClient(clientID);
  if (!client.ok() || !client->has_value()) return http::respondJSON(w, 500, toJSON(StatusResponse{}));

  StatusResponse res;
  // The newest `snapshots` records (default kStatusSnapshots, at most
  // kMaxStatusSnapshots; 0 for none): the reply stays small however long a
  // client's history is. The counts and sums come from the database.
  int64_t wanted = kStatusSnapshots;
  if (std::string q = r.query("snapshots"); !q.empty()) {
    auto n = parseInt64(q);
    if (!n || *n < 0) return http::error(w, "snapshots must be a count", 400);
    wanted = std::min<int64_t>(*n, kMaxStatusSnapshots);
  }
  auto snapshots = wanted > 0 ? db().GetSnapshotsPage(clientID, "", 0, wanted)
                              : Result<std::vector<SnapshotMetadata>>(std::vector<SnapshotMetadata>{});
  auto total = db().CountSnapshots(clientID, "");
  auto newest = db().GetNewestSnapshot(clientID);
  if (!snapshots.ok()) {
    log::line("Error getting snapshots: " + snapshots.error().message());
    res.Snapshots.emplace();  // the listing failed: [] rather than null
  } else if (!snapshots->empty()) {
    res.Snapshots = std::move(snapshots).value();
  }
  auto usage = db().GetClientUsage(clientID);
  res.Success = true;
  // All the client's records (the list holds the newest of them); when the
  // listing failed, what it holds (none), as always.
  const bool listed = snapshots.ok();
  res.TotalSnapshots = listed && total.ok() ? *total : (res.Snapshots ? static_cast<int64_t>(res.Snapshots->size()) : 0);
  res.UsedBytes = usage.ok() ? *usage : 0;
  res.MaxBytes = (*client)->MaxSizeBytes;
  // A zero quota has no meaningful share; 0 keeps the reply valid JSON.
  res.PercentUsed = res.MaxBytes == 0 ? 0.0
                                      : static_cast<double>(res.UsedBytes) / static_cast<double>(res.MaxBytes) * 100;
  res.StorageType = (*client)->StorageType;
  if (newest.ok() && newest->has_value()) res.LastBackup = (*newest)->Timestamp;
  http::respondJSON(w, 200, toJSON(res));
}

void ClientAPI::HandleDownload(http::Request& r, http::ResponseWriter& w) {
  std::string clientID = r.query("client_id");
  if (throttled(r, w, clientID)) return;
  // The header keeps the key out of URLs (and so out of proxy and access logs).
  if (!authenticate(r, clientID, presentedKey(r))) return http::error(w, "Unauthorized", 401);
  auto client = db().GetClient(clientID);
  if (!client.ok() || !client->has_value()) return http::error(w, "Client not found", 404);
  if (answeredElsewhere(r, w, **client)) return;
  auto snapshot = db().GetSnapshotByID(clientID, r.query("snapshot_id"));
  if (!snapshot.ok() || !snapshot->has_value()) return http::error(w, "Snapshot not found", 404);

  // Chosen by the client's storage type; the record's own type only takes
  // part in the backend's ownership check.
  StorageBackend* backend = storage().choose((*client)->StorageType, StorageUse::kExisting);
  const std::string& key = (*snapshot)->StorageKey;
  if (!backend || !backend->mayTake({clientID, (*client)->Dataset}, (*snapshot)->StorageType, key)) {
    log::line("Error downloading snapshot: storage key " + key + " is outside the client's dataset");
    return http::error(w, "Download failed", 500);
  }
  auto source = backend->Download(key);
  if (!source.ok()) {
    log::line("Error downloading snapshot: " + source.error().message());
    return http::error(w, "Download failed", 502);
  }
  // Nothing is promised before the store has yielded its first bytes: a
  // stored stream that is gone, a send that fails at once or a store that
  // cannot be reached is a failed download, never an empty success.
  std::vector<char> buf(1 << 20);
  auto first = (*source)->read(buf.data(), buf.size());
  if (!first.ok() || *first == 0) {
    Status closed = (*source)->close();
    std::string why = !first.ok() ? first.error().message()
                                  : (closed.ok() ? "the stored stream is empty" : closed.error().message());
    log::line("Error downloading snapshot: " + why);
    return http::error(w, "Download failed", 502);
  }
  w.headers().set("Content-Type", "application/octet-stream");
  w.headers().set("Content-Disposition", "attachment; filename=" + key);
  // However long the download takes, it fails only when it stops moving.
  r.startLongTransfer();

  size_t n = *first;
  for (;;) {
    auto st = w.write(std::string_view(buf.data(), n));
    if (!st.ok()) {
      log::line("Error streaming snapshot: " + st.error().message());
      break;
    }
    auto next = (*source)->read(buf.data(), buf.size());
    if (!next.ok()) {
      log::line("Error streaming snapshot: " + next.error().message());
      // The client must see a cut transfer, not a complete body.
      w.abort();
      break;
    }
    if (*next == 0) {
      // A local send reports its failure only in its exit: that too is a cut stream.
      Status closed = (*source)->close();
      if (!closed.ok()) {
        log::line("Error streaming snapshot: " + closed.error().message());
        w.abort();
      }
      return;
    }
    n = *next;
  }
  (void)(*source)->close();
}

}  // namespace floe
