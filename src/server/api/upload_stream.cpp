// The streaming upload, as a fixed sequence of steps. The order is the
// contract and is written once, in HandleUploadStream:
//
//   1. authenticate   the client named by the path, with its key
//   2. admit the key  a storage key negotiation handed to this client, in its
//                     area, a codec this server knows, a free upload slot,
//                     and a declared length within the room admitted
//   3. peek           the stream's BEGIN record, before a byte is stored
//   4. check the base an incremental only on a base the server holds (and,
//                     on the local pool, nothing unrecorded after it)
//   5. store          the whole stream with its record beside it, its
//                     SHA-256 taken as it streams, then the record sealed
//   6. record         the snapshot's row, or the stream removed again
//   7. rotate         what retention frees now that it is stored: marked at
//                     once, its data deleted after the reply
//   8. reply
//
// Each step either passes or ends the request with its refusal; nothing is
// recorded unless every step before the record passed.
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "common/encoding.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "metrics/server_metrics.h"
#include "server/core/chain_records.h"
#include "server/api/client_api.h"
#include "server/api/quota.h"
#include "server/db/database.h"
#include "server/http/respond_json.h"
#include "server/storage/checkpoint_text.h"
#include "server/storage/chains.h"
#include "server/storage/keys.h"
#include "server/storage/leftovers.h"
#include "server/storage/stream_begin.h"
#include "server/storage/stream_walk.h"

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

constexpr const char* kFullNeeded = "Full backup required: ";

// What is sent to a client told to come back later.
constexpr int kBusyRetrySeconds = 30;

}  // namespace

// Everything the steps learn about one upload, in the order they learn it.
struct ClientAPI::Upload {
  explicit Upload(http::Request& req) : r(req), raw(req) {}

  http::Request& r;
  // From the request.
  std::string clientID, apiKey, storageKey, datasetName, baseSnapshot;
  bool compressed = false;
  std::optional<StreamCodec> codec;
  // Step 1.
  ClientConfig client;
  // A continuation of an interrupted upload (X-Resume), and the offset of
  // the send stream its body begins at (X-Resume-Offset).
  bool resume = false;
  int64_t resumeOffset = -1;
  // Step 2.
  StorageBackend* backend = nullptr;
  std::optional<KeyLedger::Claim> claim;  // holds the key until the upload ends
  KeyLedger::Grant grant;
  std::optional<ResumableUpload> pending;       // the interrupted upload continued
  std::optional<StoreCheckpoint> checkpoint;    // where its store stood (a store that resumes from an offset)
  UploadSlots::Lease slot;
  int64_t allowance = 0;
  // Step 3 on: the body as the store reads it, budgeted, counted, hashed.
  Body raw;
  std::optional<ByteBudgetReader> budget;
  std::optional<CountingReader> counted;
  std::optional<DigestReader> digest;
  std::optional<stream::BeginPeekReader> stream;
  Reader* input = nullptr;  // what the store reads
  std::optional<stream::BeginRecord> begin;
  bool rawStream = false;  // a raw (encrypted) send stream, by its BEGIN record's feature flags
  std::optional<ClientLocks::Held> lock;
  // Step 5.
  StreamRecord record;
  int64_t size = 0;
  // Step 7.
  Rotation rotation;
};

std::optional<Refusal> ClientAPI::readUploadRequest(Upload& up) {
  http::Request& r = up.r;
  if (r.method() != "POST") return Refusal{405, "Method not allowed"};
  // The path segment after the prefix is the id (an empty one fails to
  // authenticate like any unknown id).
  const std::string prefix = "/upload-stream/";
  if (r.path().compare(0, prefix.size(), prefix) != 0) return Refusal{400, "Invalid URL"};
  up.clientID = r.path().substr(prefix.size());
  size_t slash = up.clientID.find('/');
  if (slash != std::string::npos) up.clientID.resize(slash);
  up.apiKey = r.header("X-API-Key");
  up.storageKey = r.header("X-Storage-Key");
  up.datasetName = r.header("X-Dataset-Name");
  up.compressed = r.header("X-Compressed") == "true";
  up.codec = streamCodec(up.compressed, r.header("X-Compression"));
  up.baseSnapshot = r.header("X-Base-Snapshot");
  up.resume = r.header("X-Resume") == "true";
  if (std::string at = r.header("X-Resume-Offset"); !at.empty()) {
    auto n = parseInt64(at);
    if (!n || *n < 0) return Refusal{400, "Invalid X-Resume-Offset"};
    up.resumeOffset = *n;
  }
  return std::nullopt;
}

