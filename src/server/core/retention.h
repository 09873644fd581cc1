// A client's retention as the server applies it: its policy (keep counts),
// the floor under which nothing is deleted (the server's MIN_RETENTION, or
// the client's own when higher), the zone the policy's periods are counted
// in, and the plan that says what the next rotation deletes and why. The
// rotation after an upload, "/rotate", the preview in the console and
// `floekeep retention preview` all read the same plan.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/timezone.h"
#include "server/db/database.h"
#include "server/storage/retention.h"

namespace floe {

class Server;

struct RetentionSettings {
  int64_t maxChainLength = 30;                 // MAX_CHAIN_LENGTH (0: no limit)
  int64_t minRetentionSeconds = 7 * 24 * 3600; // MIN_RETENTION
  std::shared_ptr<const TimeZone> zone = std::make_shared<TimeZone>();  // RETENTION_TIMEZONE
  int64_t maxDeletions = 100;                  // deletions per rotation pass
};

chains::Policy policyOf(const ClientConfig& client);
// The floor for this client: never below the server's.
int64_t floorOf(const ClientConfig& client, const RetentionSettings& settings);
chains::Limits limitsFor(const ClientConfig& client, int64_t usage, const RetentionSettings& settings);

// The client's records, usage and rotation plan as they stand; `policy`
// replaces the client's own for a preview of a change not yet saved.
struct RetentionView {
  std::vector<ChainRow> records;  // oldest first
  int64_t usage = 0;
  chains::RotationPlan plan;
};
Result<RetentionView> viewRetention(Server& server, const ClientConfig& client,
                                    const std::optional<chains::Policy>& policy = std::nullopt);

// The history admission scales a compressed estimate by: what the client's
// streams of this codec stored against what their estimates said.
double storedRatioOf(const std::vector<ChainRow>& records, const std::string& codec);

// The plan as the preview endpoint and `floekeep retention preview` give it.
std::string describeDeletion(const chains::Deletion& d, const ChainRow* record);

}  // namespace floe
