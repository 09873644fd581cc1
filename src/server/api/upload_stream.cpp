// The streaming upload: the stream's BEGIN record is read before anything is
// stored; an incremental stream is stored only on a base the server holds;
// the stream is recorded once stored whole (or removed again), and rotation
// follows.
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "common/log.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "metrics/server_metrics.h"
#include "server/api/chain_records.h"
#include "server/api/client_api.h"
#include "server/api/quota.h"
#include "server/db/database.h"
#include "server/http/respond_json.h"
#include "server/storage/chains.h"
#include "server/storage/keys.h"
#include "server/storage/stream_begin.h"

namespace floe {

namespace {

// The request body as a stream.
class Body : public Reader {
 public:
  explicit Body(http::Request& r) : r_(r) {}
  Result<size_t> read(char* buf, size_t n) override { return r_.readBody(buf, n); }

 private:
  http::Request& r_;
};

std::vector<std::string> splitAll(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

constexpr const char* kFullNeeded = "Full backup required: ";

}  // namespace

void ClientAPI::HandleUploadStream(http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "POST") return http::error(w, "Method not allowed", 405);
  auto segments = splitAll(r.path(), '/');
  if (segments.size() < 3) return http::error(w, "Invalid URL", 400);
  const std::string clientID = segments[2];

  const std::string apiKey = r.header("X-API-Key");
  const std::string storageKey = r.header("X-Storage-Key");
  const std::string datasetName = r.header("X-Dataset-Name");
  const bool compressed = r.header("X-Compressed") == "true";
  const std::optional<StreamCodec> codec = streamCodec(compressed, r.header("X-Compression"));
  const std::string baseSnapshot = r.header("X-Base-Snapshot");

  if (throttled(r, w, clientID)) return;
  if (!authenticate(r, clientID, apiKey)) return http::error(w, "Unauthorized", 401);
  auto client = db().GetClient(clientID);
  if (!client.ok() || !client->has_value()) return http::error(w, "Client not found", 404);
  const ClientConfig& cfg = **client;

  StorageBackend* backend = storage().choose(cfg.StorageType, StorageUse::kReceive);
  if (!backend) {
    log::line("Error: Storage type " + cfg.StorageType + " not configured");
    return http::error(w, "Storage type not configured", 500);
  }
  // Nothing is stored outside the client's own area, whatever key it sends.
  if (!backend->inArea({clientID, cfg.Dataset}, storageKey)) {
    return http::error(w, "Storage key outside the client's storage area", 403);
  }
  if (!codec) return http::error(w, "Unsupported compression", 400);
  // Only under a key negotiation handed to this client: skipping negotiation
  // would skip the quota admission, and a reused key would overwrite a stream.
  auto grant = keys_.claim(clientID, storageKey, [&](const std::string& k) {
    auto record = db().GetSnapshotByID(clientID, k);
    return record.ok() && record->has_value();
  });
  if (!grant.ok()) return http::error(w, "Storage key refused: " + grant.error().message(), 403);

  // The stream holds its slot (the negotiation's reservation, or a free one)
  // until it has been stored and recorded or has failed.
  UploadSlots::Lease slot;
  switch (server_.uploadSlots().claim(clientID, datasetName)) {
    case UploadSlots::Outcome::kGranted:
      slot = UploadSlots::Lease(&server_.uploadSlots(), clientID, datasetName);
      break;
    case UploadSlots::Outcome::kBusy:
      w.headers().set("Retry-After", "30");
      return http::error(w, "Too many uploads in progress, retry later", 503);
    case UploadSlots::Outcome::kSameDataset:
      return http::error(w, "An upload of this dataset is already in progress", 409);
  }

  // The stream may bring the room admitted at negotiation (quota - usage +
  // what retention frees once it is stored), and a margin for estimates that
  // fell short; past that it fails and nothing is recorded.
  int64_t room = grant->room;
  if (room < 0) {
    auto usage = db().GetClientUsage(clientID);
    room = quotaRoom(cfg.MaxSizeBytes, usage.ok() ? *usage : 0);
  }
  const int64_t allowance = streamAllowance(room, cfg.MaxSizeBytes, server_.quotaMarginPercent());
  if (r.contentLength() > allowance) {
    log::line("Error uploading to " + backend->kind().storeName + ": " + kStreamOverQuota);
    return http::error(w, "Stream exceeds the client's quota", 413);
  }

  // However long the stream takes, it fails only when it stops moving or
  // falls below the server's rate floor.
  r.startLongTransfer();

