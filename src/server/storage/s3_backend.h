// The connection to the S3-compatible object store and its object operations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/io.h"
#include "server/storage/backend.h"

namespace floe {

namespace s3 {
struct TransportOptions;
}
const StorageKind& s3StorageKind();

class S3Backend : public StorageBackend {
 public:
  struct Impl;
  explicit S3Backend(std::unique_ptr<Impl> impl);
  ~S3Backend() override;

  const StorageKind& kind() const override { return s3StorageKind(); }
  std::string newKey(const storage::Area& area, const std::string& datasetName, const std::string& when,
                     StreamCodec codec, const Placement& placement) const override;
  // Every object under the client's prefix.
  Result<std::vector<StoredStream>> listStored(const storage::Area& area) override;
  Result<std::optional<StreamRecord>> describe(const std::string& key) override;
  // Aborts every multipart upload left open in the bucket.
  std::vector<std::string> sweepUnfinished() override;
  bool inArea(const storage::Area& area, std::string_view key) const override;
  // Every recorded object key: objects are only ever stored after the area check.
  bool mayTake(const storage::Area& area, std::string_view recordedType, std::string_view key) const override;
  // Upload, then the stored object's size.
  // The object holds the stream exactly as sent, whatever its codec.
  Result<StoredSize> Store(const std::string& key, Reader& data, int64_t declaredLength, StreamCodec codec,
                           const StreamRecord& record) override;
  Status Seal(const std::string& key, const StreamRecord& record) override;

  // Stores the reader's bytes under the key; size is the length or -1 when unknown.
  Status Upload(const std::string& key, Reader& data, int64_t size);
  Result<int64_t> GetSize(const std::string& key);
  Result<std::unique_ptr<ReadCloser>> Download(const std::string& key) override;
  Status Delete(const std::string& key) override;
  // A HEAD of the bucket, ended after a few seconds.
  Status ping() override;

  const std::string& bucketName() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects, checks the bucket and creates it when missing.
// Timeouts toward the store; zero leaves that one unset.
struct S3Timeouts {
  long connectMs = 0;   // establishing a connection
  long stallSeconds = 0;  // a request on which no byte moves for this long fails
  long startupMs = 0;   // the whole start-up check (bucket lookup and creation)
};

Result<std::unique_ptr<S3Backend>> NewS3Backend(const std::string& endpoint, const std::string& accessKey,
                                                const std::string& secretKey, const std::string& bucketName,
                                                bool useSSL);
// The same with transport settings (a CA bundle for a private store, a fixed
// region) and timeouts toward the store.
Result<std::unique_ptr<S3Backend>> NewS3Backend(const std::string& endpoint, const std::string& accessKey,
                                                const std::string& secretKey, const std::string& bucketName,
                                                bool useSSL, const s3::TransportOptions& options,
                                                const S3Timeouts& timeouts = {});

}  // namespace floe
