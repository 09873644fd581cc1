// Upload negotiation: admission against the quota, counting what chain-safe
// retention will free once the upload is stored; whether the client must
// send a full stream; and a storage key handed out once.
#include <nlohmann/json.hpp>
#include <algorithm>
#include <limits>
#include <set>

#include "common/codec.h"
#include "common/encoding.h"
#include "common/strings.h"
#include "metrics/server_metrics.h"
#include "server/core/chain_records.h"
#include "server/core/retention.h"
#include <algorithm>

#include "server/api/client_api.h"
#include "server/api/quota.h"
#include "server/api/records.h"
#include "server/core/request_body.h"
#include "server/db/database.h"
#include "server/http/respond_json.h"
#include "server/storage/chains.h"
#include "server/storage/keys.h"

namespace floe {

namespace {

// What a client is told to wait when every upload slot is taken.
constexpr int kUploadRetrySeconds = 30;

void reply(http::ResponseWriter& w, int status, const UploadResponse& res) { http::respondJSON(w, status, toJSON(res)); }

// A refusal carries only "success" and "message" (and, refused for room,
// by how much).
void refuse(http::ResponseWriter& w, int status, std::string message, int64_t shortfall = 0) {
  UploadResponse res;
  res.Message = std::move(message);
  res.ShortfallBytes = shortfall;
  reply(w, status, res);
}

// "7 days", "36 hours", "90 seconds": a floor as the refusal names it.
std::string durationText(int64_t seconds) {
  if (seconds >= 86400 && seconds % 86400 == 0) return strf("%lld days", static_cast<long long>(seconds / 86400));
  if (seconds >= 3600 && seconds % 3600 == 0) return strf("%lld hours", static_cast<long long>(seconds / 3600));
  return strf("%lld seconds", static_cast<long long>(seconds));
}

// A base guid as the client sent it (decimal text); 0 is no guid.
std::optional<uint64_t> parseGuid(const std::string& text) {
  auto v = parseUint64(text);
  if (!v || *v == 0) return std::nullopt;
  return v;
}

}  // namespace

void ClientAPI::HandleUpload(http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "POST") return http::error(w, "Method not allowed", 405);
  UploadRequest req;
  Status decoded = decodeJSONBody(r, {{"client_id", &req.ClientID},
                                      {"api_key", &req.APIKey},
                                      {"dataset_name", &req.DatasetName},
                                      {"timestamp", &req.Timestamp},
                                      {"compressed", &req.Compressed},
                                      {"estimated_size", &req.EstimatedSize},
                                      {"incremental", &req.Incremental},
                                      {"base_snapshot", &req.BaseSnapshot},
                                      {"codec", &req.Codec},
                                      {"base_guid", &req.BaseGuid},
                                      {"raw", &req.Raw},
                                      {"resumable", &req.Resumable},
                                      {"discard_resume", &req.DiscardResume},
                                      {"full_estimated_size", json::Nested([&req](const nlohmann::json& v) {
                                         if (!v.is_number_integer()) return Status(Error("not an integer"));
                                         req.FullEstimatedSize = v.get<int64_t>();
                                         return okStatus();
                                       })}});
  if (!decoded.ok()) return refuse(w, 400, "Invalid request");
  // Every refusal from here on is counted under its reason.
  auto no = [&](int status, std::string message, int64_t shortfall = 0) {
    countRefusal("negotiation", metrics::refusalReason(status, message), req.ClientID);
    refuse(w, status, std::move(message), shortfall);
  };
  if (throttled(r, w, req.ClientID, true)) return countRefusal("negotiation", "throttled", req.ClientID);
  if (!authenticate(r, req.ClientID, req.APIKey)) return no(401, "Authentication failed");
  // A negative estimate would lower the sum the quota is checked against.
  if (req.EstimatedSize < 0) return no(400, "estimated_size must not be negative");

  int64_t estimate = req.EstimatedSize == 0 ? int64_t{1} << 30 : req.EstimatedSize;
  auto client = db().GetClient(req.ClientID);
  if (!client.ok() || !client->has_value()) return no(403, "Client not found");
  const ClientConfig& cfg = **client;
  if (answeredElsewhere(r, w, cfg)) return;
  // A client whose id or dataset cannot name what its store keeps would be
  // handed keys it then fails to store under.
  if (const StorageKind* kind = storage().kind(cfg.StorageType); kind && kind->nameProblem) {
    if (std::string why = kind->nameProblem(cfg.ClientID, cfg.Dataset); !why.empty()) {
      return no(400, "Client cannot be stored: " + why);
    }
  }
  // An interrupted upload of this dataset goes first: the client continues
  // it (the reply says how), or it is given up and this negotiation goes on.
  if (offerResume(req, cfg, w)) return;
  auto snapshots = db().GetChainRows(req.ClientID);
  if (!snapshots.ok()) return no(500, "Failed to get client configuration");
  auto usage = db().GetClientUsage(req.ClientID);
  int64_t used = usage.ok() ? *usage : 0;

