// A client's snapshot records as the chain rules (storage/chains.h) see them:
// record order, size, time, the guids of the BEGIN record, the dataset, its
// verification and raw-ness, and for stores whose snapshots stand alone the
// ZFS dataset that holds each one. How records chain is what their store's
// kind declares (the registry), never read from the type text.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "server/db/database.h"
#include "server/storage/chains.h"
#include "server/storage/registry.h"

namespace floe {

// One chain record per snapshot record; the id is the record's row id and
// the order is the record order.
std::vector<chains::Record> chainRecords(const std::vector<SnapshotMetadata>& snapshots,
                                         const StorageRegistry& registry);
// A whole record as the chain rules read it.
ChainRow chainRowOf(const SnapshotMetadata& s);
// The same from the rows the chain rules read (Database::GetChainRows).
std::vector<chains::Record> chainRecords(const std::vector<ChainRow>& rows, const StorageRegistry& registry);

// The rows by row id.
class RowsById {
 public:
  explicit RowsById(const std::vector<ChainRow>& rows);
  // nullptr when none.
  const ChainRow* operator()(int64_t id) const;

 private:
  std::unordered_map<int64_t, const ChainRow*> byId_;
};

// The snapshot records by row id, for the rules' answers (which name ids).
class RecordsById {
 public:
  explicit RecordsById(const std::vector<SnapshotMetadata>& snapshots);
  // nullptr when none.
  const SnapshotMetadata* operator()(int64_t id) const;

 private:
  std::unordered_map<int64_t, const SnapshotMetadata*> byId_;
};

// The snapshot record behind a chain record's id (nullptr when none).
const SnapshotMetadata* recordOf(const std::vector<SnapshotMetadata>& snapshots, int64_t id);
const ChainRow* rowOf(const std::vector<ChainRow>& rows, int64_t id);

}  // namespace floe
