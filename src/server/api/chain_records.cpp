#include "server/api/chain_records.h"

#include "server/storage/keys.h"

#include <algorithm>
#include <tuple>

namespace floe {

chains::StoreKind chainKind(const std::string& storageType) {
  return storageType == "s3" ? chains::StoreKind::kS3 : chains::StoreKind::kLocal;
}

std::vector<chains::Record> chainRecords(const std::vector<SnapshotMetadata>& snapshots) {
  // Record order: the order the server recorded them in, whatever the clock
  // said (a clock stepped back or the repeated hour of a DST change must not
  // make an older snapshot "the newest").
  std::vector<const SnapshotMetadata*> byTime;
  for (const auto& s : snapshots) byTime.push_back(&s);
  std::sort(byTime.begin(), byTime.end(),
            [](const SnapshotMetadata* a, const SnapshotMetadata* b) { return a->RowID < b->RowID; });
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
    r.kind = chainKind(s.StorageType);
    if (r.kind == chains::StoreKind::kLocal) r.location = storage::localDatasetOf(s.StorageKey);
    out.push_back(std::move(r));
  }
  return out;
}

const SnapshotMetadata* recordOf(const std::vector<SnapshotMetadata>& snapshots, int64_t id) {
  for (const auto& s : snapshots)
    if (s.RowID == id) return &s;
  return nullptr;
}

}  // namespace floe
