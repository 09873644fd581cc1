#include "server/storage/s3_backend.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <set>

#include "common/encoding.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "server/storage/s3_client.h"
#include "server/storage/s3_listing.h"
#include "server/storage/s3_upload.h"
#include "server/storage/stream_record.h"

namespace floe {

struct S3Backend::Impl {
  std::shared_ptr<s3::Client> client;
  std::string bucket;
  S3Limits limits;

  s3::UploadLimits uploadLimits() const {
    s3::UploadLimits u;
    u.partSize = static_cast<size_t>(limits.partSize);
    u.maxParts = limits.maxParts;
    u.maxPartSize = limits.maxPartSize;
    u.maxObjectSize = limits.maxObjectSize;
    u.spoolDir = limits.spoolDir;
    u.afterDigest = limits.afterDigest;
    return u;
  }

  // The volumes after the first of the stream under `key` (KEY.v2, …), in order.
  Result<std::vector<s3::ListedObject>> laterVolumes(const std::string& key) {
    std::vector<std::pair<int, s3::ListedObject>> found;
    Status st = s3::listObjects(*client, bucket, key + ".v", [&](std::vector<s3::ListedObject>&& page) {
      for (auto& o : page) {
        std::string base;
        int n = s3::volumeOf(o.key, &base);
        if (n >= 2 && base == key) found.emplace_back(n, std::move(o));
      }
      return okStatus();
    });
    if (!st.ok()) return st.error();
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<s3::ListedObject> out;
    for (auto& [n, o] : found) out.push_back(std::move(o));
    return out;
  }
};

namespace {

constexpr std::string_view kMetaPrefix = "floe-";
// What the store allows for all user metadata together (names and values).
constexpr size_t kMetadataLimit = 2048;

// Values are sent as header text: bytes outside printable ASCII (and "%"
// itself, and blanks, which header parsing trims) are percent-encoded.
std::string encodeMetaValue(std::string_view v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (c <= 0x20 || c >= 0x7F || c == '%') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string decodeMetaValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size() + 0 && hexValue(v[i + 1]) >= 0 && hexValue(v[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(v[i + 1]) * 16 + hexValue(v[i + 2]));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// Folds the volumes of split streams into their stream, keeping the order of
// the streams' own keys.
std::vector<StoredStream> foldVolumes(std::vector<s3::ListedObject>&& objects) {
  std::vector<StoredStream> out;
  std::map<std::string, size_t> at;
  for (auto& o : objects) {
    std::string base;
    s3::volumeOf(o.key, &base);
    auto it = at.find(base);
    if (it == at.end()) {
      at.emplace(base, out.size());
      out.push_back(StoredStream{base, o.size, o.modified, std::nullopt});
      continue;
    }
    StoredStream& s = out[it->second];
    s.size = s.size < 0 || o.size < 0 ? -1 : s.size + o.size;
    s.modified = std::max(s.modified, o.modified);
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> recordMetadata(const StreamRecord& record, int volumes) {
  auto fields = storage::recordFields(record);
  if (volumes > 1) fields.push_back({"volumes", std::to_string(volumes)});
  auto build = [&](const std::vector<std::string>& leaveOut) {
    std::vector<std::pair<std::string, std::string>> hs;
    size_t total = 0;
    for (const auto& [name, value] : fields) {
      if (std::find(leaveOut.begin(), leaveOut.end(), name) != leaveOut.end()) continue;
      std::string h = "x-amz-meta-" + std::string(kMetaPrefix) + name;
      std::string v = encodeMetaValue(value);
      total += h.size() + v.size();
      hs.emplace_back(std::move(h), std::move(v));
    }
    return std::make_pair(hs, total);
  };
  // Long names of the sender's dataset could pass the limit: they are the
  // fields a catalogue can do without (the snapshot's key names its dataset).
  for (const auto& leaveOut : std::vector<std::vector<std::string>>{{}, {"toname"}, {"toname", "dataset"}}) {
    auto [hs, total] = build(leaveOut);
    if (total <= kMetadataLimit) return hs;
  }
  return {};
}

std::optional<StreamRecord> recordFromMetadata(const std::map<std::string, std::string>& metadata) {
  std::map<std::string, std::string> fields;
  for (const auto& [name, value] : metadata) {
    if (name.rfind(kMetaPrefix, 0) == 0) fields[name.substr(kMetaPrefix.size())] = decodeMetaValue(value);
  }
  return storage::recordFromFields(fields);
}

const StorageKind& s3StorageKind() {
  static const StorageKind kind{"s3", "S3", "S3", "s3", true, true, chains::ChainModel::kWholeChain};
  return kind;
}

std::string S3Backend::newKey(const storage::Area& area, const std::string& datasetName, const std::string& when,
                              StreamCodec codec, const Placement&) const {
  return storage::objectKey(area, datasetName, when, codec);
}

Result<std::vector<StoredStream>> S3Backend::listStored(const storage::Area& area) {
  std::vector<s3::ListedObject> objects;
  Status st = s3::listObjects(*impl_->client, impl_->bucket, area.clientID + "/", [&](std::vector<s3::ListedObject>&& page) {
    for (auto& o : page) objects.push_back(std::move(o));
    return okStatus();
  });
  if (!st.ok()) return st.error();
  return foldVolumes(std::move(objects));
}

Status S3Backend::listAll(
    const std::function<Status(const std::string& clientID, std::vector<StoredStream>&&)>& perClient) {
  // Names come in order, so each client's keys (one prefix) come together.
  std::string client;
  std::vector<s3::ListedObject> held;
  auto flush = [&]() -> Status {
    if (held.empty()) return okStatus();
    Status st = perClient(client, foldVolumes(std::move(held)));
    held.clear();
    return st;
  };
  FLOE_TRY(s3::listObjects(*impl_->client, impl_->bucket, "", [&](std::vector<s3::ListedObject>&& page) -> Status {
    for (auto& o : page) {
      size_t slash = o.key.find('/');
      if (slash == std::string::npos || slash == 0) continue;  // not under any client's prefix
      std::string_view owner(o.key.data(), slash);
      if (owner != client) {
        FLOE_TRY(flush());
        client = std::string(owner);
      }
      held.push_back(std::move(o));
    }
    return okStatus();
  }));
  return flush();
}

Result<std::vector<StoredStream>> S3Backend::listAll() {
  std::vector<StoredStream> out;
  Status st = listAll([&](const std::string&, std::vector<StoredStream>&& streams) {
    for (auto& s : streams) {
      // CLIENT/NAME.zfs[.lz4|.zst]: the form this server stores under.
      const std::string& k = s.key;
      bool ours = k.find('/') != std::string::npos && k.find('/') > 0 &&
                  ((k.size() > 4 && k.compare(k.size() - 4, 4, ".zfs") == 0) ||
                   (k.size() > 8 && k.compare(k.size() - 8, 8, ".zfs.lz4") == 0) ||
                   (k.size() > 8 && k.compare(k.size() - 8, 8, ".zfs.zst") == 0));
      if (ours) out.push_back(std::move(s));
    }
    return okStatus();
  });
  if (!st.ok()) return st.error();
  return out;
}

std::string S3Backend::operatorReason(const Error& e) const {
  return e.is(ErrorCode::kUnreachable) ? "S3 store unreachable" : "";
}

Result<std::optional<StreamRecord>> S3Backend::describe(const std::string& key) {
  auto info = impl_->client->headObjectInfo(impl_->bucket, key);
  if (!info.ok()) return info.error();
  return recordFromMetadata(info->metadata);
}

Status S3Backend::Seal(const std::string& key, const StreamRecord& record) {
  auto info = impl_->client->headObjectInfo(impl_->bucket, key);
  if (!info.ok()) return info.error();
  auto later = impl_->laterVolumes(key);
  if (!later.ok()) return later.error();
  auto meta = recordMetadata(record, static_cast<int>(later->size()) + 1);
  uint64_t size = static_cast<uint64_t>(info->size);
  if (size <= impl_->limits.copyLimit) {
    return impl_->client->copyObject(impl_->bucket, key, key, s3::kObjectContentType, meta);
  }
  // Past the copy limit a store may still take the copy onto itself: it
  // changes only metadata, in milliseconds, where a multipart copy moves
  // every byte again (18 s for 6 GiB on Ceph's gateway). A refusal changes
  // nothing.
  if (impl_->limits.copyPastLimit &&
      impl_->client->copyObject(impl_->bucket, key, key, s3::kObjectContentType, meta).ok()) {
    return okStatus();
  }
  // Otherwise the object is copied onto itself in parts, the new record
  // given at the start. The store replaces the object only when the copy
  // completes; a failed one leaves it as it was.
  auto id = impl_->client->createMultipartUpload(impl_->bucket, key, s3::kObjectContentType, meta);
  if (!id.ok()) return id.error();
  uint64_t piece = std::min<uint64_t>(impl_->limits.copyLimit, impl_->limits.maxPartSize);
  uint64_t parts = (size + piece - 1) / piece;
  if (parts > static_cast<uint64_t>(impl_->limits.maxParts)) piece = (size + impl_->limits.maxParts - 1) / impl_->limits.maxParts;
  std::vector<std::string> etags;
  for (uint64_t at = 0; at < size; at += piece) {
    uint64_t last = std::min(size, at + piece) - 1;
    auto etag = impl_->client->uploadPartCopy(impl_->bucket, key, *id, static_cast<int>(etags.size() + 1), key,
                                              static_cast<int64_t>(at), static_cast<int64_t>(last));
    if (!etag.ok()) {
      (void)impl_->client->abortMultipartUpload(impl_->bucket, key, *id);
      return etag.error();
    }
    etags.push_back(*etag);
  }
  Status done = impl_->client->completeMultipartUpload(impl_->bucket, key, *id, etags);
  if (!done.ok()) (void)impl_->client->abortMultipartUpload(impl_->bucket, key, *id);
  return done;
}

std::vector<std::string> S3Backend::sweepUnfinished(const std::vector<std::string>& ownedPrefixes,
                                                    int64_t initiatedBefore) {
  std::vector<std::string> lines;
  auto open = s3::listOpenUploads(*impl_->client, impl_->bucket);
  if (!open.ok()) {
    lines.push_back("cannot list open multipart uploads: " + open.error().message());
    return lines;
  }
  // The store stamps an upload with its own clock, which is the system's
  // time, not the server's (a test may move that).
  const int64_t nowSeconds = static_cast<int64_t>(std::time(nullptr));
  for (const auto& u : *open) {
    bool owned = std::any_of(ownedPrefixes.begin(), ownedPrefixes.end(),
                             [&](const std::string& p) { return !p.empty() && u.key.rfind(p, 0) == 0; });
    if (!owned) {
      lines.push_back("kept open multipart upload of " + u.key + ": not under a prefix of this server's clients");
      continue;
    }
    if (u.initiated <= 0 || u.initiated >= initiatedBefore) {
      lines.push_back(u.initiated <= 0 ? "kept open multipart upload of " + u.key + ": the store does not say when it began"
                                       : strf("kept open multipart upload of %s: begun %lld s ago, younger than the floor",
                                              u.key.c_str(), static_cast<long long>(nowSeconds - u.initiated)));
      continue;
    }
    Status st = impl_->client->abortMultipartUpload(impl_->bucket, u.key, u.uploadId);
    lines.push_back(st.ok() ? "aborted open multipart upload of " + u.key
                            : "cannot abort multipart upload of " + u.key + ": " + st.error().message());
  }
  return lines;
}

Status S3Backend::AbandonStore(const std::string& key, const StoreCheckpoint* cp) {
  if (!cp) return okStatus();
  Status st = AbandonUpload(cp->objectKey, cp->uploadId);
  for (int v = 1; v < cp->volume; ++v) {
    Status gone = Delete(s3::volumeKey(key, v));
    if (st.ok() && !gone.ok()) st = gone;
  }
  return st;
}

Status S3Backend::AbandonUpload(const std::string& key, const std::string& uploadId) {
  Status st = impl_->client->abortMultipartUpload(impl_->bucket, key, uploadId);
  // An upload already gone is what abandoning asks for.
  if (!st.ok() && st.error().message().rfind("NoSuchUpload", 0) == 0) return okStatus();
  return st;
}

bool S3Backend::inArea(const storage::Area& area, std::string_view key) const {
  return storage::inObjectArea(area, key);
}

bool S3Backend::mayTake(const storage::Area&, std::string_view, std::string_view) const { return true; }

Result<StoredSize> S3Backend::Store(const std::string& key, Reader& data, int64_t declaredLength,
                                    const StoreOptions& options) {
  CountingReader counted(data);
  s3::UploadRequest req;
  req.size = declaredLength;
  req.sizeHint = options.sizeHint;
  req.codec = options.codec;
  req.metadata = recordMetadata(options.record);
  if (options.record.clientID.empty()) req.metadata.clear();  // no record given: nothing to say
  req.onCheckpoint = options.onCheckpoint;
  req.resumeFrom = options.resumeFrom;
  auto up = s3::uploadStream(*impl_->client, impl_->bucket, key, counted, req, impl_->uploadLimits());
  // What the upload's connection thread freed stays in its allocator arena
  // otherwise: after a burst of uploads the server would keep its peak.
  malloc_trim(0);
  if (!up.ok()) return up.error();
  int64_t total = 0;
  for (int v = 1; v <= up->volumes; ++v) {
    auto stored = GetSize(s3::volumeKey(key, v));
    // What was stored by the upload's own count, never a guess: a size of -1
    // would corrupt the quota and usage figures.
    if (!stored.ok()) return StoredSize{up->size, stored.error().message(), up->sha256};
    total += *stored;
  }
  return StoredSize{total, "", up->sha256};
}

S3Backend::S3Backend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
S3Backend::~S3Backend() = default;

Status S3Backend::Upload(const std::string& key, Reader& data, int64_t size) {
  return s3::uploadObject(*impl_->client, impl_->bucket, key, data, size, impl_->uploadLimits());
}

Result<int64_t> S3Backend::GetSize(const std::string& key) { return impl_->client->headObject(impl_->bucket, key); }

namespace {

// The volumes of a split stream read one after the other; each GET is made
// when the one before it has ended.
class VolumeStream : public ReadCloser {
 public:
  VolumeStream(std::shared_ptr<s3::Client> c, std::string bucket, std::vector<std::string> keys)
      : client_(std::move(c)), bucket_(std::move(bucket)), keys_(std::move(keys)) {}
  ~VolumeStream() override { (void)close(); }
  Result<size_t> read(char* buf, size_t n) override {
    while (next_ <= keys_.size()) {
      if (!current_) {
        if (next_ == keys_.size()) return size_t{0};
        auto r = client_->getObject(bucket_, keys_[next_]);
        if (!r.ok()) return r.error();
        current_ = std::move(*r);
      }
      auto got = current_->read(buf, n);
      if (!got.ok() || *got > 0) return got;
      (void)current_->close();
      current_.reset();
      ++next_;
    }
    return size_t{0};
  }
  Status close() override {
    if (current_) {
      Status st = current_->close();
      current_.reset();
      return st;
    }
    return okStatus();
  }

 private:
  std::shared_ptr<s3::Client> client_;
  std::string bucket_;
  std::vector<std::string> keys_;
  size_t next_ = 0;
  std::unique_ptr<ReadCloser> current_;
};

}  // namespace

Result<std::unique_ptr<ReadCloser>> S3Backend::Download(const std::string& key) {
  FLOE_TRY(s3::validObjectName(key));
  auto later = impl_->laterVolumes(key);
  if (!later.ok()) return later.error();
  if (later->empty()) return impl_->client->getObject(impl_->bucket, key);
  std::vector<std::string> keys = {key};
  for (size_t i = 0; i < later->size(); ++i) {
    // A volume missing in the middle would pass a shortened stream as whole.
    if ((*later)[i].key != s3::volumeKey(key, static_cast<int>(i) + 2))
      return Error("volume " + std::to_string(i + 2) + " of " + key + " is missing");
    keys.push_back((*later)[i].key);
  }
  return std::unique_ptr<ReadCloser>(std::make_unique<VolumeStream>(impl_->client, impl_->bucket, std::move(keys)));
}

Status S3Backend::Delete(const std::string& key) {
  FLOE_TRY(impl_->client->deleteObject(impl_->bucket, key));
  auto later = impl_->laterVolumes(key);
  if (!later.ok()) return later.error();
  for (const auto& v : *later) FLOE_TRY(impl_->client->deleteObject(impl_->bucket, v.key));
  return okStatus();
}

std::vector<KeyFailure> S3Backend::DeleteMany(const std::vector<std::string>& keys) {
  std::vector<KeyFailure> failed;
  if (keys.empty()) return failed;
  // The volumes of the streams, found by one listing per client prefix.
  std::map<std::string, std::string> owner;  // object -> the stream it belongs to
  std::map<std::string, std::vector<std::string>> byPrefix;
  for (const auto& k : keys) {
    owner[k] = k;
    size_t slash = k.find('/');
    byPrefix[slash == std::string::npos ? k : k.substr(0, slash + 1)].push_back(k);
  }
  std::set<std::string> wanted(keys.begin(), keys.end());
  std::set<std::string> unlisted;
  for (const auto& [prefix, members] : byPrefix) {
    Status st = s3::listObjects(*impl_->client, impl_->bucket, prefix, [&](std::vector<s3::ListedObject>&& page) {
      for (const auto& o : page) {
        std::string base;
        if (s3::volumeOf(o.key, &base) >= 2 && wanted.count(base)) owner[o.key] = base;
      }
      return okStatus();
    });
    // Without the listing a stream's volumes could stay behind: its key fails.
    if (!st.ok()) {
      for (const auto& m : members) {
        failed.push_back({m, "cannot list its volumes: " + st.error().message()});
        unlisted.insert(m);
      }
    }
  }
  std::vector<std::string> objects;
  for (const auto& [object, stream] : owner) {
    if (!unlisted.count(stream)) objects.push_back(object);
  }
  std::set<std::string> reported;
  for (const auto& f : failed) reported.insert(f.key);
  for (size_t at = 0; at < objects.size(); at += 1000) {
    std::vector<std::string> batch(objects.begin() + static_cast<std::ptrdiff_t>(at),
                                   objects.begin() + static_cast<std::ptrdiff_t>(std::min(objects.size(), at + 1000)));
    auto r = impl_->client->deleteObjects(impl_->bucket, batch);
    if (!r.ok()) {
      for (const auto& o : batch) {
        if (reported.insert(owner[o]).second) failed.push_back({owner[o], r.error().message()});
      }
      continue;
    }
    for (const auto& f : *r) {
      std::string stream = owner.count(f.key) ? owner[f.key] : f.key;
      if (reported.insert(stream).second) failed.push_back({stream, f.error});
    }
  }
  return failed;
}

Status S3Backend::ping() {
  // Short: a readiness check answers within seconds, and a store that takes
  // longer than this for a HEAD is not ready to take uploads either.
  constexpr long kPingLimitMs = 5000;
  auto exists = impl_->client->bucketExists(impl_->bucket, kPingLimitMs);
  if (!exists.ok()) return exists.error();
  if (!*exists) return Error("bucket " + impl_->bucket + " does not exist");
  return okStatus();
}

const std::string& S3Backend::bucketName() const { return impl_->bucket; }

Result<std::unique_ptr<S3Backend>> NewS3Backend(const std::string& endpoint, const std::string& accessKey,
                                                const std::string& secretKey, const std::string& bucketName,
                                                bool useSSL) {
  return NewS3Backend(endpoint, accessKey, secretKey, bucketName, useSSL, s3::TransportOptions{});
}

Result<std::unique_ptr<S3Backend>> NewS3Backend(const std::string& endpoint, const std::string& accessKey,
                                                const std::string& secretKey, const std::string& bucketName,
                                                bool useSSL, const s3::TransportOptions& options,
                                                const S3Timeouts& timeouts, const S3Limits& limits) {
  s3::TransportOptions transport = options;
  transport.connectTimeoutMs = timeouts.connectMs;
  transport.stallSeconds = timeouts.stallSeconds;
  auto client = s3::Client::create(endpoint, accessKey, secretKey, useSSL, transport);
  if (!client.ok()) return client.error().wrap("failed to create S3 client");
  // The start-up checks end within their time; the limit goes with them.
  (*client)->limitRequestsFor(timeouts.startupMs);
  struct ClearLimit {
    s3::Client& c;
    ~ClearLimit() { c.limitRequestsFor(0); }
  } clearLimit{**client};
  auto exists = (*client)->bucketExists(bucketName);
  if (!exists.ok()) return exists.error().wrap("failed to check bucket");
  if (!*exists) {
    auto st = (*client)->createBucket(bucketName);
    if (!st.ok()) return st.error().wrap("failed to create bucket");
    log::line("Created S3 bucket: " + bucketName);
  }
  auto impl = std::make_unique<S3Backend::Impl>();
  impl->client = std::move(*client);
  impl->bucket = bucketName;
  impl->limits = limits;
  return std::make_unique<S3Backend>(std::move(impl));
}

}  // namespace floe
