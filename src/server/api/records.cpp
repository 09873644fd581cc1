#include "server/api/records.h"

#include "common/codec.h"
#include "common/timefmt.h"

namespace floe {

json::Value toJSON(const RotationPolicy& p) {
  json::Value::Object o{
      {"keep_hourly", p.KeepHourly},
      {"keep_daily", p.KeepDaily},
      {"keep_weekly", p.KeepWeekly},
      {"keep_monthly", p.KeepMonthly},
  };
  if (p.KeepLast != 0) o.emplace_back("keep_last", p.KeepLast);
  return json::Value::record(std::move(o));
}

json::Value::Object toJSONFields(const ClientConfig& c) {
  json::Value::Object o{
      {"client_id", c.ClientID},
      {"api_key", c.APIKey},
      {"max_size_bytes", c.MaxSizeBytes},
      {"dataset", c.Dataset},
      {"enabled", c.Enabled},
      {"storage_type", c.StorageType},
  };
  if (c.RotationPolicy) o.emplace_back("rotation_policy", toJSON(*c.RotationPolicy));
  if (c.MinRetentionSeconds) o.emplace_back("min_retention_seconds", *c.MinRetentionSeconds);
  return o;
}

json::Value toJSON(const ClientConfig& c) { return json::Value::record(toJSONFields(c)); }

json::Value::Object toJSONFields(const SnapshotMetadata& s) {
  json::Value::Object o{
      {"client_id", s.ClientID},
      {"snapshot_id", s.SnapshotID},
      {"timestamp", formatRFC3339(s.Timestamp)},
      {"size_bytes", s.SizeBytes},
      {"dataset_name", s.DatasetName},
      {"storage_key", s.StorageKey},
      {"storage_type", s.StorageType},
      {"compressed", s.Compressed},
      {"incremental", s.Incremental},
  };
  if (!s.BaseSnapshot.empty()) o.emplace_back("base_snapshot", s.BaseSnapshot);
  // What a restore has to decode an object with.
  if (s.Compressed) {
    auto codec = recordedCodec(true, s.Codec);
    o.emplace_back("codec", codec ? codecName(*codec) : s.Codec);
  }
  return o;
}

json::Value toJSON(const SnapshotMetadata& s) { return json::Value::record(toJSONFields(s)); }

json::Value toJSON(const UploadResponse& r) {
  json::Value::Object o{{"success", r.Success}, {"message", r.Message}};
  if (!r.UploadURL.empty()) o.emplace_back("upload_url", r.UploadURL);
  if (!r.UploadMethod.empty()) o.emplace_back("upload_method", r.UploadMethod);
  if (!r.StorageKey.empty()) o.emplace_back("storage_key", r.StorageKey);
  if (!r.Codecs.empty()) {
    json::Value::Array codecs(r.Codecs.begin(), r.Codecs.end());
    o.emplace_back("codecs", json::Value(std::move(codecs)));
  }
  if (r.FullRequired) o.emplace_back("full_required", true);
  if (!r.FullRequiredReason.empty()) o.emplace_back("full_required_reason", r.FullRequiredReason);
  if (r.ShortfallBytes > 0) o.emplace_back("shortfall_bytes", r.ShortfallBytes);
  if (r.Resume) o.emplace_back("resume", *r.Resume);
  return json::Value::record(std::move(o));
}

json::Value toJSON(const StatusResponse& r) {
  json::Value snapshots;
  if (r.Snapshots) {
    json::Value::Array rows;
    for (const auto& s : *r.Snapshots) rows.push_back(toJSON(s));
    snapshots = json::Value(std::move(rows));
  }
  json::Value::Object o{{"success", r.Success},
                        {"total_snapshots", r.TotalSnapshots},
                        {"used_bytes", r.UsedBytes},
                        {"max_bytes", r.MaxBytes},
                        {"percent_used", r.PercentUsed},
                        {"snapshots", std::move(snapshots)},
                        {"storage_type", r.StorageType},
                        {"last_backup", r.LastBackup ? json::Value(formatRFC3339(*r.LastBackup)) : json::Value()}};
  if (!r.Message.empty()) o.emplace_back("message", r.Message);
  return json::Value::record(std::move(o));
}

json::Value toJSON(const RotationPolicyResponse& r) {
  json::Value::Object o{{"success", r.Success}};
  if (!r.Message.empty()) o.emplace_back("message", r.Message);
  if (r.RotationPolicy) o.emplace_back("rotation_policy", toJSON(*r.RotationPolicy));
  // Written even when false and after the optional keys, so a client without a policy gets
  // success, message and server_managed, in that order.
  o.emplace_back("server_managed", r.ServerManaged);
  return json::Value::record(std::move(o));
}

}  // namespace floe
