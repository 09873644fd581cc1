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
  // A full stream goes into the client's dataset while that does not exist,
  // else into a chain dataset of its own; an incremental into the dataset of
  // the snapshot it extends.
  std::string newKey(const storage::Area& area, const std::string& datasetName, const std::string& when,
                     StreamCodec codec, const Placement& placement) const override;
  // Snapshots of the client's dataset and its chain datasets that carry this
  // server's key form (DATASET@CLIENT_...); snapshots of any other shape are
  // not the server's and are never swept.
  Result<std::vector<StoredStream>> listStored(const storage::Area& area) override;
  Result<std::optional<StreamRecord>> describe(const std::string& key) override;
  // Every snapshot of every pool that carries a record of its own.
  Result<std::vector<StoredStream>> listAll() override;
  bool inArea(const storage::Area& area, std::string_view key) const override;
  bool mayTake(const storage::Area& area, std::string_view recordedType, std::string_view key) const override;
  // Receive; the size is what was read from the stream.
  Result<StoredSize> Store(const std::string& key, Reader& data, int64_t declaredLength,
                           const StoreOptions& options) override;
  // The record as user properties of the snapshot (floe:NAME).
  Status Seal(const std::string& key, const StreamRecord& record) override;
  Status Release(const std::string& key) override;
  // `zfs recv -A` of the key's dataset.
  Status AbandonStore(const std::string& key, const StoreCheckpoint* checkpoint) override;
  // The key's dataset's receive_resume_token.
  Result<std::optional<std::string>> resumeToken(const std::string& key) override;
  Result<std::vector<StoredStream>> storedAfter(const std::string& key) override;

  // Stores the stream as DATASET@NAME, decoded first when it is compressed
  // (LZ4 frames on several cores, or zstd). The receive never rolls the
  // dataset back (no -F): a stream that does not extend its newest snapshot is
  // refused by the tool instead of destroying recorded snapshots.
  // `resumable`: `zfs recv -s`, which keeps what a cut stream brought and
  // continues it from the stream `zfs send -t` makes.
  Status Receive(const std::string& snapshotName, Reader& data, StreamCodec codec,
                 const std::vector<std::pair<std::string, std::string>>& properties = {}, bool resumable = false);
  // `compressed`: an LZ4 frame stream.
  Status Receive(const std::string& snapshotName, Reader& data, bool compressed) {
    return Receive(snapshotName, data, compressed ? StreamCodec::kLz4 : StreamCodec::kNone);
  }
  // The output of `zfs send KEY`; Close() reaps the process and reports its exit error.
  Result<std::unique_ptr<ReadCloser>> Download(const std::string& key) override;
  Status Delete(const std::string& key) override;
  // One `zfs destroy DATASET@a,b,c` per dataset; one by one when that fails.
  std::vector<KeyFailure> DeleteMany(const std::vector<std::string>& keys) override;
  // The tool's "does not exist": the snapshot was destroyed already.
  bool isGone(const Error& deleteError) const override;
  // `zfs list` of the pools' root datasets, ended after a few seconds.
  Status ping() override;
  // "zfs recv could not be started on the server" when the tool is missing.
  std::string operatorReason(const Error& storeError) const override;
  // Destroys the snapshot and rolls its dataset back to the newest snapshot
  // that stays (the receive also left its content in the dataset, which would
  // make the next incremental find it modified); a dataset the receive
  // created is destroyed with it.
  Status Discard(const std::string& key) override;
};

}  // namespace floe
