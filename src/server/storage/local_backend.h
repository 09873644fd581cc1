// Snapshot streams kept as real ZFS snapshots on the server's own pools.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/io.h"
#include "server/storage/backend.h"

namespace floe {

class LocalBackend : public StorageBackend {
 public:
  // Stores the stream (an LZ4 frame stream when compressed) as DATASET@NAME.
  Status Receive(const std::string& snapshotName, Reader& data, bool compressed);
  // The output of `zfs send KEY`; Close() reaps the process and reports its exit error.
  Result<std::unique_ptr<ReadCloser>> Download(const std::string& key) override;
  Status Delete(const std::string& key) override;
};

}  // namespace floe
