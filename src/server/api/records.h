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
// "base_snapshot" only when not empty; "codec" ("lz4", "zstd") only for a compressed stream.
json::Value::Object toJSONFields(const SnapshotMetadata& s);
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
  // "zstd" when the client asks to send zstd; any other value means LZ4.
  std::string Codec;
  // Optional keys: the base's guid (decimal text) and the size of a full
  // stream of the same snapshot.
  std::string BaseGuid;
  std::optional<int64_t> FullEstimatedSize;
  // A raw (encrypted) send stream: its chain must be raw too.
  bool Raw = false;
  // The client can continue an interrupted upload ("resumable"), or asks the
  // server to give up the one it has ("discard_resume": it no longer has its
  // snapshot).
  bool Resumable = false;
  bool DiscardResume = false;
};


struct UploadResponse {
  bool Success = false;
  std::string Message;
  std::string UploadURL;     // omitted when empty
  std::string UploadMethod;  // omitted when empty
  std::string StorageKey;    // omitted when empty
  std::vector<std::string> Codecs;  // "codecs": what the upload may be compressed with; omitted when empty
  // The upload must be a full stream (the key is the full's); omitted when false.
  bool FullRequired = false;
  std::string FullRequiredReason;  // omitted when empty
  // A refusal for room: the bytes the upload needs beyond what the quota
  // leaves (omitted when 0).
  int64_t ShortfallBytes = 0;
  // An interrupted upload of the dataset the client can continue: what it
  // must send ("resume"); omitted when there is none.
  std::optional<json::Value> Resume;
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
  // "last_backup": the time of the newest stored snapshot; null without one.
  std::optional<ZonedTime> LastBackup;
  // "message": why a refused request was refused; omitted when empty.
  std::string Message;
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
