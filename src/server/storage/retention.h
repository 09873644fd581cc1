// Schedule retention: the restore points a client's policy keeps (the
// newest snapshot of each of the most recent hours, days, ISO weeks and
// months, in the server's time zone, and the newest N), the rotation that
// deletes what the policy and the quota let go without undercutting the
// retention floor, the cadence of new chains that keeps the stored size
// bounded, and the stored-to-estimated ratio admission counts with.
//
// The same planRotation() answers the preview and the rotation after an
// upload, so a preview always shows what the next rotation does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/timezone.h"
#include "server/storage/chains.h"

namespace floe::chains {

// ---- periods ----

enum class Period { kHour, kDay, kWeek, kMonth };

// A number naming the period that holds the instant; equal for two instants
// in the same period. Hours are the zone's clock hours as spans of real time,
// so the repeated hour of a daylight saving change is two periods.
int64_t periodKey(Period period, const TimeZone& zone, int64_t utcSeconds);
// The rule that keeps the newest snapshot of that period, as the plan names
// it: "hourly 2027-01-02 13:00" (with the zone's abbreviation in a repeated
// hour: "hourly 2026-10-25 02:00 CEST"), "daily 2027-01-02", "weekly
// 2026-W53", "monthly 2027-01".
std::string periodLabel(Period period, const TimeZone& zone, int64_t utcSeconds);

// ---- the cadence of new chains ----

// On the whole-chain model a kept point keeps its whole chain, so chains
// that span the policy's periods would pin ever more history. Admission
// therefore asks for a new full ("schedule") on a cadence that fits the
// policy:
//  - keepWeekly or keepMonthly > 0: at each week boundary (Monday 00:00 in
//    the zone). A weekly point is the newest of its week, so it keeps that
//    week's chain; a monthly point keeps the chain of the week its month
//    ends in, up to itself; daily and hourly points fall in the newest one
//    or two chains. Older chains go whole.
//  - else keepDaily or keepHourly > 0: at each day boundary, likewise.
//  - else keepLast = N: once the chain holds N incrementals, so the newest N
//    span at most two chains.
// MAX_CHAIN_LENGTH still applies beside it. The rule is soft: when the full
// does not fit the quota but the incremental does, the incremental is taken.
struct Cadence {
  enum class Kind { kNone, kDaily, kWeekly, kLength } kind = Kind::kNone;
  int64_t length = 0;  // kLength: incrementals per chain
};
Cadence cadenceOf(const Policy& policy);
// Whether a chain whose full was stored at `chainStart`, holding
// `incrementals` streams, should be followed by a new full now.
bool scheduleWantsNewChain(const Policy& policy, const TimeZone& zone, int64_t chainStart, int64_t incrementals,
                           int64_t now);

// ---- what admission counts ----

struct StoredSample {
  int64_t estimate = 0;  // the estimate the stream was admitted on
  int64_t stored = 0;    // the bytes it stored
};
// The ratio of stored bytes to estimate to admit a client's next stream of
// one codec on, from its history of that codec (oldest first): the largest
// ratio among the newest 10 usable samples times a 25% margin, at most 1;
// 1 without history.
double storedRatio(const std::vector<StoredSample>& samples);

// ---- the plan ----

// The texts a plan gives for a deletion.
inline constexpr const char* kReasonPolicy = "not kept by the policy";
inline constexpr const char* kReasonQuota = "quota";
inline constexpr const char* kReasonBroken = "broken chain";
inline constexpr const char* kReasonDamaged = "damaged";

struct KeptPoint {
  int64_t id = 0;
  // "last", "hourly 2027-01-02 13:00", "daily 2027-01-02", "weekly 2026-W53",
  // "monthly 2027-01"; "newest" for a dataset's newest record no rule chose.
  std::vector<std::string> rules;
};

// The restore points the policy keeps, newest first; per dataset and model.
// Only restorable records are chosen (a point that cannot be restored keeps
// nothing), so a period whose newest snapshot is unsound keeps its newest
// sound one. Nothing when the policy is empty.
std::vector<KeptPoint> keptPoints(const Index& index, const Policy& policy, const TimeZone& zone);

struct Deletion {
  int64_t id = 0;
  int64_t bytes = 0;
  std::string reason;  // one of the kReason texts
};

// A point the policy keeps that the quota deletes.
struct Conflict {
  int64_t id = 0;
  std::vector<std::string> rules;
};

struct RotationPlan {
  std::vector<KeptPoint> kept;
  std::vector<Deletion> deletions;  // this pass, in deletion order (each chain newest member first)
  int64_t bytes = 0;                // freed by this pass
  std::vector<Conflict> conflicts;  // among this pass's deletions
  int64_t laterDeletions = 0;       // left for later passes by Limits::maxDeletions
  int64_t laterBytes = 0;
  // Bytes still over the quota once every planned deletion is done: held by
  // the floor or by the newest chain.
  int64_t overQuota = 0;
};

// What rotation deletes, given the client's records, policy, zone, clock,
// floor, usage and quota:
//  1. what the policy does not keep: stand-alone any snapshot but the kept
//     points and the newest; whole-chain every record no kept point is
//     restored through, outside the newest chain (so a chain with no kept
//     point goes whole, and a kept chain loses only members after its
//     newest kept point);
//  2. then, while over the quota, the oldest remaining units (whole chains,
//     or single stand-alone snapshots), policy points included, each such
//     point reported as a conflict.
// Nothing younger than the floor is deleted: a unit with any member younger
// than the floor waits. At most maxDeletions per pass, oldest units first.
// Without a policy only step 2 runs: the quota rule of deletableUnits().
RotationPlan planRotation(const Index& index, const Limits& limits);

}  // namespace floe::chains
