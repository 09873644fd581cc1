#include "server/api/chain_records.h"

#include "server/storage/keys.h"

#include <algorithm>
#include <tuple>

namespace floe {

chains::ChainModel chainKind(const std::string& storageType) {
  return storageType == "s3" ? chains::ChainModel::kWholeChain : chains::ChainModel::kStandAlone;
}

std::vector<chains::Record> chainRecords(const std::vector<SnapshotMetadata>& snapshots) {
  // Time order: the recorded time of storing, the record order between equal times.
  std::vector<const SnapshotMetadata*> byTime;
  for (const auto& s : snapshots) byTime.push_back(&s);
  std::sort(byTime.begin(), byTime.end(), [](const SnapshotMetadata* a, const SnapshotMetadata* b) {
    return std::tie(a->Timestamp.instant, a->RowID) < std::tie(b->Timestamp.instant, b->RowID);
  });
  std::vector<chains::Record> out;
  out.reserve(snapshots.size());
  int64_t order = 0;
  for (const SnapshotMetadata* p : byTime) {
    const SnapshotMetadata& s = *p;
    chains::Record r;
    r.id = s.RowID;
    r.order = order++;
    r.size = s.SizeBytes;
    r.toguid = s.ToGuid.value_or(0);
    r.fromguid = s.FromGuid.value_or(0);
    r.incremental = s.Incremental;
    r.dataset = s.DatasetName;
    r.model = chainKind(s.StorageType);
    if (r.model == chains::ChainModel::kStandAlone) r.location = storage::localDatasetOf(s.StorageKey);
    out.push_back(std::move(r));
  }
  return out;
}

const SnapshotMetadata* recordOf(const std::vector<SnapshotMetadata>& snapshots, int64_t id) {
  // The pointer leads into the caller's vector and holds only while that vector is unchanged.
  for (const auto& s : snapshots)
    if (s.RowID == id) return &s;
  return nullptr;
}

}  // namespace floe
