#include "server/storage/s3_backend.h"

#include <malloc.h>

#include "common/log.h"
#include "server/storage/s3_client.h"
#include "server/storage/s3_listing.h"
#include "server/storage/s3_upload.h"

namespace floe {

struct S3Backend::Impl {
  std::shared_ptr<s3::Client> client;
  std::string bucket;
};

const StorageKind& s3StorageKind() {
  static const StorageKind kind{"s3", "S3", "S3", "s3", true, true};
  return kind;
}

std::string S3Backend::newKey(const storage::Area& area, const std::string& datasetName, const std::string& when,
                              StreamCodec codec, const Placement&) const {
  return storage::objectKey(area, datasetName, when, codec);
}

Result<std::vector<StoredStream>> S3Backend::listStored(const storage::Area& area) {
  auto keys = s3::listObjectKeys(*impl_->client, impl_->bucket, area.clientID + "/");
  if (!keys.ok()) return keys.error();
  std::vector<StoredStream> out;
  out.reserve(keys->size());
  for (auto& k : *keys) out.push_back(StoredStream{std::move(k), -1, 0, std::nullopt});
  return out;
}

Result<std::optional<StreamRecord>> S3Backend::describe(const std::string&) { return std::optional<StreamRecord>(); }

Status S3Backend::Seal(const std::string&, const StreamRecord&) { return okStatus(); }

std::vector<std::string> S3Backend::sweepUnfinished() {
  std::vector<std::string> lines;
  auto open = s3::listOpenUploads(*impl_->client, impl_->bucket);
  if (!open.ok()) {
    lines.push_back("Start-up: cannot list open multipart uploads: " + open.error().message());
    return lines;
  }
  for (const auto& u : *open) {
    Status st = impl_->client->abortMultipartUpload(impl_->bucket, u.key, u.uploadId);
    lines.push_back(st.ok() ? "Start-up: aborted open multipart upload of " + u.key
                            : "Start-up: cannot abort multipart upload of " + u.key + ": " + st.error().message());
  }
  return lines;
}

bool S3Backend::inArea(const storage::Area& area, std::string_view key) const {
  return storage::inObjectArea(area, key);
}

bool S3Backend::mayTake(const storage::Area&, std::string_view, std::string_view) const { return true; }

Result<StoredSize> S3Backend::Store(const std::string& key, Reader& data, int64_t declaredLength, StreamCodec,
                                    const StreamRecord&) {
  CountingReader counted(data);
  Status up = Upload(key, counted, declaredLength);
  // What the upload's connection thread freed stays in its allocator arena
  // otherwise: after a burst of uploads the server would keep its peak.
  malloc_trim(0);
  FLOE_TRY(up);
  auto stored = GetSize(key);
  if (stored.ok()) return StoredSize{*stored, ""};
  // What was read from the body and stored, never a guess: a size of -1
  // would corrupt the quota and usage figures.
  return StoredSize{counted.count(), stored.error().message()};
}

S3Backend::S3Backend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
S3Backend::~S3Backend() = default;

Status S3Backend::Upload(const std::string& key, Reader& data, int64_t size) {
  return s3::uploadObject(*impl_->client, impl_->bucket, key, data, size);
}

Result<int64_t> S3Backend::GetSize(const std::string& key) { return impl_->client->headObject(impl_->bucket, key); }

Result<std::unique_ptr<ReadCloser>> S3Backend::Download(const std::string& key) {
  return impl_->client->getObject(impl_->bucket, key);
}

Status S3Backend::Delete(const std::string& key) { return impl_->client->deleteObject(impl_->bucket, key); }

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
                                                const S3Timeouts& timeouts) {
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
  return std::make_unique<S3Backend>(std::move(impl));
}

}  // namespace floe
