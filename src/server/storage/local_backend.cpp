#include "server/storage/local_backend.h"

#include <algorithm>
#include <optional>

#include "common/log.h"
#include "common/strings.h"
#include "common/zfs.h"
#include "server/storage/lz4_staged_reader.h"

namespace floe {

const StorageKind& localStorageKind() {
  static const StorageKind kind{"local", "Local ZFS", "local ZFS", "zfs-receive", false, false};
  return kind;
}

std::string LocalBackend::newKey(const storage::Area& area, const std::string&, const std::string& when, StreamCodec,
                                 const Placement& placement) const {
  if (placement.newChain) {
    // Only a dataset that does not exist yet can take a full stream without
    // destroying anything; once the client's dataset exists, each new chain
    // gets a dataset of its own below it.
    // (Should the tool fail here, the receive without -F into the client's
    // dataset can only fail too; it never destroys anything.)
    if (!zfs::getDataset(area.dataset).ok()) return storage::localKey(area, when);
    return storage::localChainKey(area, when);
  }
  std::string from = !placement.extends.empty() ? placement.extends : placement.newest;
  std::string location = storage::localDatasetOf(from);
  if (location.empty() || !storage::inLocalArea(area, from)) return storage::localKey(area, when);
  return storage::localKeyIn(area, location, when);
}

Result<std::vector<StoredStream>> LocalBackend::listStored(const storage::Area& area) {
  auto snaps = zfs::listSnapshots(area.dataset);
  if (!snaps.ok()) {
    // Nothing was ever received for the client.
    if (snaps.error().is(ErrorCode::kNotFound)) return std::vector<StoredStream>{};
    return snaps.error();
  }
  std::vector<StoredStream> keys;
  for (const auto& s : *snaps) {
    size_t at = s.name.find('@');
    if (at == std::string::npos || !storage::inLocalArea(area, s.name)) continue;
    if (s.name.compare(at + 1, area.clientID.size() + 1, area.clientID + "_") != 0) continue;
    keys.push_back(StoredStream{s.name, -1, 0, std::nullopt});
  }
  return keys;
}

Result<std::optional<StreamRecord>> LocalBackend::describe(const std::string&) {
  return std::optional<StreamRecord>();
}

Status LocalBackend::Seal(const std::string&, const StreamRecord&) { return okStatus(); }

bool LocalBackend::inArea(const storage::Area& area, std::string_view key) const {
  return storage::inLocalArea(area, key);
}

bool LocalBackend::mayTake(const storage::Area& area, std::string_view recordedType, std::string_view key) const {
  return storage::localMayTake(area, recordedType, key);
}

Result<StoredSize> LocalBackend::Store(const std::string& key, Reader& data, int64_t, StreamCodec codec,
                                       const StreamRecord&) {
  CountingReader counted(data);
  FLOE_TRY(Receive(key, counted, codec));
  return StoredSize{counted.count(), ""};
}

Status LocalBackend::Receive(const std::string& snapshotName, Reader& data, StreamCodec codec) {
  const bool compressed = codec != StreamCodec::kNone;
  if (std::count(snapshotName.begin(), snapshotName.end(), '@') != 1) {
    return Error(strf("invalid snapshot name format: %s", snapshotName.c_str()));
  }
  std::string dataset = snapshotName.substr(0, snapshotName.find('@'));
  log::line(strf("Receiving ZFS snapshot to %s (compressed: %s)", dataset.c_str(), compressed ? "true" : "false"));

  // The decoders hand zfs recv the end of the stream only after its
  // checksum matched, so a damaged stream never completes a receive.
  // LZ4 goes through the multi-core reader: one core alone would hold the
  // receive below the pipe's rate.
  std::unique_ptr<Reader> stream = decodingReader(codec, data, [](Reader& source) -> std::unique_ptr<Reader> {
    return std::make_unique<Lz4StagedReader>(source, Lz4StagedReader::defaultWorkers());
  });

  // The whole key is the target, so the snapshot is stored under the name it
  // is recorded by (the stream's own snapshot name is not used). The options
  // keep a client's stream from mounting, sharing or otherwise exposing the
  // received dataset on this server.
  Status st = zfs::recv(snapshotName, *stream, /*force=*/false);
  if (!st.ok()) return st.error().wrap("zfs recv failed");

  log::line("Successfully received snapshot: " + snapshotName);
  return okStatus();
}

Result<std::unique_ptr<ReadCloser>> LocalBackend::Download(const std::string& key) {
  auto stream = zfs::send(key);
  if (!stream.ok()) return stream.error();
  return std::unique_ptr<ReadCloser>(std::move(*stream));
}

Status LocalBackend::ping() { return zfs::ping(std::chrono::seconds(5)); }

Status LocalBackend::Delete(const std::string& key) {
  FLOE_TRY(zfs::destroy(key));
  // A chain dataset whose last snapshot went still holds that snapshot's
  // data in its head, space no record accounts for: it goes too. (The tool
  // refuses while anything is left in it.)
  std::string dataset = storage::localDatasetOf(key);
  size_t slash = dataset.rfind('/');
  if (slash != std::string::npos && dataset.compare(slash + 1, 6, "chain_") == 0) {
    auto left = zfs::listSnapshots(dataset);
    if (left.ok() && left->empty()) (void)zfs::destroy(dataset);
  }
  return okStatus();
}

Status LocalBackend::Discard(const std::string& key) {
  FLOE_TRY(zfs::destroy(key));
  std::string dataset = storage::localDatasetOf(key);
  auto snaps = zfs::listSnapshots(dataset);
  if (!snaps.ok()) return snaps.error();
  std::string newest;
  for (const auto& s : *snaps) {
    if (s.name.compare(0, dataset.size() + 1, dataset + "@") == 0) newest = s.name;
  }
  if (newest.empty()) {
    // Nothing else was ever kept there; a dataset with chain datasets below
    // it is refused by the tool and stays.
    (void)zfs::destroy(dataset);
    return okStatus();
  }
  return zfs::rollback(newest);
}

}  // namespace floe
