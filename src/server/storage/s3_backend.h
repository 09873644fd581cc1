// The connection to the S3-compatible object store and its object operations.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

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
  // Every stream under the client's prefix with its size and time, the
  // volumes of a split stream folded into it (their sizes added up).
  Result<std::vector<StoredStream>> listStored(const storage::Area& area) override;
  // Every stream of the bucket, all clients at once (one paged listing),
  // handed over one client at a time: `perClient` gets the text before the
  // key's first "/" and that client's streams (folded as listStored does).
  Status listAll(const std::function<Status(const std::string& clientID, std::vector<StoredStream>&&)>& perClient);
  // The stream's record from its object metadata (HeadObject).
  Result<std::optional<StreamRecord>> describe(const std::string& key) override;
  // Every stream of the bucket in this server's key form, known client or not.
  Result<std::vector<StoredStream>> listAll() override;
  // Aborts the open multipart uploads under the owned prefixes begun before
  // the floor; every other one is kept and reported.
  std::vector<std::string> sweepUnfinished(const std::vector<std::string>& ownedPrefixes,
                                           int64_t initiatedBefore) override;
  Status AbandonUpload(const std::string& key, const std::string& uploadId) override;
  // The checkpoint's open upload, and the volumes before it that were stored whole.
  Status AbandonStore(const std::string& key, const StoreCheckpoint* checkpoint) override;
  bool inArea(const storage::Area& area, std::string_view key) const override;
  // Every recorded object key: objects are only ever stored after the area check.
  bool mayTake(const storage::Area& area, std::string_view recordedType, std::string_view key) const override;
  // Upload, then the stored object's size.
  // The object holds the stream exactly as sent, whatever its codec.
  Result<StoredSize> Store(const std::string& key, Reader& data, int64_t declaredLength,
                           const StoreOptions& options) override;
  // The complete record onto the stored object: a metadata-only copy onto
  // itself within the store's copy limit, a multipart copy beyond it.
  Status Seal(const std::string& key, const StreamRecord& record) override;

  // Stores the reader's bytes under the key; size is the length or -1 when unknown.
  Status Upload(const std::string& key, Reader& data, int64_t size);
  Result<int64_t> GetSize(const std::string& key);
  // The stream's bytes, its volumes one after the other.
  Result<std::unique_ptr<ReadCloser>> Download(const std::string& key) override;
  // The stream and its volumes.
  Status Delete(const std::string& key) override;
  // Multi-object deletes of up to 1000 objects a request, volumes included.
  std::vector<KeyFailure> DeleteMany(const std::vector<std::string>& keys) override;
  // A HEAD of the bucket, ended after a few seconds.
  Status ping() override;
  // "S3 store unreachable" for a store no connection reaches.
  std::string operatorReason(const Error& storeError) const override;
  bool digestsStream() const override { return true; }

  const std::string& bucketName() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// The store's limits and how uploads fit them (S3_PART_SIZE, S3_MAX_PARTS,
// S3_MAX_PART_SIZE, S3_MAX_OBJECT_SIZE).
struct S3Limits {
  uint64_t partSize = 10ull << 20;
  int maxParts = 10000;
  uint64_t maxPartSize = 5ull << 30;
  uint64_t maxObjectSize = 5ull << 40;
  // The largest object a single CopyObject copies (AWS's limit). A larger
  // object is sealed by a copy onto itself all the same when copyPastLimit
  // is set and the store takes it (Ceph's gateway does, as a metadata
  // change); otherwise, or when the store refuses, by a multipart copy.
  uint64_t copyLimit = 5ull << 30;
  bool copyPastLimit = true;
  std::string spoolDir;  // where parts larger than partSize wait to be sent; "": TMPDIR
  // Tests only: called with each part held in memory once its digest is known.
  std::function<void(int partNumber, char* data, size_t size)> afterDigest;
};

// The object metadata (x-amz-meta-floe-NAME headers) that carries a record;
// fields that do not fit the store's 2 KB of metadata are left out, the
// sender's name and the dataset first.
std::vector<std::pair<std::string, std::string>> recordMetadata(const StreamRecord& record, int volumes = 0);
// The record back from an object's metadata (names without x-amz-meta-).
std::optional<StreamRecord> recordFromMetadata(const std::map<std::string, std::string>& metadata);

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
                                                const S3Timeouts& timeouts = {}, const S3Limits& limits = {});

}  // namespace floe
