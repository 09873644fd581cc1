// The records the client API and the administration API send and take, in
// their JSON wire forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/db/database.h"

namespace floe {

// JSON forms of the stored records. The *Fields variants give the record's
// keys in declared order so that callers can extend the object (the admin
// client list appends its usage).
json::Value toJSON(const RotationPolicy& p);
json::Value::Object toJSONFields(const ClientConfig& c);  // "rotation_policy" only when present
json::Value toJSON(const ClientConfig& c);
json::Value::Object toJSONFields(const SnapshotMetadata& s);  // "base_snapshot" only when not empty
json::Value toJSON(const SnapshotMetadata& s);

struct UploadRequest {
  std::string ClientID;
  std::string APIKey;
  std::string DatasetName;
  std::string Timestamp;
  bool Compressed = false;
  int64_t EstimatedSize = 0;
  bool Incremental = false;
  std::string BaseSnapshot;
};


struct UploadResponse {
  bool Success = false;
  std::string Message;
  std::string UploadURL;     // omitted when empty
  std::string UploadMethod;  // omitted when empty
  std::string StorageKey;    // omitted when empty
};
json::Value toJSON(const UploadResponse& r);

struct StatusResponse {
  bool Success = false;
  int64_t TotalSnapshots = 0;
  int64_t UsedBytes = 0;
  int64_t MaxBytes = 0;
  double PercentUsed = 0;
  // nullopt is written as null (no rows or the all-zero reply); an empty list as [].
  std::optional<std::vector<SnapshotMetadata>> Snapshots;
  std::string StorageType;
};
json::Value toJSON(const StatusResponse& r);

struct RotationPolicyResponse {
  bool Success = false;
  std::string Message;  // omitted when empty
  std::optional<floe::RotationPolicy> RotationPolicy;  // omitted when absent
  bool ServerManaged = false;
};
json::Value toJSON(const RotationPolicyResponse& r);

}  // namespace floe
