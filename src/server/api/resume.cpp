// Interrupted uploads that continue instead of starting over. An upload the
// client can resume is stored resumably: the local pool's receive keeps what
// arrived (`zfs recv -s`, its resume token), the object store keeps its open
// multipart upload and a checkpoint after every stored part (the offset of
// the send stream where it ends). Both are recorded in the catalogue, one per
// client and dataset. The client's next negotiation of that dataset is
// offered the rest; nothing is recorded as a snapshot until the whole stream
// is stored, as for any upload. A state that expired (RESUME_TTL) or whose
// snapshot the client no longer has is given up cleanly.
#include <chrono>

#include "common/log.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "server/api/client_api.h"
#include "server/api/quota.h"
#include "server/api/records.h"
#include "server/db/database.h"
#include "server/http/respond_json.h"
#include "server/storage/checkpoint_text.h"

namespace floe {

namespace {

UploadResponse refusal(const std::string& message) {
  UploadResponse r;
  r.Success = false;
  r.Message = message;
  return r;
}

json::Value guidText(const std::optional<uint64_t>& g) {
  return g ? json::Value(std::to_string(*g)) : json::Value();
}

}  // namespace

bool ClientAPI::resumeExpired(const ResumableUpload& u) const {
  return now() - u.UpdatedAt.instant > std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.resumeTTL);
}

void ClientAPI::discardResumable(const ResumableUpload& u, const std::string& why) {
  auto held = server_.clientLocks().lock(u.ClientID);
  // Read again under the lock: an upload may have just continued it.
  auto now = db().GetResumable(u.ClientID, u.DatasetName);
  if (!now.ok() || !now->has_value() || (*now)->StorageKey != u.StorageKey) return;
  std::optional<StoreCheckpoint> cp;
  if (!u.Checkpoint.empty()) cp = storage::checkpointFromText(u.Checkpoint);
  if (StorageBackend* backend = storage().choose(u.StorageType, StorageUse::kReceive)) {
    Status st = backend->AbandonStore(u.StorageKey, cp ? &*cp : nullptr);
    if (!st.ok()) {
      log::line(strf("Resume: cannot give up the interrupted upload of %s: %s", u.StorageKey.c_str(),
                     st.error().message().c_str()));
    }
  }
  Status gone = db().DeleteResumable(u.ClientID, u.DatasetName);
  if (!gone.ok()) log::line("Resume: cannot forget " + u.StorageKey + ": " + gone.error().message());
  log::line(strf("Resume: gave up the interrupted upload %s of client %s (%s)", u.StorageKey.c_str(),
                 u.ClientID.c_str(), why.c_str()));
}

bool ClientAPI::offerResume(const UploadRequest& req, const ClientConfig& cfg, http::ResponseWriter& w) {
  auto pending = db().GetResumable(cfg.ClientID, req.DatasetName);
  if (!pending.ok() || !pending->has_value()) return false;
  const ResumableUpload u = **pending;
  StorageBackend* backend = storage().choose(u.StorageType, StorageUse::kReceive);
  std::optional<std::string> token;
  std::optional<StoreCheckpoint> cp;
  if (backend) {
    auto t = backend->resumeToken(u.StorageKey);
    if (t.ok()) token = *t;
    if (!u.Checkpoint.empty()) cp = storage::checkpointFromText(u.Checkpoint);
  }
  const bool continuable = backend && (token || (cp && cp->decoded >= 0));
  std::string why = !backend          ? "its store is not configured"
                    : resumeExpired(u) ? "it expired"
                    : req.DiscardResume ? "the client no longer has its snapshot"
                    : !req.Resumable    ? "the client cannot continue it"
                    : !continuable      ? "the store kept nothing to continue"
                                        : "";
  if (!why.empty()) {
    discardResumable(u, why);
    return false;
  }
  switch (server_.uploadSlots().reserve(cfg.ClientID, req.DatasetName)) {
    case UploadSlots::Outcome::kGranted:
      break;
    case UploadSlots::Outcome::kBusy:
      countRefusal("negotiation", "busy", cfg.ClientID);
      w.headers().set("Retry-After", "30");
      http::respondJSON(w, 503, toJSON(refusal("Too many uploads in progress, retry later")));
      return true;
    case UploadSlots::Outcome::kSameDataset:
      countRefusal("negotiation", "busy", cfg.ClientID);
      http::respondJSON(w, 409, toJSON(refusal("An upload of this dataset is already in progress")));
      return true;
  }
  auto usage = db().GetClientUsage(cfg.ClientID);
  KeyLedger::Grant grant;
  grant.clientID = cfg.ClientID;
  grant.full = !u.FromGuid || *u.FromGuid == 0;
  grant.room = quotaRoom(cfg.MaxSizeBytes, usage.ok() ? *usage : 0);
  grant.estimate = u.EstimatedSize.value_or(-1);
  grant.resumable = true;
  grant.resume = true;
  std::string key = keys_->reissue(u.StorageKey, grant);
  if (key.empty()) {
    countRefusal("negotiation", "busy", cfg.ClientID);
    http::respondJSON(w, 409, toJSON(refusal("An upload of this dataset is already in progress")));
    return true;
  }
  UploadResponse res;
  res.Success = true;
  res.Message = "Resumable upload found";
  res.UploadURL = "/upload-stream/" + cfg.ClientID;
  res.UploadMethod = backend->kind().uploadMethod;
  res.StorageKey = key;
  res.Codecs = acceptedCodecs();
  // What the client sends: the same snapshot, from where the stored part
  // ends. With a token, what `zfs send -t TOKEN` makes; with an offset, the
  // send stream (from the same base) from that byte on, framed afresh.
  res.Resume = json::Value::record({
      {"storage_key", key},
      {"snapshot", u.ToName},
      {"toguid", guidText(u.ToGuid)},
      {"fromguid", guidText(u.FromGuid)},
      {"base_snapshot", u.BaseSnapshot},
      {"codec", u.Codec},
      {"raw", u.Raw},
      {"token", token ? json::Value(*token) : json::Value()},
      {"offset", !token && cp ? json::Value(cp->decoded) : json::Value()},
  });
  log::line(strf("Resume: offered the interrupted upload %s to client %s (%s)", key.c_str(), cfg.ClientID.c_str(),
                 token ? "from its receive's token" : strf("from byte %lld", static_cast<long long>(cp->decoded)).c_str()));
  http::respondJSON(w, 200, toJSON(res));
  return true;
}

}  // namespace floe