std::optional<Refusal> ClientAPI::authenticateUpload(Upload& up) {
  if (!authenticate(up.r, up.clientID, up.apiKey)) return Refusal{401, "Unauthorized"};
  auto client = db().GetClient(up.clientID);
  if (!client.ok() || !client->has_value()) return Refusal{404, "Client not found"};
  up.client = **client;
  std::string location;
  if (auto elsewhere = heldElsewhere(up.client, &location, up.r)) {
    elsewhere->location = location;
    return elsewhere;
  }
  return std::nullopt;
}

std::optional<Refusal> ClientAPI::admitKey(Upload& up) {
  up.backend = storage().choose(up.client.StorageType, StorageUse::kReceive);
  if (!up.backend) {
    log::line("Error: Storage type " + up.client.StorageType + " not configured");
    return Refusal{500, "Storage type not configured"};
  }
  // Nothing is stored outside the client's own area, whatever key it sends.
  if (!up.backend->inArea({up.clientID, up.client.Dataset}, up.storageKey)) {
    return Refusal{403, "Storage key outside the client's storage area"};
  }
  if (!up.codec) return Refusal{400, "Unsupported compression"};
  // Only under a key negotiation handed to this client: skipping negotiation
  // would skip the quota admission, and a reused key would overwrite a stream.
  auto grant = keys_->claim(up.clientID, up.storageKey, [&](const std::string& k) {
    auto record = db().GetSnapshotByID(up.clientID, k);
    return record.ok() && record->has_value();
  });
  if (!grant.ok()) return Refusal{403, "Storage key refused: " + grant.error().message()};
  up.grant = *grant;
  up.claim.emplace(std::move(*grant));
  // A key handed out to continue an interrupted upload takes only its
  // continuation, and a continuation only such a key.
  if (up.resume != up.grant.resume) {
    return Refusal{409, up.resume ? "Nothing to resume under this key: negotiate again"
                                  : "The key continues an interrupted upload: send it with X-Resume"};
  }
  if (up.resume) {
    auto pending = db().GetResumable(up.clientID, up.datasetName);
    if (!pending.ok() || !pending->has_value() || (*pending)->StorageKey != up.storageKey) {
      return Refusal{409, "Nothing to resume under this key: negotiate again"};
    }
    up.pending = **pending;
    if (!up.pending->Checkpoint.empty()) up.checkpoint = storage::checkpointFromText(up.pending->Checkpoint);
  }

  // The stream holds its slot (the negotiation's reservation, or a free one)
  // until it has been stored and recorded or has failed.
  switch (server_.uploadSlots().claim(up.clientID, up.datasetName)) {
    case UploadSlots::Outcome::kGranted:
      up.slot = UploadSlots::Lease(&server_.uploadSlots(), up.clientID, up.datasetName);
      break;
    case UploadSlots::Outcome::kBusy:
      return Refusal{503, "Too many uploads in progress, retry later", kBusyRetrySeconds};
    case UploadSlots::Outcome::kSameDataset:
      return Refusal{409, "An upload of this dataset is already in progress"};
  }

  // The stream may bring the room admitted at negotiation (quota - usage +
  // what retention frees once it is stored), and a margin for estimates that
  // fell short; past that it fails and nothing is recorded.
  int64_t room = up.grant.room;
  if (room < 0) {
    auto usage = db().GetClientUsage(up.clientID);
    room = quotaRoom(up.client.MaxSizeBytes, usage.ok() ? *usage : 0);
  }
  up.allowance = streamAllowance(room, up.client.MaxSizeBytes, server_.quotaMarginPercent());
  if (up.r.contentLength() > up.allowance) {
    log::line("Error uploading to " + up.backend->kind().storeName + ": " + kStreamOverQuota);
    return Refusal{413, "Stream exceeds the client's quota"};
  }
  return std::nullopt;
}