  auto held = clientLock(clientID);
  if (!held) {
    w.headers().set("Retry-After", std::to_string(kClientBusyRetrySeconds));
    return http::error(w, kClientBusyMessage, 503);
  }

  // What the stream is, before a byte of it is stored.
  Body raw(r);
  ByteBudgetReader budget(raw, allowance);
  CountingReader body(budget);
  metrics::UploadOutcome outcome{clientID, datasetName, backend->kind().type, 0, 0, false, ""};
  auto started = std::chrono::steady_clock::now();
  stream::BeginPeekReader stream(body, *codec);
  auto begin = stream.peek();
  if (!begin.ok()) {
    if (stream.readFailed()) {
      log::line("Error uploading to " + backend->kind().storeName + ": " + begin.error().message());
      return http::error(w, "Upload failed", 500);
    }
    return http::error(w, "Invalid stream: " + begin.error().message(), 400);
  }

  auto snapshots = db().GetSnapshotsByClient(clientID);
  if (!snapshots.ok()) {
    log::line("Error getting snapshots: " + snapshots.error().message());
    return http::error(w, "Upload failed", 500);
  }
  chains::StoreKind kind = chainKind(backend->kind().type);
  auto records = chainRecords(*snapshots);
  std::string target = storage::localDatasetOf(storageKey);
  if (!begin->full()) {
    auto base = chains::heldBase(records, datasetName, kind, begin->fromguid);
    if (!base.ok()) return http::error(w, kFullNeeded + base.error().message(), 409);
    if (kind == chains::StoreKind::kLocal && base->location != target) {
      return http::error(w, std::string(kFullNeeded) + "the stream's base is held in another dataset than its key names",
                         409);
    }
  } else if (kind == chains::StoreKind::kLocal) {
    for (const auto& rec : records) {
      if (rec.kind == chains::StoreKind::kLocal && rec.location == target) {
        return http::error(w, std::string(kFullNeeded) +
                                  "a full stream needs a dataset of its own; negotiate it as a full backup",
                           409);
      }
    }
  }

  Result<StoredSize> stored = [&] {
    metrics::GaugeHold inProgress(metrics::server().uploadsInProgress.get());
    return backend->Store(storageKey, stream, r.contentLength(), *codec, StreamRecord{});
  }();
  outcome.bytes = body.count();
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!stored.ok()) {
    log::line("Error uploading to " + backend->kind().storeName + ": " + stored.error().message());
    outcome.error = stored.error().message();
    metrics::recordUpload(outcome);
    if (budget.exceeded()) return http::error(w, "Stream exceeds the client's quota", 413);
    return http::error(w, "Upload failed", 500);
  }
  outcome.success = true;
  metrics::recordUpload(outcome);
  if (!stored->queryError.empty()) log::line("Error getting object size: " + stored->queryError);
  int64_t size = stored->size;

  SnapshotMetadata meta;
  meta.ClientID = clientID;
  meta.SnapshotID = storageKey;
  meta.Timestamp = toLocal(now());
  meta.SizeBytes = size;
  meta.DatasetName = datasetName;
  meta.StorageKey = storageKey;
  meta.StorageType = backend->kind().type;
  meta.Compressed = compressed;
  meta.Codec = codecName(*codec);
  // What the stream is, whatever the headers said.
  meta.Incremental = !begin->full();
  meta.BaseSnapshot = baseSnapshot;
  meta.ToGuid = begin->toguid;
  meta.FromGuid = begin->fromguid;
  meta.ToName = begin->toname;
  auto saved = db().SaveSnapshot(meta);
  if (!saved.ok()) {
    log::line("Error saving snapshot metadata: " + saved.error().message());
    // A stream without a record would be kept but never listed, restored or
    // rotated, and the client would bookmark a backup nobody knows of.
    Status removed = backend->Discard(storageKey);
    if (removed.ok()) {
      log::line("Removed unrecorded snapshot: " + storageKey);
    } else {
      log::line(strf("Error removing unrecorded snapshot %s: %s", storageKey.c_str(),
                     removed.error().message().c_str()));
    }
    return http::error(w, "Failed to record snapshot", 500);
  }

  auto [count, bytes] = rotateLocked(clientID);
  if (count > 0) {
    log::line(strf("Rotation: deleted %d snapshots, reclaimed %.2f MB for client %s", count,
                   static_cast<double>(bytes) / 1048576.0, clientID.c_str()));
  }
  http::respondJSON(w, 200, json::Value::map({{"deleted_count", count},
                                              {"message", "Snapshot uploaded successfully"},
                                              {"reclaimed_bytes", bytes},
                                              {"size", size},
                                              {"success", true}}));
}

}  // namespace floe
