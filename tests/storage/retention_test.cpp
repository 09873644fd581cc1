// Schedule retention as tables: the periods in a zone (across daylight
// saving changes and ISO week years), the points a policy keeps, what a
// rotation deletes and why, admission under the floor, the cadence and the
// stored ratio; then 90 simulated days of backups under 24/7/4/3 on both
// chain models and a junk-upload attack the floor stops.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <set>

#include "common/strings.h"
#include "common/timezone.h"
#include "server/storage/chains.h"
#include "server/storage/retention.h"

namespace floe::chains {
namespace {

constexpr int64_t kHour = 3600, kDay = 86400;

int64_t utc(int y, int mo, int d, int h = 0, int mi = 0) { return daysFromCivil(y, mo, d) * kDay + h * kHour + mi * 60; }

TimeZone zone(const char* name) {
  auto z = TimeZone::load(name);
  EXPECT_TRUE(z.ok()) << z.error().message();
  return z.ok() ? *z : TimeZone();
}

TEST(Periods, LabelsAndKeysInAZone) {
  struct Case {
    const char* zone;
    Period period;
    int64_t at;
    const char* label;
  } cases[] = {
      // Berlin repeats 02:00-03:00 on 2026-10-25: two hours, said apart.
      {"Europe/Berlin", Period::kHour, utc(2026, 10, 24, 23, 30), "hourly 2026-10-25 01:00"},
      {"Europe/Berlin", Period::kHour, utc(2026, 10, 25, 0, 10), "hourly 2026-10-25 02:00 CEST"},
      {"Europe/Berlin", Period::kHour, utc(2026, 10, 25, 0, 50), "hourly 2026-10-25 02:00 CEST"},
      {"Europe/Berlin", Period::kHour, utc(2026, 10, 25, 1, 10), "hourly 2026-10-25 02:00 CET"},
      {"Europe/Berlin", Period::kHour, utc(2026, 10, 25, 2, 10), "hourly 2026-10-25 03:00"},
      // ... and skips 02:00-03:00 on 2026-03-29.
      {"Europe/Berlin", Period::kHour, utc(2026, 3, 29, 0, 30), "hourly 2026-03-29 01:00"},
      {"Europe/Berlin", Period::kHour, utc(2026, 3, 29, 1, 30), "hourly 2026-03-29 03:00"},
      {"Europe/Berlin", Period::kDay, utc(2026, 3, 28, 23, 30), "daily 2026-03-29"},
      {"Europe/Berlin", Period::kDay, utc(2026, 3, 29, 21, 30), "daily 2026-03-29"},
      {"Europe/Berlin", Period::kDay, utc(2026, 3, 29, 22, 30), "daily 2026-03-30"},
      // New York repeats 01:00 on 2026-11-01 and skips 02:00 on 2026-03-08.
      {"America/New_York", Period::kHour, utc(2026, 11, 1, 5, 30), "hourly 2026-11-01 01:00 EDT"},
      {"America/New_York", Period::kHour, utc(2026, 11, 1, 6, 30), "hourly 2026-11-01 01:00 EST"},
      {"America/New_York", Period::kHour, utc(2026, 11, 1, 7, 30), "hourly 2026-11-01 02:00"},
      {"America/New_York", Period::kHour, utc(2026, 3, 8, 6, 30), "hourly 2026-03-08 01:00"},
      {"America/New_York", Period::kHour, utc(2026, 3, 8, 7, 30), "hourly 2026-03-08 03:00"},
      {"America/New_York", Period::kDay, utc(2026, 11, 1, 3, 59), "daily 2026-10-31"},
      {"America/New_York", Period::kDay, utc(2026, 11, 2, 4, 59), "daily 2026-11-01"},  // a 25-hour day
      // ISO weeks: 2027-01-02 belongs to 2026's 53rd week; weeks start on Monday.
      {"UTC", Period::kWeek, utc(2027, 1, 2, 12), "weekly 2026-W53"},
      {"UTC", Period::kWeek, utc(2027, 1, 3, 23, 59), "weekly 2026-W53"},
      {"UTC", Period::kWeek, utc(2027, 1, 4, 0, 0), "weekly 2027-W01"},
      {"UTC", Period::kWeek, utc(2026, 12, 27, 23, 30), "weekly 2026-W52"},
      {"Europe/Berlin", Period::kWeek, utc(2026, 12, 27, 23, 30), "weekly 2026-W53"},  // Monday there
      {"UTC", Period::kWeek, utc(2024, 12, 30, 1), "weekly 2025-W01"},
      {"UTC", Period::kMonth, utc(2026, 10, 31, 23, 30), "monthly 2026-10"},
      {"Europe/Berlin", Period::kMonth, utc(2026, 10, 31, 23, 30), "monthly 2026-11"},
      {"UTC", Period::kMonth, utc(2027, 1, 2, 13, 5), "monthly 2027-01"},
      {"UTC", Period::kDay, utc(2027, 1, 2, 13, 5), "daily 2027-01-02"},
      {"UTC", Period::kHour, utc(2027, 1, 2, 13, 5), "hourly 2027-01-02 13:00"},
      // Half-hour offsets: the clock hour starts at :30 UTC.
      {"Asia/Kolkata", Period::kHour, utc(2026, 6, 1, 0, 15), "hourly 2026-06-01 05:00"},
      {"Asia/Kolkata", Period::kHour, utc(2026, 6, 1, 0, 45), "hourly 2026-06-01 06:00"},
  };
  std::map<std::string, TimeZone> zones;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (!zones.count(c.zone)) zones.emplace(c.zone, zone(c.zone));
    EXPECT_EQ(periodLabel(c.period, zones.at(c.zone), c.at), c.label);
  }
  // Two instants share a period exactly when they share its label.
  for (const auto& a : cases) {
    for (const auto& b : cases) {
      if (std::string(a.zone) != b.zone || a.period != b.period) continue;
      const TimeZone& z = zones.at(a.zone);
      EXPECT_EQ(periodKey(a.period, z, a.at) == periodKey(b.period, z, b.at), std::string(a.label) == b.label)
          << a.label << " / " << b.label;
    }
  }
}

// Records for the policy tables: ids count from 1 in record order.
struct P {
  int64_t time;
  uint64_t to = 0;  // 0: a full of its own guid (100 + id)
  uint64_t from = 0;
  int64_t size = 10;
  bool damaged = false;
  std::string dataset = "tank/data";
};

std::vector<Record> records(const std::vector<P>& ps, ChainModel model) {
  std::vector<Record> out;
  for (size_t i = 0; i < ps.size(); i++) {
    Record r;
    r.id = static_cast<int64_t>(i + 1);
    r.order = r.id;
    r.time = ps[i].time;
    r.size = ps[i].size;
    r.toguid = ps[i].to ? ps[i].to : 100 + static_cast<uint64_t>(r.id);
    r.fromguid = ps[i].from;
    r.incremental = r.fromguid != 0;
    r.damaged = ps[i].damaged;
    r.dataset = ps[i].dataset;
    // Stand-alone: each full in a dataset of its own, incrementals beside their base.
    r.location = "pool/c";
    r.model = model;
    out.push_back(r);
  }
  if (model == ChainModel::kStandAlone) {
    std::map<uint64_t, std::string> at;
    for (auto& r : out) {
      r.location = r.fromguid && at.count(r.fromguid) ? at[r.fromguid] : "pool/c/chain_" + std::to_string(r.id);
      at[r.toguid] = r.location;
    }
  }
  return out;
}

using Kept = std::vector<std::pair<int64_t, std::vector<std::string>>>;

Kept keptOf(const std::vector<KeptPoint>& points) {
  Kept out;
  for (const auto& p : points) out.emplace_back(p.id, p.rules);
  return out;
}

TEST(Policy, WhichPointsItKeeps) {
  using S = std::vector<std::string>;
  const int64_t d = utc(2027, 1, 2);  // a Saturday
  struct Case {
    const char* name;
    Policy policy;
    std::vector<P> rows;
    Kept kept;
  } cases[] = {
      {"the newest N", {2, 0, 0, 0, 0}, {{d}, {d + 1}, {d + 2}, {d + 3}}, {{4, S{"last"}}, {3, S{"last"}}}},
      {"the newest of each hour; hours without a snapshot do not count",
       {0, 3, 0, 0, 0},
       {{d + 10 * kHour + 300}, {d + 10 * kHour + 2400}, {d + 11 * kHour + 600}, {d + 13 * kHour + 1800},
        {d + 13 * kHour + 3000}},
       {{5, S{"hourly 2027-01-02 13:00"}}, {3, S{"hourly 2027-01-02 11:00"}}, {2, S{"hourly 2027-01-02 10:00"}}}},
      {"days across a gap",
       {0, 0, 2, 0, 0},
       {{d - 5 * kDay}, {d - 4 * kDay}, {d}, {d + kHour}},
       {{4, S{"daily 2027-01-02"}}, {2, S{"daily 2026-12-29"}}}},
      {"weeks start on Monday",
       {0, 0, 0, 2, 0},
       {{d - kDay}, {d + kDay}, {d + 2 * kDay}, {d + 3 * kDay}},  // Fri, Sun, Mon, Tue
       {{4, S{"weekly 2027-W01"}}, {2, S{"weekly 2026-W53"}}}},
      {"months",
       {0, 0, 0, 0, 3},
       {{utc(2026, 10, 31, 23)}, {utc(2026, 11, 15)}, {utc(2026, 11, 30, 23)}, {utc(2027, 1, 1)}},
       {{4, S{"monthly 2027-01"}}, {3, S{"monthly 2026-11"}}, {1, S{"monthly 2026-10"}}}},
      {"one point, every rule that keeps it",
       {1, 1, 1, 1, 1},
       {{d - 40 * kDay}, {d}},
       {{2, S{"last", "hourly 2027-01-02 00:00", "daily 2027-01-02", "weekly 2026-W53", "monthly 2027-01"}}}},
      {"a clock stepped back: record order decides the newest of a period",
       {0, 2, 0, 0, 0},
       {{d + 10 * kHour + 600}, {d + 11 * kHour + 1800}, {d + 11 * kHour + 300}},
       {{3, S{"hourly 2027-01-02 11:00"}}, {1, S{"hourly 2027-01-02 10:00"}}}},
      {"a record that cannot be restored is no point; the newest is kept anyway",
       {0, 0, 2, 0, 0},
       {{d - kDay}, {d, 0, 0, 10, true}},
       {{2, S{"newest"}}, {1, S{"daily 2027-01-01"}}}},
      {"each dataset by itself",
       {1, 0, 0, 0, 0},
       {{d, 0, 0, 10, false, "a"}, {d + 1, 0, 0, 10, false, "b"}, {d + 2, 0, 0, 10, false, "a"}},
       {{3, S{"last"}}, {2, S{"last"}}}},
      {"no policy keeps nothing", {}, {{d}, {d + 1}}, {}},
  };
  TimeZone utcZone;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (ChainModel model : {ChainModel::kWholeChain, ChainModel::kStandAlone}) {
      Index index(records(c.rows, model));
      EXPECT_EQ(keptOf(keptPoints(index, c.policy, utcZone)), c.kept);
    }
  }
}

