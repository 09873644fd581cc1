// A client's snapshot records as the chain rules (storage/chains.h) see them:
// record order, size, the guids of the BEGIN record, the dataset, and for the
// local store the ZFS dataset that holds each snapshot.
#pragma once

#include <string>
#include <vector>

#include "server/db/database.h"
#include "server/storage/chains.h"

namespace floe {

// Streams in the object store are chained; anything else is a real snapshot.
chains::ChainModel chainKind(const std::string& storageType);

// One chain record per snapshot record; the id is the record's row id.
std::vector<chains::Record> chainRecords(const std::vector<SnapshotMetadata>& snapshots);

// The snapshot record behind a chain record's id (nullptr when none).
const SnapshotMetadata* recordOf(const std::vector<SnapshotMetadata>& snapshots, int64_t id);

}  // namespace floe
