#include "server/storage/local_backend.h"

#include <algorithm>
#include <optional>

#include "common/log.h"
#include "common/strings.h"
#include "common/zfs.h"
#include "server/storage/lz4_reader.h"

namespace floe {

const StorageKind& localStorageKind() {
  static const StorageKind kind{"local", "Local ZFS", "local ZFS", "zfs-receive", false, false};
  return kind;
}

std::string LocalBackend::newKey(const storage::Area& area, const std::string&, const std::string& when,
                                 bool) const {
  return storage::localKey(area, when);
}

bool LocalBackend::inArea(const storage::Area& area, std::string_view key) const {
  return storage::inLocalArea(area, key);
}

bool LocalBackend::mayTake(const storage::Area& area, std::string_view recordedType, std::string_view key) const {
  return storage::localMayTake(area, recordedType, key);
}

Result<StoredSize> LocalBackend::Store(const std::string& key, Reader& data, int64_t, bool compressed) {
  CountingReader counted(data);
  FLOE_TRY(Receive(key, counted, compressed));
  return StoredSize{counted.count(), ""};
}

Status LocalBackend::Receive(const std::string& snapshotName, Reader& data, bool compressed) {
  if (std::count(snapshotName.begin(), snapshotName.end(), '@') != 1) {
    return Error(strf("invalid snapshot name format: %s", snapshotName.c_str()));
  }
  std::string dataset = snapshotName.substr(0, snapshotName.find('@'));
  log::line(strf("Receiving ZFS snapshot to %s (compressed: %s)", dataset.c_str(), compressed ? "true" : "false"));

  std::optional<Lz4FrameReader> decompressed;
  Reader* stream = &data;
  if (compressed) stream = &decompressed.emplace(data);

  // The whole key is the target, so the snapshot is stored under the name it
  // is recorded by (the stream's own snapshot name is not used). The options
  // keep a client's stream from mounting, sharing or otherwise exposing the
  // received dataset on this server.
  Status st = zfs::recv(snapshotName, *stream);
  if (!st) return st.error().wrap("zfs recv failed");

  log::line("Successfully received snapshot: " + snapshotName);
  return okStatus();
}

Result<std::unique_ptr<ReadCloser>> LocalBackend::Download(const std::string& key) {
  auto stream = zfs::send(key);
  if (!stream) return stream.error();
  return std::unique_ptr<ReadCloser>(std::move(*stream));
}

Status LocalBackend::Delete(const std::string& key) { return zfs::destroy(key); }

}  // namespace floe