std::optional<Refusal> ClientAPI::peekStream(Upload& up) {
  // However long the stream takes, it fails only when it stops moving or
  // falls below the server's rate floor.
  up.r.startLongTransfer();
  up.budget.emplace(up.raw, up.allowance);
  up.counted.emplace(*up.budget);
  up.digest.emplace(*up.counted, !up.backend->digestsStream());
  if (up.resume && up.checkpoint) {
    // The body continues the send stream from the stored part's end: there
    // is no BEGIN record to read; what the stream is, the first attempt read.
    if (up.resumeOffset != up.checkpoint->decoded) {
      return Refusal{409, strf("The stored part of the upload ends at byte %lld of the send stream; "
                               "the stream must continue from there",
                               static_cast<long long>(up.checkpoint->decoded))};
    }
    stream::BeginRecord b;
    b.toguid = up.pending->ToGuid.value_or(0);
    b.fromguid = up.pending->FromGuid.value_or(0);
    b.toname = up.pending->ToName;
    up.begin = b;
    up.rawStream = up.pending->Raw;
    up.input = &*up.digest;
    return std::nullopt;
  }
  up.stream.emplace(*up.digest, *up.codec);
  up.input = &*up.stream;
  auto begin = up.stream->peek();
  if (!begin.ok()) {
    if (up.stream->readFailed()) {
      log::line("Error uploading to " + up.backend->kind().storeName + ": " + begin.error().message());
      return Refusal{500, "Upload failed"};
    }
    return Refusal{400, "Invalid stream: " + begin.error().message()};
  }
  up.begin = *begin;
  up.rawStream = ((begin->versionInfo >> 2) & stream::kFeatureRaw) != 0;
  // A receive's continuation (zfs send -t) is of the same snapshot.
  if (up.resume && up.pending->ToGuid && begin->toguid != *up.pending->ToGuid) {
    return Refusal{409, "The stream is not the interrupted upload's snapshot"};
  }
  return std::nullopt;
}