  // A client that asks for zstd sends it only because this reply offers it,
  // so its object is named for zstd.
  // Any other name asked for gets LZ4, what a compressed upload always was.
  StreamCodec codec = streamCodec(req.Compressed, req.Codec).value_or(StreamCodec::kLz4);
  const std::vector<ChainRow>& oldestFirst = *snapshots;
  chains::UploadIntent intent;
  intent.dataset = req.DatasetName;
  intent.model = storage().chainModel(cfg.StorageType);
  intent.incremental = req.Incremental;
  intent.baseGuid = parseGuid(req.BaseGuid);
  intent.estimate = estimate;
  intent.fullEstimate = req.FullEstimatedSize;
  intent.raw = req.Raw;
  // A compressed stream stores less than its dry-run estimate says: it is
  // admitted on what this client's streams of its codec actually stored.
  intent.compressed = codec != StreamCodec::kNone;
  if (intent.compressed) intent.storedRatio = storedRatioOf(oldestFirst, codecName(codec));
  const chains::Limits limits = limitsFor(cfg, used, server_.retention());
  chains::Index index(chainRecords(oldestFirst, storage()));
  chains::Admission admission = index.admit(limits, intent);
  // A stream stored after the base that no record names (a receive that
  // committed after a crash, a snapshot whose record an administrator
  // removed) would make the incremental fail in the store: it is removed
  // when the leftover rule lets it go, otherwise the client is asked for a
  // full in a place of its own.
  if (admission.verdict == chains::Admission::Verdict::kAdmit && admission.base) {
    if (StorageBackend* b = storage().choose(cfg.StorageType, StorageUse::kReceive)) {
      if (const ChainRow* base = rowOf(oldestFirst, admission.base->id)) {
        std::optional<std::string> blocked;
        {
          auto held = server_.clientLocks().lock(req.ClientID);
          blocked = clearAfterBase(cfg, *b, base->StorageKey);
        }
        if (blocked) {
          intent.baseGuid = std::numeric_limits<uint64_t>::max();  // a guid no record holds
          admission = index.admit(limits, intent);
          if (admission.verdict == chains::Admission::Verdict::kFullRequired) admission.reason = *blocked;
        }
      }
    }
  }
  // A refusal for room says by how much in "shortfall_bytes".
  if (admission.verdict == chains::Admission::Verdict::kQuotaExceeded) {
    return no(403,
                  strf("Quota exceeded: using %lld/%lld bytes", static_cast<long long>(used),
                       static_cast<long long>(cfg.MaxSizeBytes)),
                  admission.shortfall);
  }
  if (admission.verdict == chains::Admission::Verdict::kRetentionFloor) {
    // No client key can make room by having younger backups deleted.
    return no(403,
                  strf("Quota exceeded: retention floor: the room needed is held by snapshots younger than %s; "
                       "the upload needs %lld bytes more than the quota leaves",
                       durationText(limits.floor).c_str(), static_cast<long long>(admission.shortfall)),
                  admission.shortfall);
  }

  const std::string& type = cfg.StorageType;
  StorageBackend* backend = storage().choose(type, StorageUse::kNegotiate);
  if (!backend) {
    // Only a kind this server knows but does not run is refused here.
    const StorageKind* kind = storage().kind(type);
    std::string label = kind ? kind->label : type;
    return no(500, label + " storage requested but " + label + " backend is not configured on server");
  }

  // The slot is handed out here and taken by the stream (see UploadSlots).
  switch (server_.uploadSlots().reserve(req.ClientID, req.DatasetName)) {
    case UploadSlots::Outcome::kGranted:
      break;
    case UploadSlots::Outcome::kBusy:
      w.headers().set("Retry-After", std::to_string(kUploadRetrySeconds));
      return no(503, "Too many uploads in progress, retry later");
    case UploadSlots::Outcome::kSameDataset:
      return no(409, "An upload of this dataset is already in progress");
  }

  bool fullRequired = admission.verdict == chains::Admission::Verdict::kFullRequired;
  Placement placement;
  placement.newChain = fullRequired || !req.Incremental;
  int64_t newestRow = -1;
  for (const auto& s : oldestFirst) {
    if (storage().chainModel(s.StorageType) == intent.model && s.DatasetName == req.DatasetName && s.RowID > newestRow) {
      newestRow = s.RowID;
      placement.newest = s.StorageKey;
    }
  }
  if (admission.base) {
    if (const ChainRow* base = rowOf(oldestFirst, admission.base->id)) placement.extends = base->StorageKey;
  }
  storage::Area area{req.ClientID, cfg.Dataset};
  std::string when = storage::keyTime();
  KeyLedger::Grant grant;
  grant.clientID = req.ClientID;
  grant.full = placement.newChain;
  grant.room = quotaRoom(cfg.MaxSizeBytes, used - admission.reclaimable);
  grant.estimate = req.EstimatedSize > 0 ? admission.estimate : -1;
  // A client that can continue a cut upload gets one stored so that it can.
  grant.resumable = req.Resumable;
  std::string key = keys_->issue(
      grant,
      [&](const std::string& suffix) { return backend->newKey(area, req.DatasetName, when + suffix, codec, placement); },
      // Asked of the database, not of the list above: a stream of this
      // client recorded since the list was read (its key already gone from
      // the ledger) must not have its key handed out again; a lookup that
      // fails cannot say, and the stream's own check on recording stands.
      [&](const std::string& k) {
        auto record = db().GetSnapshotByID(req.ClientID, k);
        return record.ok() && record->has_value();
      });

  UploadResponse res;
  res.Success = true;
  res.Message = "Ready to receive snapshot";
  res.UploadURL = "/upload-stream/" + req.ClientID;
  res.UploadMethod = backend->kind().uploadMethod;
  res.StorageKey = key;
  res.Codecs = acceptedCodecs();
  if (fullRequired && req.Incremental) {
    res.FullRequired = true;
    res.FullRequiredReason = admission.reason;
    countRefusal("negotiation", "full_required", req.ClientID);
  }
  reply(w, 200, res);
}

}  // namespace floe
