// A stream's own record as named text fields, the one form both stores keep
// beside the data: object metadata (x-amz-meta-floe-NAME) in the bucket, ZFS
// user properties (floe:NAME) on a received snapshot.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/storage/backend.h"

namespace floe::storage {

// The fields of a record, by their short names ("client", "dataset", …), in a
// fixed order; size and digest only once known.
std::vector<std::pair<std::string, std::string>> recordFields(const StreamRecord& record);

// The record back from its fields, or none when they do not make one (a
// stream stored before streams carried their record, or by someone else):
// client, snapshot and catalogue must be there and every number must read.
std::optional<StreamRecord> recordFromFields(const std::map<std::string, std::string>& fields);

// Whether the record says the stream was stored whole (size and digest were
// written after its last byte).
inline bool sealed(const StreamRecord& r) { return r.size >= 0 && r.sha256.size() == 64; }

}  // namespace floe::storage
