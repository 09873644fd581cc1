#include "server/core/retention.h"

#include <algorithm>
#include <chrono>

#include "common/strings.h"
#include "common/timefmt.h"
#include "server/core/chain_records.h"
#include "server/core/server.h"

namespace floe {

chains::Policy policyOf(const ClientConfig& client) {
  chains::Policy p;
  if (!client.RotationPolicy) return p;
  const RotationPolicy& r = *client.RotationPolicy;
  p.keepHourly = std::max<int64_t>(r.KeepHourly, 0);
  p.keepDaily = std::max<int64_t>(r.KeepDaily, 0);
  p.keepWeekly = std::max<int64_t>(r.KeepWeekly, 0);
  p.keepMonthly = std::max<int64_t>(r.KeepMonthly, 0);
  p.keepLast = std::max<int64_t>(r.KeepLast, 0);
  return p;
}

int64_t floorOf(const ClientConfig& client, const RetentionSettings& settings) {
  return std::max(settings.minRetentionSeconds, client.MinRetentionSeconds.value_or(0));
}

chains::Limits limitsFor(const ClientConfig& client, int64_t usage, const RetentionSettings& settings) {
  chains::Limits l;
  l.usage = usage;
  l.quota = client.MaxSizeBytes;
  l.maxChainLength = settings.maxChainLength;
  l.policy = policyOf(client);
  l.zone = settings.zone.get();
  l.now = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  l.floor = floorOf(client, settings);
  l.maxDeletions = settings.maxDeletions;
  return l;
}

Result<RetentionView> viewRetention(Server& server, const ClientConfig& client,
                                    const std::optional<chains::Policy>& policy) {
  RetentionView v;
  auto rows = server.db().GetChainRows(client.ClientID);
  if (!rows.ok()) return rows.error();
  v.records = std::move(rows).value();
  for (const auto& s : v.records) v.usage += s.SizeBytes;
  chains::Index index(chainRecords(v.records, server.storage()));
  chains::Limits limits = limitsFor(client, v.usage, server.retention());
  if (policy) limits.policy = *policy;
  v.plan = chains::planRotation(index, limits);
  return v;
}

double storedRatioOf(const std::vector<ChainRow>& records, const std::string& codec) {
  std::vector<chains::StoredSample> samples;
  for (const auto& s : records) {  // oldest first
    if (!s.Compressed || s.Codec != codec || !s.EstimatedSize || *s.EstimatedSize <= 0 || s.SizeBytes < 0) continue;
    samples.push_back({*s.EstimatedSize, s.SizeBytes});
  }
  return chains::storedRatio(samples);
}

std::string describeDeletion(const chains::Deletion& d, const ChainRow* record) {
  std::string name = record ? record->SnapshotID : strf("record %lld", static_cast<long long>(d.id));
  return strf("%s (%lld bytes): %s", name.c_str(), static_cast<long long>(d.bytes), d.reason.c_str());
}

}  // namespace floe
