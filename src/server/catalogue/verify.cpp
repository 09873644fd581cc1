#include "server/catalogue/verify.h"

#include <algorithm>
#include <thread>

#include "common/strings.h"
#include "common/timefmt.h"
#include "common/zfs.h"
#include "metrics/server_metrics.h"
#include "server/core/server.h"
#include "common/codec.h"
#include "server/storage/local_backend.h"
#include "server/storage/stream_walk.h"

namespace floe::catalogue {

namespace {

// The stored bytes as they come from the store: counted, hashed, paced, and
// ended early on a stop.
class CheckedSource : public Reader {
 public:
  CheckedSource(Reader& in, const VerifyOptions& o) : in_(in), o_(o), start_(std::chrono::steady_clock::now()) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (o_.stop.stop_requested()) return Error("verification stopped");
    auto got = in_.read(buf, n);
    if (!got.ok()) return got;
    digest_.update(buf, *got);
    bytes_ += static_cast<int64_t>(*got);
    if (o_.progress) o_.progress(bytes_);
    pace();
    return got;
  }
  int64_t bytes() const { return bytes_; }
  std::string hexDigest() { return digest_.hexDigest(); }

 private:
  // Sleeps until the bytes read so far are within the rate (in steps, so a
  // stop is noticed).
  void pace() {
    if (o_.bytesPerSecond <= 0) return;
    auto due = start_ + std::chrono::microseconds(bytes_ * 1000000 / o_.bytesPerSecond);
    while (std::chrono::steady_clock::now() < due && !o_.stop.stop_requested()) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(due - std::chrono::steady_clock::now(),
                                                                                std::chrono::milliseconds(100)));
    }
  }

  Reader& in_;
  const VerifyOptions& o_;
  std::chrono::steady_clock::time_point start_;
  Sha256 digest_;
  int64_t bytes_ = 0;
};

bool looksMissing(const std::string& why) {
  return why.find("NoSuchKey") != std::string::npos || why.find("404") != std::string::npos ||
         why.find("does not exist") != std::string::npos;
}

Verdict verifyObject(StorageBackend& backend, const SnapshotMetadata& s, const VerifyOptions& o) {
  Verdict v;
  auto source = backend.Download(s.StorageKey);
  if (!source.ok()) {
    // Missing, or a store that cannot be asked now (nothing recorded then).
    std::string why = source.error().message();
    if (looksMissing(why)) v.result = "missing: " + why;
    return v;
  }
  CheckedSource raw(**source, o);
  std::optional<StreamCodec> codec = recordedCodec(s.Compressed, s.Codec);
  if (!codec) {
    v.result = "damaged: the record names a codec this server does not know (" + s.Codec + ")";
    return v;
  }
  std::unique_ptr<Reader> decoded = decodingReader(*codec, raw);
  auto walked = stream::walkStream(*decoded);
  Status closed = (*source)->close();
  if (o.stop.stop_requested()) return v;
  v.bytes = raw.bytes();
  if (!walked.ok()) {
    std::string why = walked.error().message();
    // The store answered that there is no such object (a download begins
    // before its first bytes tell).
    if (raw.bytes() == 0 && looksMissing(why)) {
      v.result = "missing: " + why;
      return v;
    }
    // A store that failed mid-read says nothing of the stream.
    if (!closed.ok() && !looksMissing(closed.error().message())) return v;
    v.result = "damaged: " + why;
    return v;
  }
  v.sha256 = raw.hexDigest();
  if (!s.Sha256.empty() && v.sha256 != s.Sha256) {
    v.result = "damaged: the stored bytes have another digest than the one recorded at upload";
    return v;
  }
  if (s.SizeBytes >= 0 && v.bytes != s.SizeBytes) {
    v.result = strf("damaged: %lld bytes stored, %lld recorded", static_cast<long long>(v.bytes),
                    static_cast<long long>(s.SizeBytes));
    return v;
  }
  if (s.ToGuid && walked->toguid != *s.ToGuid) {
    v.result = strf("damaged: the stream carries guid %llu, the record %llu",
                    static_cast<unsigned long long>(walked->toguid), static_cast<unsigned long long>(*s.ToGuid));
    return v;
  }
  v.result = "ok";
  return v;
}

Verdict verifyReceived(const SnapshotMetadata& s) {
  Verdict v;
  auto g = zfs::guid(s.StorageKey);
  if (!g.ok()) {
    std::string why = g.error().message();
    v.result = looksMissing(why) ? "missing: the snapshot is not on the pool" : "";
    return v;
  }
  if (s.ToGuid && *g != *s.ToGuid) {
    v.result = strf("damaged: the snapshot has guid %llu, the record %llu", static_cast<unsigned long long>(*g),
                    static_cast<unsigned long long>(*s.ToGuid));
    return v;
  }
  v.result = "ok";
  return v;
}

}  // namespace

Verdict verifySnapshot(Server& server, const SnapshotMetadata& s, const VerifyOptions& o) {
  StorageBackend* backend = server.storage().choose(s.StorageType, StorageUse::kExisting);
  if (!backend) return {};
  if (server.storage().chainModel(s.StorageType) == chains::ChainModel::kStandAlone) return verifyReceived(s);
  return verifyObject(*backend, s, o);
}

VerifyTotals verifyRecords(Server& server, const std::vector<SnapshotMetadata>& records, const VerifyOptions& o,
                           const std::function<void(size_t, const SnapshotMetadata&)>& starting) {
  VerifyTotals t;
  for (size_t i = 0; i < records.size() && !o.stop.stop_requested(); ++i) {
    const SnapshotMetadata& s = records[i];
    if (starting) starting(i, s);
    Verdict v = verifySnapshot(server, s, o);
    if (v.result.empty()) {
      if (!o.stop.stop_requested()) t.errors.push_back("could not check " + s.StorageKey + " now");
      continue;
    }
    ++t.checked;
    metrics::server().verifications.with({v.result == "ok" ? "ok" : v.result.substr(0, v.result.find(':'))}).inc();
    Status st = server.db().RecordVerification(s.ClientID, s.SnapshotID, now(), v.result);
    if (!st.ok()) t.errors.push_back("cannot record the verification of " + s.StorageKey + ": " + st.error().message());
    if (v.result == "ok") {
      ++t.sound;
      if (s.Sha256.empty() && !v.sha256.empty()) (void)server.db().SetSnapshotDigest(s.ClientID, s.SnapshotID, v.sha256);
    } else {
      t.bad.push_back(strf("client %s snapshot %s (%s): %s", s.ClientID.c_str(), s.SnapshotID.c_str(),
                           s.StorageKey.c_str(), v.result.c_str()));
    }
  }
  return t;
}

std::vector<SnapshotMetadata> dueForVerification(Server& server, std::chrono::milliseconds interval, size_t limit,
                                                 DueScope scope) {
  // Records of other servers' pools are passed over, so more are read.
  const size_t asked = scope == DueScope::kAll ? limit : limit * 10;
  auto due = server.db().GetSnapshotsDueForVerification(now() - interval, static_cast<int64_t>(asked));
  if (!due.ok()) return {};
  std::vector<SnapshotMetadata> out;
  for (auto& s : *due) {
    if (out.size() >= limit) break;
    const bool local = s.StorageType == localStorageKind().type;
    if (scope == DueScope::kSharedStores && local) continue;
    if (scope == DueScope::kOwnPools && (!local || !server.poolHere(s.ClientID, s.StorageType))) continue;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace floe::catalogue
