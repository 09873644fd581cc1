#include "server/storage/local_backend.h"

#include <algorithm>
#include <optional>

#include "common/encoding.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/zfs.h"
#include "server/storage/lz4_staged_reader.h"
#include "server/storage/stream_record.h"

namespace floe {

const StorageKind& localStorageKind() {
  static const StorageKind kind{"local", "Local ZFS", "local ZFS", "zfs-receive", false, false,
                                chains::ChainModel::kStandAlone, /*needsDataset=*/true, &storage::localNameProblem};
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

namespace {

// The record's fields as ZFS user properties: "floe:NAME".
constexpr const char* kPrefix = "floe:";
const std::vector<std::string>& recordColumns() {
  static const std::vector<std::string> cols = [] {
    std::vector<std::string> c = {"creation"};
    for (const char* f : {"client", "dataset", "snapshot", "time", "codec", "toguid", "fromguid", "toname", "raw",
                          "catalogue", "generation", "size", "sha256", "released"}) {
      c.push_back(std::string(kPrefix) + f);
    }
    return c;
  }();
  return cols;
}

// A snapshot's record from its user properties, set on it when it was
// sealed or inherited from its dataset. A snapshot a receive committed but
// the server did not seal carries what the receive set on the dataset,
// which names that snapshot; any other snapshot of the dataset (one made by
// hand, say) inherits a name that is not its own and says nothing of itself.
std::optional<StreamRecord> recordOfProperties(const std::string& key, const std::map<std::string, std::string>& fields) {
  auto it = fields.find("snapshot");
  if (it == fields.end() || it->second != key) return std::nullopt;
  return storage::recordFromFields(fields);
}

StoredStream streamOfRow(const zfs::SnapshotRow& row) {
  StoredStream s;
  s.key = row.name;
  const auto& cols = recordColumns();
  std::map<std::string, std::string> fields;
  for (size_t i = 0; i < cols.size() && i < row.values.size(); ++i) {
    if (i == 0) {
      s.modified = parseInt64(row.values[0]).value_or(0);
      continue;
    }
    if (row.values[i] == "-") continue;
    fields[cols[i].substr(std::string(kPrefix).size())] = row.values[i];
  }
  s.record = recordOfProperties(row.name, fields);
  if (s.record && s.record->size >= 0) s.size = s.record->size;
  return s;
}

bool ourKeyForm(const storage::Area& area, const std::string& name) {
  size_t at = name.find('@');
  if (at == std::string::npos || !storage::inLocalArea(area, name)) return false;
  return name.compare(at + 1, area.clientID.size() + 1, area.clientID + "_") == 0;
}

}  // namespace

Result<std::vector<StoredStream>> LocalBackend::listStored(const storage::Area& area) {
  auto rows = zfs::listSnapshotColumns(area.dataset, recordColumns());
  if (!rows.ok()) {
    // Nothing was ever received for the client.
    if (rows.error().is(ErrorCode::kNotFound)) return std::vector<StoredStream>{};
    return rows.error();
  }
  std::vector<StoredStream> out;
  for (const auto& row : *rows) {
    if (!ourKeyForm(area, row.name)) continue;
    out.push_back(streamOfRow(row));
  }
  return out;
}

Result<std::vector<StoredStream>> LocalBackend::listAll() {
  auto rows = zfs::listSnapshotColumns("", recordColumns());
  if (!rows.ok()) return rows.error();
  std::vector<StoredStream> out;
  for (const auto& row : *rows) {
    StoredStream s = streamOfRow(row);
    if (s.record) out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<StoredStream>> LocalBackend::storedAfter(const std::string& key) {
  std::string dataset = storage::localDatasetOf(key);
  auto rows = zfs::listSnapshotColumns(dataset, recordColumns());
  if (!rows.ok()) return rows.error();
  std::vector<StoredStream> out;
  bool seen = false;
  for (const auto& row : *rows) {
    // Only the dataset's own snapshots: chain datasets below it are other lines.
    if (storage::localDatasetOf(row.name) != dataset) continue;
    if (seen) out.push_back(streamOfRow(row));
    if (row.name == key) seen = true;
  }
  if (!seen) return std::vector<StoredStream>{};
  return out;
}

Result<std::optional<StreamRecord>> LocalBackend::describe(const std::string& key) {
  auto props = zfs::userProperties(key);
  if (!props.ok()) return props.error();
  std::map<std::string, std::string> fields;
  for (const auto& [k, v] : *props) {
    if (k.compare(0, std::string(kPrefix).size(), kPrefix) == 0) fields[k.substr(std::string(kPrefix).size())] = v;
  }
  return recordOfProperties(key, fields);
}

Status LocalBackend::Seal(const std::string& key, const StreamRecord& record) {
  std::vector<std::pair<std::string, std::string>> props;
  for (auto& [name, value] : storage::recordFields(record)) {
    if (!value.empty()) props.push_back({kPrefix + name, value});
  }
  return zfs::setProperties(key, props);
}

Status LocalBackend::AbandonStore(const std::string& key, const StoreCheckpoint*) {
  std::string dataset = storage::localDatasetOf(key);
  auto token = resumeToken(key);
  if (token.ok() && !token->has_value()) return okStatus();  // nothing kept
  return zfs::abortReceive(dataset);
}

Result<std::optional<std::string>> LocalBackend::resumeToken(const std::string& key) {
  auto ds = zfs::getDataset(storage::localDatasetOf(key));
  if (!ds.ok()) {
    if (ds.error().is(ErrorCode::kNotFound)) return std::optional<std::string>();
    return ds.error();
  }
  auto it = ds->properties.find("receive_resume_token");
  if (it == ds->properties.end() || it->second.empty() || it->second == "-") return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status LocalBackend::Release(const std::string& key) { return zfs::setProperties(key, {{"floe:released", "true"}}); }

bool LocalBackend::inArea(const storage::Area& area, std::string_view key) const {
  return storage::inLocalArea(area, key);
}

bool LocalBackend::mayTake(const storage::Area& area, std::string_view recordedType, std::string_view key) const {
  return storage::localMayTake(area, recordedType, key);
}

Result<StoredSize> LocalBackend::Store(const std::string& key, Reader& data, int64_t, const StoreOptions& options) {
  CountingReader counted(data);
  const StreamRecord& record = options.record;
  // Who wrote it goes on the dataset with the receive itself, so that a
  // snapshot the receive commits is never without it, even when the server
  // stops before sealing it.
  std::vector<std::pair<std::string, std::string>> identity = {
      {"floe:catalogue", record.catalogueID},
      {"floe:client", record.clientID},
      {"floe:generation", std::to_string(record.generation)},
      {"floe:snapshot", key},
      {"floe:toguid", std::to_string(record.toGuid)},
      {"floe:fromguid", std::to_string(record.fromGuid)},
  };
  FLOE_TRY(Receive(key, counted, options.codec, identity, options.resumable));
  return StoredSize{counted.count(), "", ""};
}

Status LocalBackend::Receive(const std::string& snapshotName, Reader& data, StreamCodec codec,
                             const std::vector<std::pair<std::string, std::string>>& properties, bool resumable) {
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
  zfs::RecvOptions options;
  options.setProperties = properties;
  options.resumable = resumable;
  Status st = zfs::recv(snapshotName, *stream, options);
  if (!st.ok()) return st.error().wrap("zfs recv failed");

  log::line("Successfully received snapshot: " + snapshotName);
  return okStatus();
}

Result<std::unique_ptr<ReadCloser>> LocalBackend::Download(const std::string& key) {
  // A snapshot received from a raw stream is encrypted with its key not
  // loaded here: it goes back raw, as it came, and the client loads its key.
  auto encryption = zfs::getDataset(key);
  bool raw = encryption.ok() && encryption->properties.count("encryption") &&
             encryption->properties.at("encryption") != "off" && encryption->properties.at("encryption") != "-";
  auto stream = zfs::send(key, "", raw);
  if (!stream.ok()) return stream.error();
  return std::unique_ptr<ReadCloser>(std::move(*stream));
}

std::string LocalBackend::operatorReason(const Error& e) const {
  const std::string& m = e.message();
  if (m.find("executable file not found") != std::string::npos || m.find("fork/exec") != std::string::npos) {
    return "zfs recv could not be started on the server";
  }
  return "";
}

Status LocalBackend::ping() { return zfs::ping(std::chrono::seconds(5)); }

namespace {

// A chain dataset whose last snapshot went still holds that snapshot's data
// in its head, space no record accounts for: it goes too. (The tool refuses
// while anything is left in it.)
void dropEmptyChainDataset(const std::string& dataset) {
  size_t slash = dataset.rfind('/');
  if (slash != std::string::npos && dataset.compare(slash + 1, 6, "chain_") == 0) {
    auto left = zfs::listSnapshots(dataset);
    if (left.ok() && left->empty()) (void)zfs::destroy(dataset);
  }
}

}  // namespace

Status LocalBackend::Delete(const std::string& key) {
  FLOE_TRY(zfs::destroy(key));
  dropEmptyChainDataset(storage::localDatasetOf(key));
  return okStatus();
}

std::vector<KeyFailure> LocalBackend::DeleteMany(const std::vector<std::string>& keys) {
  std::map<std::string, std::vector<std::string>> byDataset;
  for (const auto& k : keys) byDataset[storage::localDatasetOf(k)].push_back(k);
  std::vector<KeyFailure> failed;
  for (const auto& [dataset, group] : byDataset) {
    if (group.size() > 1 && !dataset.empty()) {
      std::vector<std::string> names;
      for (const auto& k : group) names.push_back(k.substr(k.find('@') + 1));
      if (zfs::destroySnapshots(dataset, names).ok()) {
        dropEmptyChainDataset(dataset);
        continue;
      }
    }
    // One at a time: each failure (or a snapshot already gone) is its own.
    for (const auto& k : group) {
      Status st = Delete(k);
      if (!st.ok()) failed.push_back({k, st.error().message()});
    }
  }
  return failed;
}

bool LocalBackend::isGone(const Error& e) const {
  const std::string& m = e.message();
  return m.find("dataset does not exist") != std::string::npos ||
         m.find("could not find any snapshots to destroy") != std::string::npos;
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
