#include "server/storage/retention.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "common/strings.h"

namespace floe::chains {

namespace {

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t floorMod(int64_t a, int64_t b) { return a - floorDiv(a, b) * b; }

int64_t localDay(const TimeZone& zone, int64_t t) { return floorDiv(zone.toLocal(t), 86400); }

std::string hourText(const TimeZone& zone, int64_t start) {
  int64_t local = zone.toLocal(start);
  CivilDate d = civilFromDays(floorDiv(local, 86400));
  return strf("%04lld-%02d-%02d %02lld:00", static_cast<long long>(d.year), d.month, d.day,
              static_cast<long long>(floorMod(local, 86400) / 3600));
}

}  // namespace

int64_t periodKey(Period period, const TimeZone& zone, int64_t t) {
  switch (period) {
    case Period::kHour:
      // The start (UTC) of the clock hour holding t.
      return t - floorMod(zone.toLocal(t), 3600);
    case Period::kDay: return localDay(zone, t);
    case Period::kWeek: {
      int64_t day = localDay(zone, t);
      return day - isoWeekday(day);  // its Monday
    }
    case Period::kMonth: {
      CivilDate d = civilFromDays(localDay(zone, t));
      return d.year * 12 + d.month - 1;
    }
  }
  return 0;
}

std::string periodLabel(Period period, const TimeZone& zone, int64_t t) {
  switch (period) {
    case Period::kHour: {
      int64_t start = periodKey(Period::kHour, zone, t);
      std::string text = hourText(zone, start);
      // The clock shows this hour twice: say which.
      if (hourText(zone, start - 3600) == text || hourText(zone, start + 3600) == text) {
        text += " " + zone.at(start).abbreviation;
      }
      return "hourly " + text;
    }
    case Period::kDay: {
      CivilDate d = civilFromDays(localDay(zone, t));
      return strf("daily %04lld-%02d-%02d", static_cast<long long>(d.year), d.month, d.day);
    }
    case Period::kWeek: {
      // The ISO year is the one its Thursday falls in.
      int64_t thursday = periodKey(Period::kWeek, zone, t) + 3;
      CivilDate d = civilFromDays(thursday);
      int64_t week = (thursday - daysFromCivil(d.year, 1, 1)) / 7 + 1;
      return strf("weekly %04lld-W%02lld", static_cast<long long>(d.year), static_cast<long long>(week));
    }
    case Period::kMonth: {
      CivilDate d = civilFromDays(localDay(zone, t));
      return strf("monthly %04lld-%02d", static_cast<long long>(d.year), d.month);
    }
  }
  return "";
}

Cadence cadenceOf(const Policy& p) {
  if (p.keepWeekly > 0 || p.keepMonthly > 0) return {Cadence::Kind::kWeekly, 0};
  if (p.keepDaily > 0 || p.keepHourly > 0) return {Cadence::Kind::kDaily, 0};
  if (p.keepLast > 0) return {Cadence::Kind::kLength, p.keepLast};
  return {};
}

bool scheduleWantsNewChain(const Policy& policy, const TimeZone& zone, int64_t chainStart, int64_t incrementals,
                           int64_t now) {
  Cadence c = cadenceOf(policy);
  switch (c.kind) {
    case Cadence::Kind::kNone: return false;
    case Cadence::Kind::kLength: return incrementals >= c.length;
    case Cadence::Kind::kDaily:
      // A clock stepped back (the full "after" now) asks for nothing.
      return periodKey(Period::kDay, zone, chainStart) < periodKey(Period::kDay, zone, now);
    case Cadence::Kind::kWeekly:
      return periodKey(Period::kWeek, zone, chainStart) < periodKey(Period::kWeek, zone, now);
  }
  return false;
}

double storedRatio(const std::vector<StoredSample>& samples) {
  constexpr size_t kNewest = 10;
  constexpr double kMargin = 1.25;
  double largest = 0;
  size_t used = 0;
  for (auto it = samples.rbegin(); it != samples.rend() && used < kNewest; ++it) {
    if (it->estimate <= 0 || it->stored < 0) continue;  // nothing to learn from
    largest = std::max(largest, static_cast<double>(it->stored) / static_cast<double>(it->estimate));
    used++;
  }
  if (used == 0) return 1.0;
  return std::min(1.0, largest * kMargin);
}

namespace {

// Per position, the rules that keep it (empty: none).
std::vector<std::vector<std::string>> keptRules(const Index& index, const Policy& policy, const TimeZone& zone) {
  const auto& rs = index.records();
  std::vector<std::vector<std::string>> rules(rs.size());
  if (policy.empty()) return rules;
  struct Rule {
    int count;
    Period period;
  };
  const Rule periodic[] = {{policy.keepHourly, Period::kHour},
                           {policy.keepDaily, Period::kDay},
                           {policy.keepWeekly, Period::kWeek},
                           {policy.keepMonthly, Period::kMonth}};
  for (const Index::Group& g : index.groups()) {
    // Restorable records, newest first by record order.
    std::vector<size_t> points;
    for (auto it = g.members.rbegin(); it != g.members.rend(); ++it)
      if (index.restorable(*it)) points.push_back(*it);
    for (size_t k = 0; k < points.size() && static_cast<int64_t>(k) < policy.keepLast; k++) {
      rules[points[k]].push_back("last");
    }
    for (const Rule& rule : periodic) {
      if (rule.count <= 0) continue;
      // The newest point of each period, for the first N periods met going
      // back in record order (a clock stepped back may revisit a period,
      // which keeps its newest point).
      std::unordered_set<int64_t> seen;
      for (size_t i : points) {
        int64_t key = periodKey(rule.period, zone, rs[i].time);
        if (seen.count(key)) continue;
        if (static_cast<int64_t>(seen.size()) >= rule.count) break;
        seen.insert(key);
        rules[i].push_back(periodLabel(rule.period, zone, rs[i].time));
      }
    }
    if (rules[g.newest].empty()) rules[g.newest].push_back("newest");
  }
  return rules;
}

struct PlannedUnit {
  std::vector<size_t> members;  // newest first
  int64_t bytes = 0;
  const char* reason = kReasonQuota;
};

std::vector<KeptPoint> keptFrom(const Index& index, std::vector<std::vector<std::string>> rules) {
  std::vector<size_t> kept;
  for (size_t i = 0; i < rules.size(); i++)
    if (!rules[i].empty()) kept.push_back(i);
  std::sort(kept.begin(), kept.end(), [&](size_t a, size_t b) { return index.before(b, a); });
  std::vector<KeptPoint> out;
  out.reserve(kept.size());
  for (size_t i : kept) out.push_back(KeptPoint{index.records()[i].id, std::move(rules[i])});
  return out;
}

}  // namespace

std::vector<KeptPoint> keptPoints(const Index& index, const Policy& policy, const TimeZone& zone) {
  return keptFrom(index, keptRules(index, policy, zone));
}

RotationPlan planRotation(const Index& index, const Limits& lim) {
  const TimeZone utc;
  const TimeZone& zone = lim.zone ? *lim.zone : utc;
  const auto& rs = index.records();
  const size_t n = rs.size();
  RotationPlan plan;

  auto rules = keptRules(index, lim.policy, zone);
  auto young = [&](size_t i) { return lim.floor > 0 && rs[i].time > lim.now - lim.floor; };
  auto anyYoung = [&](const std::vector<size_t>& members) {
    return std::any_of(members.begin(), members.end(), young);
  };
  auto oldestFirst = [&](const PlannedUnit& a, const PlannedUnit& b) {
    return index.before(a.members.back(), b.members.back());
  };
  std::vector<bool> gone(n, false);

  // 1. What the policy lets go.
  std::vector<PlannedUnit> policyUnits;
  if (!lim.policy.empty()) {
    // Whole-chain: what a kept point is restored through, and the chain of
    // the newest record (the next incremental's base may be any of it).
    std::vector<bool> needed(n, false);
    for (size_t g = 0; g < index.groups().size(); g++) {
      size_t p = index.protectedChain(g);
      if (p != Index::kNone)
        for (size_t i : index.chains()[p].members) needed[i] = true;
    }
    for (size_t i = 0; i < n; i++) {
      if (rules[i].empty() || rs[i].model != ChainModel::kWholeChain) continue;
      for (size_t at = i; at != Index::kNone && !needed[at]; at = index.baseOf(at)) needed[at] = true;
    }
    for (const Index::Chain& chain : index.chains()) {
      if (index.groups()[chain.group].model != ChainModel::kWholeChain) continue;
      PlannedUnit u;
      bool anySound = false;
      for (size_t i : chain.members) {
        if (needed[i]) continue;
        u.members.push_back(i);
        u.bytes += rs[i].size;
        anySound = anySound || index.restorable(i);
      }
      if (u.members.empty() || anyYoung(u.members)) continue;
      u.reason = anySound ? kReasonPolicy : chain.broken ? kReasonBroken : kReasonDamaged;
      policyUnits.push_back(std::move(u));
    }
    for (const Index::Group& g : index.groups()) {
      if (g.model != ChainModel::kStandAlone) continue;
      for (size_t i : g.members) {
        if (i == g.newest || !rules[i].empty() || young(i)) continue;
        policyUnits.push_back(PlannedUnit{{i}, rs[i].size, rs[i].damaged ? kReasonDamaged : kReasonPolicy});
      }
    }
    std::sort(policyUnits.begin(), policyUnits.end(), oldestFirst);
    for (const PlannedUnit& u : policyUnits)
      for (size_t i : u.members) gone[i] = true;
  }

  // 2. While over the quota: the oldest remaining units, kept points too.
  int64_t policyBytes = 0;
  for (const PlannedUnit& u : policyUnits) policyBytes += u.bytes;
  __int128 excess = static_cast<__int128>(lim.usage) - lim.quota - policyBytes;
  std::vector<PlannedUnit> quotaUnits;
  if (excess > 0) {
    std::vector<PlannedUnit> candidates;
    for (size_t c = 0; c < index.chains().size(); c++) {
      const Index::Chain& chain = index.chains()[c];
      if (index.groups()[chain.group].model != ChainModel::kWholeChain || index.protectedChain(chain.group) == c) {
        continue;
      }
      PlannedUnit u;
      for (size_t i : chain.members) {
        if (gone[i]) continue;
        u.members.push_back(i);
        u.bytes += rs[i].size;
      }
      if (!u.members.empty() && !anyYoung(u.members)) candidates.push_back(std::move(u));
    }
    for (const Index::Group& g : index.groups()) {
      if (g.model != ChainModel::kStandAlone) continue;
      for (size_t i : g.members) {
        if (i != g.newest && !gone[i] && !young(i)) candidates.push_back(PlannedUnit{{i}, rs[i].size, kReasonQuota});
      }
    }
    std::sort(candidates.begin(), candidates.end(), oldestFirst);
    int64_t taken = 0;
    for (PlannedUnit& u : candidates) {
      if (taken >= excess) break;
      taken += u.bytes;
      quotaUnits.push_back(std::move(u));
    }
    if (excess > taken) {
      __int128 over = excess - taken;
      plan.overQuota = over > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                                  : static_cast<int64_t>(over);
    }
  }

  // This pass: the first maxDeletions of the planned deletions.
  plan.kept = keptFrom(index, rules);
  int64_t budget = lim.maxDeletions > 0 ? lim.maxDeletions : std::numeric_limits<int64_t>::max();
  for (const auto* units : {&policyUnits, &quotaUnits}) {
    for (const PlannedUnit& u : *units) {
      for (size_t i : u.members) {
        if (static_cast<int64_t>(plan.deletions.size()) >= budget) {
          plan.laterDeletions++;
          plan.laterBytes += rs[i].size;
          continue;
        }
        plan.deletions.push_back(Deletion{rs[i].id, rs[i].size, u.reason});
        plan.bytes += rs[i].size;
        if (units == &quotaUnits && !rules[i].empty()) plan.conflicts.push_back(Conflict{rs[i].id, rules[i]});
      }
    }
  }
  return plan;
}

}  // namespace floe::chains
