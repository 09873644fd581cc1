#include "server/core/chain_records.h"

#include <algorithm>
#include <chrono>

#include "server/storage/keys.h"

namespace floe {

std::vector<chains::Record> chainRecords(const std::vector<SnapshotMetadata>& snapshots,
                                         const StorageRegistry& registry) {
  // Record order: the order the server recorded them in, whatever the clock
  // said (a clock stepped back or the repeated hour of a DST change must not
  // make an older snapshot "the newest").
  std::vector<const SnapshotMetadata*> inOrder;
  inOrder.reserve(snapshots.size());
  for (const auto& s : snapshots) inOrder.push_back(&s);
  std::sort(inOrder.begin(), inOrder.end(),
            [](const SnapshotMetadata* a, const SnapshotMetadata* b) { return a->RowID < b->RowID; });
  std::vector<chains::Record> out;
  out.reserve(snapshots.size());
  int64_t order = 0;
  for (const SnapshotMetadata* p : inOrder) {
    const SnapshotMetadata& s = *p;
    chains::Record r;
    r.id = s.RowID;
    r.order = order++;
    r.time = std::chrono::duration_cast<std::chrono::seconds>(s.Timestamp.instant.time_since_epoch()).count();
    r.size = s.SizeBytes;
    r.toguid = s.ToGuid.value_or(0);
    r.fromguid = s.FromGuid.value_or(0);
    r.incremental = s.Incremental;
    r.dataset = s.DatasetName;
    r.model = registry.chainModel(s.StorageType);
    r.damaged = s.damaged();
    r.raw = s.Raw;
    if (r.model == chains::ChainModel::kStandAlone) r.location = storage::localDatasetOf(s.StorageKey);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<chains::Record> chainRecords(const std::vector<ChainRow>& rows, const StorageRegistry& registry) {
  std::vector<const ChainRow*> inOrder;
  inOrder.reserve(rows.size());
  for (const auto& r : rows) inOrder.push_back(&r);
  std::sort(inOrder.begin(), inOrder.end(), [](const ChainRow* a, const ChainRow* b) { return a->RowID < b->RowID; });
  std::vector<chains::Record> out;
  out.reserve(rows.size());
  int64_t order = 0;
  for (const ChainRow* p : inOrder) {
    chains::Record r;
    r.id = p->RowID;
    r.order = order++;
    r.time = p->Time;
    r.size = p->SizeBytes;
    r.toguid = p->ToGuid.value_or(0);
    r.fromguid = p->FromGuid.value_or(0);
    r.incremental = p->Incremental;
    r.dataset = p->DatasetName;
    r.model = registry.chainModel(p->StorageType);
    r.damaged = p->Damaged;
    r.raw = p->Raw;
    if (r.model == chains::ChainModel::kStandAlone) r.location = storage::localDatasetOf(p->StorageKey);
    out.push_back(std::move(r));
  }
  return out;
}

ChainRow chainRowOf(const SnapshotMetadata& s) {
  ChainRow r;
  r.RowID = s.RowID;
  r.SnapshotID = s.SnapshotID;
  r.Timestamp = s.Timestamp;
  r.Time = std::chrono::duration_cast<std::chrono::seconds>(s.Timestamp.instant.time_since_epoch()).count();
  r.SizeBytes = s.SizeBytes;
  r.DatasetName = s.DatasetName;
  r.StorageKey = s.StorageKey;
  r.StorageType = s.StorageType;
  r.Compressed = s.Compressed;
  r.Codec = s.Codec;
  r.Incremental = s.Incremental;
  r.ToGuid = s.ToGuid;
  r.FromGuid = s.FromGuid;
  r.Raw = s.Raw;
  r.EstimatedSize = s.EstimatedSize;
  r.Damaged = s.damaged();
  return r;
}

RowsById::RowsById(const std::vector<ChainRow>& rows) {
  byId_.reserve(rows.size());
  for (const auto& r : rows) byId_.emplace(r.RowID, &r);
}

const ChainRow* RowsById::operator()(int64_t id) const {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second;
}

RecordsById::RecordsById(const std::vector<SnapshotMetadata>& snapshots) {
  byId_.reserve(snapshots.size());
  for (const auto& s : snapshots) byId_.emplace(s.RowID, &s);
}

const SnapshotMetadata* RecordsById::operator()(int64_t id) const {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second;
}

const SnapshotMetadata* recordOf(const std::vector<SnapshotMetadata>& snapshots, int64_t id) {
  for (const auto& s : snapshots)
    if (s.RowID == id) return &s;
  return nullptr;
}

const ChainRow* rowOf(const std::vector<ChainRow>& rows, int64_t id) {
  for (const auto& r : rows)
    if (r.RowID == id) return &r;
  return nullptr;
}

}  // namespace floe
