// Snapshot streams kept as real ZFS snapshots on the server's own pools.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/io.h"
#include "server/storage/backend.h"

namespace floe {

const StorageKind& localStorageKind();

class LocalBackend : public StorageBackend {
 public:
  const StorageKind& kind() const override { return localStorageKind(); }
  std::string newKey(const storage::Area& area, const std::string& datasetName, const std::string& when,
                     bool compressed) const override;
  bool inArea(const storage::Area& area, std::string_view key) const override;
  bool mayTake(const storage::Area& area, std::string_view recordedType, std::string_view key) const override;
  // Receive; the size is what was read from the stream.
  Result<StoredSize> Store(const std::string& key, Reader& data, int64_t declaredLength, bool compressed) override;

  // Stores the stream (an LZ4 frame stream when compressed) as DATASET@NAME.
  Status Receive(const std::string& snapshotName, Reader& data, bool compressed);
  // The output of `zfs send KEY`; Close() reaps the process and reports its exit error.
  Result<std::unique_ptr<ReadCloser>> Download(const std::string& key) override;
  Status Delete(const std::string& key) override;
};

}  // namespace floe