std::optional<Refusal> ClientAPI::checkBase(Upload& up) {
  // From here to the record nothing else changes what is stored for the
  // client: no rotation deletes the base, no administrator's delete races
  // the receive.
  // Waited for only so long: another upload of the client holds it for as
  // long as that one runs.
  up.lock = clientLock(up.clientID);
  if (!up.lock) return Refusal{503, kClientBusyMessage, kClientBusyRetrySeconds};
  auto snapshots = db().GetChainRows(up.clientID);
  if (!snapshots.ok()) {
    log::line("Error getting snapshots: " + snapshots.error().message());
    return Refusal{500, "Upload failed"};
  }
  const chains::ChainModel model = up.backend->kind().chainModel;
  auto records = chainRecords(*snapshots, storage());
  std::string target = storage::localDatasetOf(up.storageKey);
  if (up.resume) {
    // Its base was checked when it began; it must still be held (an
    // administrator may have deleted it since): otherwise the interrupted
    // upload is given up and the client sends a full.
    if (!up.begin->full()) {
      chains::Index index(records);
      auto base = index.heldBase(up.datasetName, model, up.begin->fromguid, up.rawStream);
      if (!base.ok()) {
        up.lock.reset();
        discardResumable(*up.pending, "its base is no longer held");
        return Refusal{409, kFullNeeded + base.error().message()};
      }
    }
    return std::nullopt;
  }
  if (!up.begin->full()) {
    // A raw (encrypted) stream goes only on a raw chain, a plain one only on a plain chain.
    chains::Index index(records);
    auto base = index.heldBase(up.datasetName, model, up.begin->fromguid, up.rawStream);
    if (!base.ok()) return Refusal{409, kFullNeeded + base.error().message()};
    if (model == chains::ChainModel::kStandAlone && base->location != target) {
      return Refusal{409, std::string(kFullNeeded) + "the stream's base is held in another dataset than its key names"};
    }
    if (const ChainRow* held = rowOf(*snapshots, base->id)) {
      if (auto blocked = clearAfterBase(up.client, *up.backend, held->StorageKey)) {
        return Refusal{409, kFullNeeded + *blocked};
      }
    }
  } else if (model == chains::ChainModel::kStandAlone) {
    for (const auto& rec : records) {
      if (rec.model == chains::ChainModel::kStandAlone && rec.location == target) {
        return Refusal{409, std::string(kFullNeeded) +
                                "a full stream needs a dataset of its own; negotiate it as a full backup"};
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> ClientAPI::clearAfterBase(const ClientConfig& client, StorageBackend& backend,
                                                     const std::string& baseKey) {
  auto after = backend.storedAfter(baseKey);
  if (!after.ok()) {
    log::line(strf("Error listing what follows %s: %s", baseKey.c_str(), after.error().message().c_str()));
    return std::nullopt;  // the receive itself will tell
  }
  if (after->empty()) return std::nullopt;
  auto identity = db().GetCatalogueIdentity();
  if (!identity.ok()) return "the server cannot read its catalogue's identity";
  const int64_t nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  // Newest first: a rollback can only go back one snapshot at a time.
  for (auto it = after->rbegin(); it != after->rend(); ++it) {
    std::optional<StreamRecord> rec = it->record;
    if (!rec) {
      auto d = backend.describe(it->key);
      if (d.ok()) rec = *d;
    }
    storage::Leftover verdict = storage::judgeUnrecorded(*it, rec, {identity->ID, identity->Generation},
                                                         nowSeconds, settings_.leftoverFloorSeconds);
    if (verdict != storage::Leftover::kRemove) {
      log::line(strf("Unrecorded snapshot %s of client %s follows the base of an upload (%s); kept",
                     it->key.c_str(), client.ClientID.c_str(), storage::describe(verdict).c_str()));
      metrics::server().unrecordedKept.with({backend.kind().type}).inc();
      return "a snapshot the catalogue does not record (" + it->key + ", " + storage::describe(verdict) +
             ") follows the base on the server";
    }
    Status st = backend.Discard(it->key);
    if (!st.ok()) {
      log::line(strf("Error removing unrecorded snapshot %s: %s", it->key.c_str(), st.error().message().c_str()));
      return "a snapshot the catalogue does not record (" + it->key + ") follows the base and cannot be removed";
    }
    log::line(strf("Removed unrecorded snapshot %s of client %s (%s)", it->key.c_str(), client.ClientID.c_str(),
                   storage::describe(verdict).c_str()));
    metrics::server().unrecordedRemoved.with({backend.kind().type}).inc();
  }
  return std::nullopt;
}

std::optional<Refusal> ClientAPI::storeWithDigest(Upload& up) {
  auto generation = db().NextGeneration();
  auto identity = db().GetCatalogueIdentity();
  if (!generation.ok() || !identity.ok()) {
    log::line("Error reading the catalogue's identity: " +
              (generation.ok() ? identity.error().message() : generation.error().message()));
    return Refusal{500, "Upload failed"};
  }
  StreamRecord& rec = up.record;
  rec.clientID = up.clientID;
  rec.datasetName = up.datasetName;
  rec.snapshotID = up.storageKey;
  rec.time = formatRFC3339(ZonedTime{now(), 0, "UTC"});
  rec.codec = std::string(codecWireName(*up.codec));
  rec.toGuid = up.begin->toguid;
  rec.fromGuid = up.begin->fromguid;
  rec.toName = up.begin->toname;
  rec.raw = up.rawStream;
  rec.catalogueID = identity->ID;
  // A continuation stays the upload it continues, with its generation.
  rec.generation = up.resume ? up.pending->Generation : *generation;

  // Stored so that a cut can be continued: recorded in the catalogue before
  // the first byte, its checkpoint kept as the store reports one.
  const bool resumable = up.grant.resumable || up.resume;
  if (up.grant.resumable && !up.resume) {
    ResumableUpload u;
    u.ClientID = up.clientID;
    u.DatasetName = up.datasetName;
    u.StorageKey = up.storageKey;
    u.StorageType = up.backend->kind().type;
    u.Codec = rec.codec;
    u.ToGuid = rec.toGuid;
    u.FromGuid = rec.fromGuid;
    u.ToName = rec.toName;
    u.Raw = rec.raw;
    u.BaseSnapshot = up.baseSnapshot;
    if (up.grant.estimate >= 0) u.EstimatedSize = up.grant.estimate;
    u.Generation = rec.generation;
    Status saved = db().SaveResumable(u);
    if (!saved.ok()) log::line("Resume: cannot record " + up.storageKey + " as resumable: " + saved.error().message());
  }

  metrics::UploadOutcome outcome{up.clientID, up.datasetName, up.backend->kind().type, 0, 0, false, ""};
  auto started = std::chrono::steady_clock::now();
  Result<StoredSize> stored = [&] {
    metrics::GaugeHold inProgress(metrics::server().uploadsInProgress.get());
    StoreOptions options;
    options.codec = *up.codec;
    options.record = rec;
    options.sizeHint = up.grant.estimate;
    options.resumable = resumable;
    if (resumable) {
      const std::string client = up.clientID, dataset = up.datasetName;
      options.onCheckpoint = [this, client, dataset](const StoreCheckpoint& cp) {
        Status st = db().UpdateResumableCheckpoint(client, dataset, storage::checkpointText(cp));
        if (!st.ok()) log::line("Resume: cannot keep the checkpoint of " + cp.key + ": " + st.error().message());
      };
    }
    if (up.resume && up.checkpoint) options.resumeFrom = &*up.checkpoint;
    return up.backend->Store(up.storageKey, *up.input, up.r.contentLength(), options);
  }();
  outcome.bytes = up.counted->count();
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!stored.ok()) {
    log::line("Error uploading to " + up.backend->kind().storeName + ": " + stored.error().message());
    outcome.error = stored.error().message();
    metrics::recordUpload(outcome);
    if (resumable) keepOrForgetResumable(up);
    if (up.budget->exceeded()) return Refusal{413, "Stream exceeds the client's quota"};
    // What an operator can fix is said in the server's terms; the details
    // stay in the log.
    std::string why = up.backend->operatorReason(stored.error());
    return Refusal{500, why.empty() ? "Upload failed" : "Upload failed: " + why};
  }
  if (!stored->queryError.empty()) log::line("Error getting object size: " + stored->queryError);
  if (resumable) {
    Status gone = db().DeleteResumable(up.clientID, up.datasetName);
    if (!gone.ok()) log::line("Resume: cannot forget " + up.storageKey + ": " + gone.error().message());
  }
  up.size = stored->size;
  rec.size = stored->size;
  // The store's own digest where it takes one (it carries over a resumed
  // store), else the one taken as the body went by.
  rec.sha256 = !stored->sha256.empty() ? stored->sha256 : up.digest->hexDigest();
  // The sealed record is what marks the stream, in the store itself, as
  // stored whole; without it a rebuilt catalogue would not take it. A store
  // that refuses it (a policy that allows writes but not reads) still holds
  // the whole stream: it is recorded, and `catalogue check` names it.
  Status sealed = up.backend->Seal(up.storageKey, rec);
  if (!sealed.ok()) {
    log::line("Error sealing stored stream " + up.storageKey + " (it is recorded; `floekeep catalogue check` names it): " +
              sealed.error().message());
  }
  outcome.success = true;
  metrics::recordUpload(outcome);
  return std::nullopt;
}

void ClientAPI::keepOrForgetResumable(Upload& up) {
  // Kept only when the store has something to continue from: a receive's
  // partial state, or a checkpoint of stored parts.
  auto now = db().GetResumable(up.clientID, up.datasetName);
  if (!now.ok() || !now->has_value()) return;
  auto token = up.backend->resumeToken(up.storageKey);
  const bool kept = (token.ok() && token->has_value()) || !(*now)->Checkpoint.empty();
  if (kept) {
    log::line(strf("Resume: the upload %s of client %s can be continued", up.storageKey.c_str(), up.clientID.c_str()));
    return;
  }
  Status gone = db().DeleteResumable(up.clientID, up.datasetName);
  if (!gone.ok()) log::line("Resume: cannot forget " + up.storageKey + ": " + gone.error().message());
}

void ClientAPI::discardUnrecorded(StorageBackend& backend, const std::string& key) {
  // A stream without a record would be kept but never listed, restored or
  // rotated, and the client would bookmark a backup nobody knows of.
  Status removed = backend.Discard(key);
  if (removed.ok()) {
    log::line("Removed unrecorded snapshot: " + key);
  } else {
    log::line(strf("Error removing unrecorded snapshot %s: %s", key.c_str(), removed.error().message().c_str()));
  }
}

std::optional<Refusal> ClientAPI::recordStream(Upload& up) {
  SnapshotMetadata meta;
  meta.ClientID = up.clientID;
  meta.SnapshotID = up.storageKey;
  // Stored and compared in UTC.
  meta.Timestamp = ZonedTime{now(), 0, "UTC"};
  meta.SizeBytes = up.size;
  meta.DatasetName = up.datasetName;
  meta.StorageKey = up.storageKey;
  meta.StorageType = up.backend->kind().type;
  meta.Compressed = up.compressed;
  meta.Codec = codecName(*up.codec);
  // What the stream is, whatever the headers said.
  meta.Incremental = !up.begin->full();
  meta.BaseSnapshot = up.baseSnapshot.empty() && up.pending ? up.pending->BaseSnapshot : up.baseSnapshot;
  meta.ToGuid = up.begin->toguid;
  meta.FromGuid = up.begin->fromguid;
  meta.ToName = up.begin->toname;
  meta.Sha256 = up.record.sha256;
  meta.Raw = up.rawStream;
  meta.Generation = up.record.generation;
  if (up.grant.estimate >= 0) meta.EstimatedSize = up.grant.estimate;
  Status saved = db().SaveSnapshot(meta);
  if (!saved.ok()) {
    log::line("Error saving snapshot metadata: " + saved.error().message());
    discardUnrecorded(*up.backend, up.storageKey);
    return Refusal{500, "Failed to record snapshot"};
  }
  return std::nullopt;
}

void ClientAPI::HandleUploadStream(http::Request& r, http::ResponseWriter& w) {
  Upload up(r);
  auto refuse = [&](const Refusal& no) {
    countRefusal("upload", metrics::refusalReason(no.status, no.message), up.clientID);
    if (no.retryAfterSeconds > 0) w.headers().set("Retry-After", std::to_string(no.retryAfterSeconds));
    if (!no.location.empty()) w.headers().set("Location", no.location);
    http::error(w, no.message, no.status);
  };
  if (auto no = readUploadRequest(up)) return refuse(*no);
  // A throttled client is answered before its key is looked at.
  if (throttled(r, w, up.clientID)) return countRefusal("upload", "throttled", up.clientID);
  using Step = std::optional<Refusal> (ClientAPI::*)(Upload&);
  for (Step step : {&ClientAPI::authenticateUpload, &ClientAPI::admitKey, &ClientAPI::peekStream,
                    &ClientAPI::checkBase, &ClientAPI::storeWithDigest, &ClientAPI::recordStream}) {
    if (auto no = (this->*step)(up)) return refuse(*no);
  }
  up.rotation = rotateLocked(up.clientID, /*afterReply=*/true);
  up.lock.reset();
  up.slot.reset();
  std::map<std::string, json::Value> reply = {{"deleted_count", up.rotation.count},
                            {"message", "Snapshot uploaded successfully"},
                            {"reclaimed_bytes", up.rotation.bytes},
                            {"size", up.size},
                            {"success", true}};
  if (up.resume) reply.emplace("resumed", true);
  http::respondJSON(w, 200, json::Value::map(std::move(reply)));
}

}  // namespace floe
