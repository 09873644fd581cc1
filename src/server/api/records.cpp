#include "server/api/records.h"

namespace floe {

json::Value toJSON(const UploadResponse& r) {
  json::Value::Object o{{"success", r.Success}, {"message", r.Message}};
  if (!r.UploadURL.empty()) o.emplace_back("upload_url", r.UploadURL);
  if (!r.UploadMethod.empty()) o.emplace_back("upload_method", r.UploadMethod);
  if (!r.StorageKey.empty()) o.emplace_back("storage_key", r.StorageKey);
  return json::Value::record(std::move(o));
}

json::Value toJSON(const StatusResponse& r) {
  json::Value snapshots;
  if (r.Snapshots) {
    json::Value::Array rows;
    for (const auto& s : *r.Snapshots) rows.push_back(toJSON(s));
    snapshots = json::Value(std::move(rows));
  }
  return json::Value::record({{"success", r.Success},
                              {"total_snapshots", r.TotalSnapshots},
                              {"used_bytes", r.UsedBytes},
                              {"max_bytes", r.MaxBytes},
                              {"percent_used", r.PercentUsed},
                              {"snapshots", std::move(snapshots)},
                              {"storage_type", r.StorageType}});
}

json::Value toJSON(const RotationPolicyResponse& r) {
  json::Value::Object o{{"success", r.Success}};
  if (!r.Message.empty()) o.emplace_back("message", r.Message);
  if (r.RotationPolicy) o.emplace_back("rotation_policy", toJSON(*r.RotationPolicy));
  o.emplace_back("server_managed", r.ServerManaged);
  return json::Value::record(std::move(o));
}

}  // namespace floe
