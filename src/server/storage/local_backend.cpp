#include "server/storage/local_backend.h"

#include <algorithm>
#include <optional>

#include "common/log.h"
#include "common/strings.h"
#include "common/zfs.h"
#include "server/storage/lz4_reader.h"

namespace floe {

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