TEST(Policy, HoursAndDaysAcrossDaylightSavingChanges) {
  using S = std::vector<std::string>;
  // A snapshot every 30 minutes from `from` (UTC), `count` of them.
  auto every30 = [](int64_t from, int count) {
    std::vector<P> out;
    for (int i = 0; i < count; i++) out.push_back({from + i * 1800});
    return out;
  };
  struct Case {
    const char* name;
    const char* zone;
    Policy policy;
    std::vector<P> rows;
    Kept kept;
  } cases[] = {
      {"Berlin's repeated hour is two hours", "Europe/Berlin", {0, 4, 0, 0, 0},
       every30(utc(2026, 10, 24, 23, 0), 8),  // 01:00 CEST to 03:30 CET
       {{8, S{"hourly 2026-10-25 03:00"}}, {6, S{"hourly 2026-10-25 02:00 CET"}},
        {4, S{"hourly 2026-10-25 02:00 CEST"}}, {2, S{"hourly 2026-10-25 01:00"}}}},
      {"Berlin's skipped hour is no hour", "Europe/Berlin", {0, 3, 0, 0, 0},
       every30(utc(2026, 3, 29, 0, 0), 4),  // 01:00 CET to 03:30 CEST
       {{4, S{"hourly 2026-03-29 03:00"}}, {2, S{"hourly 2026-03-29 01:00"}}}},
      {"New York's repeated hour", "America/New_York", {0, 3, 0, 0, 0},
       every30(utc(2026, 11, 1, 5, 0), 6),  // 01:00 EDT to 02:30 EST
       {{6, S{"hourly 2026-11-01 02:00"}}, {4, S{"hourly 2026-11-01 01:00 EST"}},
        {2, S{"hourly 2026-11-01 01:00 EDT"}}}},
      {"New York's skipped hour", "America/New_York", {0, 2, 0, 0, 0},
       every30(utc(2026, 3, 8, 6, 0), 4),  // 01:00 EST to 03:30 EDT
       {{4, S{"hourly 2026-03-08 03:00"}}, {2, S{"hourly 2026-03-08 01:00"}}}},
      {"the 25-hour day is one day", "America/New_York", {0, 0, 2, 0, 0},
       {{utc(2026, 11, 1, 4, 30)}, {utc(2026, 11, 2, 4, 30)}, {utc(2026, 11, 2, 5, 30)}},
       {{3, S{"daily 2026-11-02"}}, {2, S{"daily 2026-11-01"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimeZone z = zone(c.zone);
    Index index(records(c.rows, ChainModel::kStandAlone));
    EXPECT_EQ(keptOf(keptPoints(index, c.policy, z)), c.kept);
  }
}

using Dels = std::vector<std::pair<int64_t, std::string>>;

Dels deletionsOf(const RotationPlan& plan) {
  Dels out;
  for (const auto& d : plan.deletions) out.emplace_back(d.id, d.reason);
  return out;
}

TEST(Rotation, WhatAPassDeletesAndWhy) {
  using M = ChainModel;
  const int64_t d1 = utc(2027, 3, 1, 12), d2 = d1 + kDay, d3 = d2 + kDay, now = d3 + kHour;
  const Policy daily2{0, 0, 2, 0, 0};
  // Chains A (day 1), B (day 2, extended on day 3), C (day 3, the newest).
  const std::vector<P> abc = {{d1, 1}, {d1 + 60, 2, 1}, {d1 + 120, 3, 2}, {d2, 4},
                              {d2 + 60, 5, 4}, {d3, 6, 5}, {d3 + 60, 7}, {d3 + 120, 8, 7}};
  const std::vector<P> broken = {{d1, 2, 1}, {d1 + 60, 3, 2}, {d2, 4}, {d3, 5, 4}};
  const std::vector<P> damaged = {{d1, 1, 0, 10, true}, {d1 + 60, 2, 1}, {d3, 4}};
  const std::vector<P> daily = {{d1}, {d1 + 60}, {d2}, {d2 + 60}, {d3}, {d3 + 60}};
  struct Case {
    const char* name;
    M model;
    const std::vector<P>* rows;
    Policy policy;
    int64_t floor;
    int64_t quota;  // usage is the records' sum
    int64_t maxDeletions;
    Dels deletions;
    std::vector<int64_t> conflicts;
    int64_t later;
    int64_t overQuota;
  } cases[] = {
      {"a chain with no kept point goes whole; a kept chain keeps what its point needs",
       M::kWholeChain, &abc, daily2, 0, 1000, 100,
       {{3, kReasonPolicy}, {2, kReasonPolicy}, {1, kReasonPolicy}, {6, kReasonPolicy}}, {}, 0, 0},
      {"the floor holds back a unit with a young member",
       M::kWholeChain, &abc, daily2, kDay + 30 * 60, 1000, 100, {{3, kReasonPolicy}, {2, kReasonPolicy}, {1, kReasonPolicy}}, {}, 0, 0},
      {"over the quota: the oldest kept chain goes too, reported",
       M::kWholeChain, &abc, daily2, 0, 25, 100,
       {{3, kReasonPolicy}, {2, kReasonPolicy}, {1, kReasonPolicy}, {6, kReasonPolicy}, {5, kReasonQuota},
        {4, kReasonQuota}},
       {5}, 0, 0},
      {"the quota never takes the newest chain nor what the floor holds",
       M::kWholeChain, &abc, daily2, kDay + 30 * 60, 5, 100,
       {{3, kReasonPolicy}, {2, kReasonPolicy}, {1, kReasonPolicy}}, {}, 0, 45},
      {"without a policy: the quota rule alone", M::kWholeChain, &abc, {}, 0, 60, 100,
       {{3, kReasonQuota}, {2, kReasonQuota}, {1, kReasonQuota}}, {}, 0, 0},
      {"without a policy and under the quota: nothing", M::kWholeChain, &abc, {}, 0, 80, 100, {}, {}, 0, 0},
      {"a broken chain no point needs", M::kWholeChain, &broken, daily2, 0, 1000, 100,
       {{2, kReasonBroken}, {1, kReasonBroken}}, {}, 0, 0},
      {"a chain whose full failed verification", M::kWholeChain, &damaged, daily2, 0, 1000, 100,
       {{2, kReasonDamaged}, {1, kReasonDamaged}}, {}, 0, 0},
      {"at most maxDeletions a pass, the rest later", M::kWholeChain, &abc, daily2, 0, 1000, 2,
       {{3, kReasonPolicy}, {2, kReasonPolicy}}, {}, 2, 0},
      {"stand-alone: every snapshot but the points and the newest", M::kStandAlone, &daily, daily2, 0, 1000, 100,
       {{1, kReasonPolicy}, {2, kReasonPolicy}, {3, kReasonPolicy}, {5, kReasonPolicy}}, {}, 0, 0},
      {"stand-alone: over the quota the oldest point goes", M::kStandAlone, &daily, daily2, 0, 10, 100,
       {{1, kReasonPolicy}, {2, kReasonPolicy}, {3, kReasonPolicy}, {5, kReasonPolicy}, {4, kReasonQuota}}, {4},
       0, 0},
      {"stand-alone: the floor keeps the young", M::kStandAlone, &daily, daily2, kDay + 30 * 60, 1000, 100,
       {{1, kReasonPolicy}, {2, kReasonPolicy}, {3, kReasonPolicy}}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Index index(records(*c.rows, c.model));
    Limits lim;
    for (const auto& r : index.records()) lim.usage += r.size;
    lim.quota = c.quota;
    lim.policy = c.policy;
    lim.now = now;
    lim.floor = c.floor;
    lim.maxDeletions = c.maxDeletions;
    RotationPlan plan = planRotation(index, lim);
    EXPECT_EQ(deletionsOf(plan), c.deletions);
    std::vector<int64_t> conflicts;
    for (const auto& x : plan.conflicts) conflicts.push_back(x.id);
    EXPECT_EQ(conflicts, c.conflicts);
    EXPECT_EQ(plan.laterDeletions, c.later);
    EXPECT_EQ(plan.overQuota, c.overQuota);
    int64_t bytes = 0;
    for (const auto& x : plan.deletions) bytes += x.bytes;
    EXPECT_EQ(plan.bytes, bytes);
    if (c.policy.empty()) {
      // The quota rule of the index, unchanged.
      EXPECT_EQ(plan.bytes, index.planRetention(lim.usage - lim.quota).bytes);
    }
  }
}

TEST(Rotation, AConflictNamesTheRulesThatKeptThePoint) {
  const int64_t d1 = utc(2027, 3, 1, 12);
  Index index(records({{d1}, {d1 + kDay}, {d1 + 2 * kDay}}, ChainModel::kStandAlone));
  Limits lim;
  lim.usage = 30;
  lim.quota = 10;
  lim.policy = {0, 0, 3, 0, 0};
  lim.now = d1 + 3 * kDay;
  RotationPlan plan = planRotation(index, lim);
  ASSERT_EQ(plan.conflicts.size(), 2u);
  EXPECT_EQ(plan.conflicts[0].id, 1);
  EXPECT_EQ(plan.conflicts[0].rules, std::vector<std::string>{"daily 2027-03-01"});
  EXPECT_EQ(plan.kept.size(), 3u);
}

TEST(Admission, TheFloorTheCadenceAndTheStoredRatio) {
  using V = Admission::Verdict;
  // Two chains of a full (100) and incrementals (10): A in the week of
  // 2027-03-01 (a Monday), B started on Monday 2027-03-08.
  const int64_t w1 = utc(2027, 3, 1, 12), w2 = utc(2027, 3, 8, 12);
  const std::vector<P> two = {{w1, 1, 0, 100}, {w1 + kDay, 2, 1}, {w2, 3, 0, 100}, {w2 + kDay, 4, 3}, {w2 + 2 * kDay, 5, 4}};
  const Policy weekly{0, 0, 0, 4, 0}, dailyOnly{0, 0, 7, 0, 0}, last3{3, 0, 0, 0, 0};
  struct Case {
    const char* name;
    ChainModel model;
    Policy policy;
    int64_t now;
    int64_t floor;
    int64_t quota;  // usage 230
    UploadIntent up;
    V verdict;
    const char* reason;
    int64_t shortfall;
    int64_t estimate;
  } cases[] = {
      {"within the week: the incremental", ChainModel::kWholeChain, weekly, w2 + 3 * kDay, 0, 1000,
       {"tank/data", ChainModel::kWholeChain, true, 5, 10, 100}, V::kAdmit, "", 0, 10},
      {"a new week: a full, on schedule", ChainModel::kWholeChain, weekly, utc(2027, 3, 15, 0, 30), 0, 1000,
       {"tank/data", ChainModel::kWholeChain, true, 5, 10, 100}, V::kFullRequired, "schedule", 0, 100},
      {"in Berlin the new week started an hour earlier", ChainModel::kWholeChain, weekly, utc(2027, 3, 14, 23, 30),
       0, 1000, {"tank/data", ChainModel::kWholeChain, true, 5, 10, 100}, V::kFullRequired, "schedule", 0, 100},
      {"a new week but no room for a full: the incremental", ChainModel::kWholeChain, weekly, utc(2027, 3, 15, 1),
       kDay * 30, 240, {"tank/data", ChainModel::kWholeChain, true, 5, 10, 100}, V::kAdmit, "", 0, 10},
      {"a clock stepped back asks for no full", ChainModel::kWholeChain, weekly, w1, 0, 1000,
       {"tank/data", ChainModel::kWholeChain, true, 5, 10, 100}, V::kAdmit, "", 0, 10},
      {"daily cadence", ChainModel::kWholeChain, dailyOnly, w2 + 3 * kDay, 0, 1000,
       {"tank/data", ChainModel::kWholeChain, true, 5, 10, 100}, V::kFullRequired, "schedule", 0, 100},
      {"keep-last cadence: the chain holds 2 of 3", ChainModel::kWholeChain, last3, w2 + 3 * kDay, 0, 1000,
       {"tank/data", ChainModel::kWholeChain, true, 5, 10, 100}, V::kAdmit, "", 0, 10},
      {"stand-alone never asks on schedule", ChainModel::kStandAlone, dailyOnly, w2 + 3 * kDay, 0, 1000,
       {"tank/data", ChainModel::kStandAlone, true, 5, 10, 100}, V::kAdmit, "", 0, 10},
      // A full frees chain B only once B is older than the floor.
      {"a full needs room only young snapshots hold", ChainModel::kWholeChain, {}, w2 + 3 * kDay, 7 * kDay, 250,
       {"tank/data", ChainModel::kWholeChain, false, {}, 150, {}}, V::kRetentionFloor, "", 20, 150},
      {"the same past the floor", ChainModel::kWholeChain, {}, w2 + 10 * kDay, 7 * kDay, 250,
       {"tank/data", ChainModel::kWholeChain, false, {}, 150, {}}, V::kAdmit, "", 0, 150},
      {"too large whatever goes: short by", ChainModel::kWholeChain, {}, w2 + 10 * kDay, 7 * kDay, 250,
       {"tank/data", ChainModel::kWholeChain, false, {}, 400, {}}, V::kQuotaExceeded, "", 150, 400},
      // Chain A (110) may go; B only without the floor, which a full of 100 would need.
      {"an incremental short of room: the cheaper form's shortfall", ChainModel::kWholeChain, {}, w2 + 3 * kDay,
       7 * kDay, 120, {"tank/data", ChainModel::kWholeChain, true, 5, 10, 100}, V::kRetentionFloor, "", 10, 100},
      {"compressed: admitted on what it will store", ChainModel::kWholeChain, {}, w2 + 3 * kDay, 0, 250,
       {"tank/data", ChainModel::kWholeChain, false, {}, 300, {}, false, true, 0.25}, V::kAdmit, "", 0, 75},
      {"uncompressed: on its estimate", ChainModel::kWholeChain, {}, w2 + 3 * kDay, 0, 250,
       {"tank/data", ChainModel::kWholeChain, false, {}, 300, {}, false, false, 0.25}, V::kQuotaExceeded, "", 50,
       300},
  };
  TimeZone berlin = zone("Europe/Berlin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Index index(records(two, c.model));
    Limits lim;
    lim.usage = 230;
    lim.quota = c.quota;
    lim.maxChainLength = 30;
    lim.policy = c.policy;
    lim.now = c.now;
    lim.floor = c.floor;
    lim.zone = std::string(c.name).find("Berlin") != std::string::npos ? &berlin : nullptr;
    Admission a = index.admit(lim, c.up);
    EXPECT_EQ(a.verdict, c.verdict) << a.reason;
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_EQ(a.shortfall, c.shortfall);
    EXPECT_EQ(a.estimate, c.estimate);
  }
}

TEST(Admission, StoredRatioFromHistory) {
  struct Case {
    const char* name;
    std::vector<StoredSample> samples;  // oldest first
    double ratio;
  } cases[] = {
      {"no history", {}, 1.0},
      {"one stream stored half its estimate, with the margin", {{100, 50}}, 0.625},
      {"the largest of the newest", {{100, 20}, {100, 40}, {100, 10}}, 0.5},
      {"never above 1", {{100, 95}}, 1.0},
      {"only the newest 10 count",
       {{100, 90}, {100, 20}, {100, 20}, {100, 20}, {100, 20}, {100, 20}, {100, 20}, {100, 20}, {100, 20},
        {100, 20}, {100, 20}},
       0.25},
      {"samples without an estimate teach nothing", {{0, 50}, {-5, 5}}, 1.0},
      {"... and are passed over", {{100, 40}, {0, 50}}, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(storedRatio(c.samples), c.ratio);
  }
}

// ---- simulated time ----

// The C library's reading of the same zone, as the oracle of the periods.
class ProcessZone {
 public:
  explicit ProcessZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ProcessZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Per record id, the kinds of rule ("last", "hourly", ...) that keep it.
class Oracle {
 public:
  std::map<int64_t, std::set<std::string>> kept(const std::vector<Record>& rs, const Policy& p);

 private:
  const std::string& key(const char* kind, int64_t t) {
    auto [it, fresh] = keys_.try_emplace({kind, t});
    if (fresh) it->second = compute(kind, t);
    return it->second;
  }
  static std::string compute(const char* kind, int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    char buf[64];
    std::string k(kind);
    if (k == "hourly") {
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H", &tm);
      return std::string(buf) + " " + std::to_string(tm.tm_gmtoff);
    }
    std::strftime(buf, sizeof buf, k == "daily" ? "%Y-%m-%d" : k == "weekly" ? "%G-W%V" : "%Y-%m", &tm);
    return std::string(buf);
  }
  std::map<std::pair<std::string, int64_t>, std::string> keys_;
};

std::map<int64_t, std::set<std::string>> Oracle::kept(const std::vector<Record>& rs, const Policy& p) {
  std::vector<const Record*> newestFirst;
  for (const auto& r : rs) newestFirst.push_back(&r);
  std::sort(newestFirst.begin(), newestFirst.end(), [](auto* a, auto* b) { return a->order > b->order; });
  std::map<int64_t, std::set<std::string>> out;
  for (int i = 0; i < p.keepLast && i < static_cast<int>(newestFirst.size()); i++) out[newestFirst[i]->id].insert("last");
  std::pair<const char*, int> rules[] = {
      {"hourly", p.keepHourly}, {"daily", p.keepDaily}, {"weekly", p.keepWeekly}, {"monthly", p.keepMonthly}};
  for (auto [kind, n] : rules) {
    std::set<std::string> seen;
    for (const Record* r : newestFirst) {
      std::string k = key(kind, r->time);
      if (seen.count(k)) continue;
      if (static_cast<int>(seen.size()) >= n) break;
      seen.insert(k);
      out[r->id].insert(kind);
    }
  }
  if (!newestFirst.empty() && !out.count(newestFirst.front()->id)) out[newestFirst.front()->id].insert("newest");
  return out;
}

struct Figures {
  int64_t maxUsage = 0;
  int64_t maxFulls = 0;
  int64_t maxRecords = 0;
  int64_t uploads = 0;
  int64_t fulls = 0;
};

// A client backing up one dataset on a schedule, with admission and
// rotation after every upload as the server runs them.
class Client {
 public:
  Client(ChainModel model, Limits limits) : model_(model), limits_(limits) {}

  std::vector<Record>& records() { return records_; }
  const Figures& figures() const { return figures_; }

  int64_t usage() const {
    int64_t u = 0;
    for (const auto& r : records_) u += r.size;
    return u;
  }

  // One run: negotiate, store, rotate. Returns the admission.
  Admission run(int64_t now, int64_t incrSize, int64_t fullSize, bool forceFull = false) {
    Limits lim = limits_;
    lim.now = now;
    lim.usage = usage();
    Index index(records_);
    UploadIntent up;
    up.dataset = "tank/data";
    up.model = model_;
    const Record* newest = records_.empty() ? nullptr : &records_.back();
    up.incremental = newest && !forceFull;
    if (up.incremental) up.baseGuid = newest->toguid;
    up.estimate = up.incremental ? incrSize : fullSize;
    up.fullEstimate = fullSize;
    Admission a = index.admit(lim, up);
    if (a.verdict != Admission::Verdict::kAdmit && a.verdict != Admission::Verdict::kFullRequired) return a;
    Record r;
    r.id = r.order = nextId_++;
    r.time = now;
    r.toguid = static_cast<uint64_t>(r.id) * 7919;
    r.dataset = "tank/data";
    r.model = model_;
    bool incremental = a.verdict == Admission::Verdict::kAdmit && up.incremental;
    r.incremental = incremental;
    r.fromguid = incremental ? a.base->toguid : 0;
    r.location = incremental ? a.base->location : "pool/c/chain_" + std::to_string(r.id);
    r.size = incremental ? incrSize : fullSize;
    records_.push_back(r);
    figures_.uploads++;
    figures_.fulls += incremental ? 0 : 1;
    rotate(now);
    return a;
  }

  // Every pass the rotation needs; the plans of each.
  std::vector<RotationPlan> rotate(int64_t now) {
    std::vector<RotationPlan> plans;
    for (;;) {
      Limits lim = limits_;
      lim.now = now;
      lim.usage = usage();
      RotationPlan plan = planRotation(Index(records_), lim);
      std::set<int64_t> gone;
      for (const auto& d : plan.deletions) gone.insert(d.id);
      std::erase_if(records_, [&](const Record& r) { return gone.count(r.id) > 0; });
      plans.push_back(std::move(plan));
      if (plans.back().laterDeletions == 0) break;
    }
    figures_.maxUsage = std::max(figures_.maxUsage, usage());
    figures_.maxRecords = std::max<int64_t>(figures_.maxRecords, static_cast<int64_t>(records_.size()));
    int64_t fulls = 0;
    for (const auto& r : records_) fulls += r.fromguid == 0;
    figures_.maxFulls = std::max(figures_.maxFulls, fulls);
    return plans;
  }

 private:
  ChainModel model_;
  Limits limits_;
  std::vector<Record> records_;
  int64_t nextId_ = 1;
  Figures figures_;
};

// Each record's chain, full first, followed by guid (this simulation's
// guids are unique); empty when a member is missing.
std::map<int64_t, std::vector<int64_t>> lineages(const std::vector<Record>& rs) {
  std::map<uint64_t, const Record*> byGuid;
  for (const auto& x : rs) byGuid[x.toguid] = &x;
  std::map<int64_t, std::vector<int64_t>> out;
  for (const auto& r : rs) {
    std::vector<int64_t> line{r.id};
    for (const Record* at = &r; at->fromguid != 0;) {
      auto it = byGuid.find(at->fromguid);
      if (it == byGuid.end()) {
        line.clear();
        break;
      }
      at = it->second;
      line.push_back(at->id);
    }
    std::reverse(line.begin(), line.end());
    out[r.id] = std::move(line);
  }
  return out;
}

TEST(RetentionScenario, NinetyDaysUnderAPolicy) {
  const Policy policy{0, 24, 7, 4, 3};
  const int64_t start = utc(2026, 9, 14);  // a Monday; the run crosses Berlin's change of 2026-10-25
  const int64_t fullSize = 1000, incrSize = 10;
  struct Case {
    const char* name;
    ChainModel model;
    int64_t every;    // seconds between runs
    int64_t offset;   // of the first run after `start`
    int64_t floor;
    int64_t maxChain;
  } cases[] = {
      {"whole chain, hourly", ChainModel::kWholeChain, kHour, 10 * 60, 0, 30},
      {"whole chain, hourly, no length limit", ChainModel::kWholeChain, kHour, 10 * 60, 0, 0},
      {"whole chain, hourly, a week's floor, no length limit", ChainModel::kWholeChain, kHour, 10 * 60, 7 * kDay, 0},
      {"whole chain, daily at 22:30 UTC", ChainModel::kWholeChain, kDay, 22 * kHour + 30 * 60, 7 * kDay, 30},
      {"whole chain, daily, no length limit", ChainModel::kWholeChain, kDay, 22 * kHour + 30 * 60, 0, 0},
      {"stand-alone, hourly", ChainModel::kStandAlone, kHour, 10 * 60, 0, 30},
      {"stand-alone, hourly, a week's floor", ChainModel::kStandAlone, kHour, 10 * 60, 7 * kDay, 30},
      {"stand-alone, daily at 22:30 UTC", ChainModel::kStandAlone, kDay, 22 * kHour + 30 * 60, 7 * kDay, 30},
  };
  ProcessZone oracleZone("Europe/Berlin");
  TimeZone berlin = zone("Europe/Berlin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Limits lim;
    lim.quota = 40 * fullSize;
    lim.maxChainLength = c.maxChain;
    lim.policy = policy;
    lim.zone = &berlin;
    lim.floor = c.floor;
    Client client(c.model, lim);
    Oracle oracle;
    std::map<int64_t, std::vector<int64_t>> lineageWhenKept;
    for (int64_t now = start + c.offset; now < start + 90 * kDay; now += c.every) {
      Admission a = client.run(now, incrSize, fullSize);
      ASSERT_TRUE(a.verdict == Admission::Verdict::kAdmit || a.verdict == Admission::Verdict::kFullRequired)
          << "refused at " << now;
      const std::vector<Record>& rs = client.records();
      Index index(rs);
      Limits at = lim;
      at.now = now;
      at.usage = client.usage();
      RotationPlan next = planRotation(index, at);
      // Once rotated, a new plan deletes nothing: the preview shows a settled state.
      ASSERT_TRUE(next.deletions.empty()) << now;
      ASSERT_TRUE(next.conflicts.empty()) << now;
      ASSERT_LE(client.usage(), lim.quota);

      // The kept points are exactly the policy's, and every one is held.
      auto want = oracle.kept(rs, policy);
      std::map<int64_t, std::set<std::string>> got;
      for (const auto& k : next.kept) {
        for (const auto& rule : k.rules) got[k.id].insert(rule.substr(0, rule.find(' ')));
      }
      ASSERT_EQ(got, want) << "at " << now;

      // What else stays is what a kept point restores through, the newest
      // chain, or what the floor still holds.
      const bool whole = c.model == ChainModel::kWholeChain;
      auto line = lineages(rs);
      std::set<int64_t> needed;
      for (const auto& r : rs) {
        ASSERT_TRUE(!whole || !line[r.id].empty()) << "record " << r.id << " lost its chain";
        ASSERT_TRUE(index.restorePlan(r.id).ok());
        if (!want.count(r.id)) continue;
        if (whole) {
          needed.insert(line[r.id].begin(), line[r.id].end());
          // No kept point ever loses a member of its chain.
          auto [it, fresh] = lineageWhenKept.try_emplace(r.id, line[r.id]);
          ASSERT_TRUE(fresh || it->second == line[r.id]) << "kept point " << r.id << " changed chain";
        } else {
          needed.insert(r.id);
        }
      }
      // Chains by their full; a chain's members nothing needs wait while any is young.
      auto young = [&](const Record& r) { return c.floor > 0 && r.time > now - c.floor; };
      std::set<int64_t> waiting;
      if (whole) {
        int64_t newestChain = line[rs.back().id].front();
        for (const auto& r : rs)
          if (line[r.id].front() == newestChain) needed.insert(r.id);
        for (const auto& r : rs)
          if (!needed.count(r.id) && young(r)) waiting.insert(line[r.id].front());
      }
      for (const auto& r : rs) {
        if (needed.count(r.id)) continue;
        bool held = young(r) || (whole && waiting.count(line[r.id].front()));
        ASSERT_TRUE(held) << "record " << r.id << " is neither kept, needed nor young at " << now;
      }
    }
    const Figures& f = client.figures();
    std::printf("[ figures  ] %s: at most %lld bytes (%lld records, %lld fulls) held; %lld fulls in %lld uploads\n",
                c.name, static_cast<long long>(f.maxUsage), static_cast<long long>(f.maxRecords),
                static_cast<long long>(f.maxFulls), static_cast<long long>(f.fulls),
                static_cast<long long>(f.uploads));
  }
}

TEST(RetentionScenario, JunkUploadsAreStoppedByTheFloor) {
  const Policy policy{0, 24, 7, 4, 3};
  const int64_t start = utc(2027, 2, 1), floor = 7 * kDay;
  for (ChainModel model : {ChainModel::kWholeChain, ChainModel::kStandAlone}) {
    SCOPED_TRACE(model == ChainModel::kWholeChain ? "whole chain" : "stand-alone");
    Limits lim;
    lim.quota = 20000;
    lim.maxChainLength = 30;
    lim.policy = policy;
    lim.floor = floor;
    Client client(model, lim);
    int64_t now = start;
    for (; now < start + 40 * kDay; now += kDay) {
      ASSERT_NE(client.run(now, 10, 1000).verdict, Admission::Verdict::kQuotaExceeded);
    }
    // A stolen key sends large streams every hour.
    std::map<int64_t, int64_t> goodAt;  // id -> time of the good records
    for (const auto& r : client.records()) goodAt[r.id] = r.time;
    int refused = 0, stored = 0;
    for (int k = 0; k < 48; k++, now += kHour) {
      Admission a = client.run(now, 5000, 5000, k % 2 == 0);
      if (a.verdict == Admission::Verdict::kRetentionFloor) {
        refused++;
        EXPECT_GT(a.shortfall, 0);
      } else {
        ASSERT_NE(a.verdict, Admission::Verdict::kQuotaExceeded);
        stored++;
      }
      ASSERT_LE(client.usage(), lim.quota);
      // Every good snapshot younger than the floor is still there.
      std::set<int64_t> have;
      for (const auto& r : client.records()) have.insert(r.id);
      for (auto [id, time] : goodAt) {
        if (time > now - floor) {
          ASSERT_TRUE(have.count(id)) << "good record " << id << " deleted at " << now;
        }
      }
    }
    EXPECT_GT(refused, 40);  // once the old room is used up, everything is refused
    EXPECT_LE(stored, 4);
  }
}

}  // namespace
}  // namespace floe::chains
