// Which stored streams restore which snapshot. On S3 every incremental object
// needs the object it was made from, back to a full stream; a record is
// restorable only when that whole line is still stored. On the local backend
// every recorded snapshot is a snapshot of a server dataset and downloads as
// one full stream of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/db/database.h"
#include "server/storage/registry.h"

namespace floe {

// The guids a record carries from its stream's BEGIN record; both absent for
// rows written before they were recorded.
struct RecordGuids {
  std::optional<uint64_t> to, from;  // from == 0: a full stream
};
RecordGuids recordGuids(const SnapshotMetadata& s);

struct ChainPlace {
  int chain = 0;            // 1 for the oldest chain still held; 0: its full is gone
  bool restorable = false;  // its chain is whole and no member failed verification
};

// A record of a store whose snapshots stand alone: its own full download.
bool standsAlone(const SnapshotMetadata& s, const StorageRegistry& registry);

// For records oldest first, in O(n log n). Stand-alone records form one
// chain per server dataset they live in; whole-chain streams one per full
// stream; numbered oldest first.
std::vector<ChainPlace> placeInChains(const std::vector<SnapshotMetadata>& oldestFirst,
                                      const StorageRegistry& registry);
std::vector<ChainPlace> placeInChains(const std::vector<ChainRow>& oldestFirst, const StorageRegistry& registry);

// What restoring oldestFirst[index] downloads, in order (indices into
// oldestFirst), or why it cannot be restored.
Result<std::vector<size_t>> restorePath(const std::vector<SnapshotMetadata>& oldestFirst, size_t index,
                                        const StorageRegistry& registry);
Result<std::vector<size_t>> restorePath(const std::vector<ChainRow>& oldestFirst, size_t index,
                                        const StorageRegistry& registry);

// "/download?client_id=…&snapshot_id=…", the key going in the X-API-Key header.
std::string downloadPath(const std::string& clientID, const std::string& snapshotID);

// The plan reply for records[index] (oldest first) with its place:
// {"success":true,"snapshot_id","dataset","target_guid","storage_type","streams":[…]}.
json::Value restorePlanJSON(const std::string& clientID, const std::vector<SnapshotMetadata>& oldestFirst,
                            size_t index, const std::vector<size_t>& path, const StorageRegistry& registry);


// One listed record: its usual keys, then "chain" (null when its full is
// gone), "restorable", "toguid" and "fromguid" (decimal strings, or null).
json::Value::Object listedSnapshotFields(const SnapshotMetadata& s, const ChainPlace& place);

}  // namespace floe
