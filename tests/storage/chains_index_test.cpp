// The chain index against the rules as they were before it (the reference
// in chains_reference.h), on thousands of random chain sets: rows without
// guids, broken chains, several datasets, both models, duplicate toguids and
// equal orders. Then what the index adds: damaged records, raw chains and
// the listing's places.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <set>

#include "server/storage/chains.h"
#include "server/storage/retention.h"
#include "storage/chains_reference.h"

namespace floe::chains {
namespace {

constexpr uint64_t kGuids = 10;  // toguids 1..10; fromguids up to 12 are never held

std::vector<Record> randomSet(std::mt19937_64& rng) {
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  const char* datasets[] = {"tank/a", "tank/b"};
  const char* locations[] = {"pool/c", "pool/c/chain_1", "pool/c/chain_2"};
  int64_t n = pick(0, 22);
  int64_t nDatasets = pick(1, 2), nLocations = pick(1, 3);
  int models = static_cast<int>(pick(0, 2));  // whole-chain, stand-alone, or both
  std::vector<Record> out;
  std::vector<uint64_t> held;
  for (int64_t i = 0; i < n; i++) {
    Record r;
    r.id = i + 1;
    r.order = pick(0, n / 2 + 1);  // unsorted, with ties
    r.time = 1000 + r.order * 10;
    r.size = pick(0, 100);
    r.dataset = datasets[pick(0, nDatasets - 1)];
    r.location = locations[pick(0, nLocations - 1)];
    r.model = models == 2 ? (pick(0, 1) ? ChainModel::kWholeChain : ChainModel::kStandAlone)
                          : static_cast<ChainModel>(models);
    if (pick(0, 3) == 0) {  // a row recorded before guids were kept
      r.incremental = pick(0, 2) != 0;
      r.fromguid = pick(0, 4) == 0 ? static_cast<uint64_t>(pick(1, kGuids)) : 0;
    } else {
      r.toguid = static_cast<uint64_t>(pick(1, kGuids));
      if (pick(0, 3) != 0) {
        r.fromguid = !held.empty() && pick(0, 4) != 0 ? held[static_cast<size_t>(pick(0, held.size() - 1))]
                                                      : static_cast<uint64_t>(pick(1, kGuids + 2));
      }
      r.incremental = r.fromguid != 0;
      held.push_back(r.toguid);
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<int64_t> idsOf(const std::vector<Record>& rs) {
  std::vector<int64_t> out;
  for (const auto& r : rs) out.push_back(r.id);
  return out;
}

template <typename T>
void expectSameResult(const Result<T>& got, const Result<T>& want) {
  ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error().message() : got.error().message());
  if (!got.ok()) {
    EXPECT_EQ(got.error().message(), want.error().message());
  }
}

std::string describe(const std::vector<Record>& rs) {
  std::string s;
  for (const auto& r : rs) {
    s += strf("{id %lld ord %lld %s %s %s to %llu from %llu%s size %lld}\n", static_cast<long long>(r.id),
              static_cast<long long>(r.order), r.model == ChainModel::kWholeChain ? "whole" : "alone",
              r.dataset.c_str(), r.location.c_str(), static_cast<unsigned long long>(r.toguid),
              static_cast<unsigned long long>(r.fromguid), r.incremental ? " incr" : "", static_cast<long long>(r.size));
  }
  return s;
}

// The reference may pick an older twin of a base guid whose chain is whole
// while the newest twin, which the new stream is then chained to by the base
// rule, sits on a broken chain: the admitted incremental would list as not
// restorable. The index refuses that base instead. True when that is the
// difference.
bool refusedTwinOnBrokenChain(const std::vector<Record>& rs, const Index& index, const std::string& dataset,
                              ChainModel model, uint64_t guid, const Result<Record>& got,
                              const Result<Record>& want) {
  if (model != ChainModel::kWholeChain || got.ok() || !want.ok()) return false;
  if (got.error().message().find("broken") == std::string::npos) return false;
  size_t newest = Index::kNone;
  for (size_t i = 0; i < rs.size(); i++) {
    if (rs[i].model == model && rs[i].dataset == dataset && rs[i].toguid == guid &&
        (newest == Index::kNone || index.before(newest, i))) {
      newest = i;
    }
  }
  return newest != Index::kNone && rs[newest].id != want->id && !reference::chainOf(rs, rs[newest].id).ok();
}

TEST(ChainIndex, GivesTheSameAnswersAsTheRulesItReplaced) {
  std::mt19937_64 rng(20260101);
  int twinRefusals = 0, admissions = 0;
  for (int set = 0; set < 4000; set++) {
    std::vector<Record> rs = randomSet(rng);
    SCOPED_TRACE("set " + std::to_string(set) + "\n" + describe(rs));
    Index index(rs);

    for (int64_t id = 0; id <= static_cast<int64_t>(rs.size()) + 1; id++) {
      SCOPED_TRACE("id " + std::to_string(id));
      auto got = index.chainOf(id);
      auto want = reference::chainOf(rs, id);
      expectSameResult(got, want);
      if (got.ok() && want.ok()) {
        EXPECT_EQ(idsOf(*got), idsOf(*want));
      }
      auto gotPlan = index.restorePlan(id);
      auto wantPlan = reference::restorePlan(rs, id);
      expectSameResult(gotPlan, wantPlan);
      if (gotPlan.ok() && wantPlan.ok()) {
        EXPECT_EQ(idsOf(*gotPlan), idsOf(*wantPlan));
      }
    }

    auto units = index.deletableUnits();
    auto wantUnits = reference::deletableUnits(rs);
    ASSERT_EQ(units.size(), wantUnits.size());
    for (size_t u = 0; u < units.size(); u++) {
      EXPECT_EQ(units[u].ids, wantUnits[u].ids);
      EXPECT_EQ(units[u].bytes, wantUnits[u].bytes);
    }
    int64_t reclaim = index.reclaimableBytes();
    ASSERT_EQ(reclaim, reference::reclaimableBytes(rs));
    for (int64_t excess : {int64_t{-1}, int64_t{0}, int64_t{1}, reclaim / 2, reclaim, reclaim + 1}) {
      Selection got = index.planRetention(excess), want = reference::planRetention(rs, excess);
      EXPECT_EQ(got.ids, want.ids) << excess;
      EXPECT_EQ(got.bytes, want.bytes) << excess;
    }

    // Bases and admission of uploads into each dataset and model.
    int64_t usage = 0;
    for (const auto& r : rs) usage += r.size;
    for (const char* dataset : {"tank/a", "tank/b"}) {
      for (ChainModel model : {ChainModel::kWholeChain, ChainModel::kStandAlone}) {
        std::vector<bool> twin(kGuids + 3, false);
        for (uint64_t guid = 0; guid <= kGuids + 2; guid++) {
          SCOPED_TRACE(strf("%s guid %llu", dataset, static_cast<unsigned long long>(guid)));
          auto got = index.heldBase(dataset, model, guid);
          auto want = reference::heldBase(rs, dataset, model, guid);
          if (refusedTwinOnBrokenChain(rs, index, dataset, model, guid, got, want)) {
            twin[guid] = true;
            twinRefusals++;
            continue;
          }
          expectSameResult(got, want);
          if (got.ok() && want.ok()) {
            EXPECT_EQ(got->id, want->id);
          }
          // Index::heldBase defaults to not checking raw-ness, like the free function.
          auto free = heldBase(rs, dataset, model, guid);
          EXPECT_EQ(free.ok(), got.ok());
        }
        auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
        for (int k = 0; k < 6; k++) {
          UploadIntent up;
          up.dataset = dataset;
          up.model = model;
          up.incremental = pick(0, 3) != 0;
          if (up.incremental && pick(0, 4) != 0) up.baseGuid = static_cast<uint64_t>(pick(0, kGuids + 2));
          if (up.baseGuid && twin[*up.baseGuid]) continue;
          up.estimate = pick(0, 120);
          if (pick(0, 1)) up.fullEstimate = pick(0, 300);
          int64_t quota = pick(0, usage + 150);
          int64_t maxChain = pick(0, 4);
          Admission got = index.admit(usage, quota, up, maxChain);
          Admission want = reference::admit(rs, usage, quota, up, maxChain);
          SCOPED_TRACE(strf("incremental %d base %lld estimate %lld full %lld quota %lld usage %lld max %lld",
                            up.incremental, up.baseGuid ? static_cast<long long>(*up.baseGuid) : -1LL,
                            static_cast<long long>(up.estimate),
                            up.fullEstimate ? static_cast<long long>(*up.fullEstimate) : -1LL,
                            static_cast<long long>(quota), static_cast<long long>(usage),
                            static_cast<long long>(maxChain)));
          EXPECT_EQ(got.verdict, want.verdict);
          EXPECT_EQ(got.reason, want.reason);
          EXPECT_EQ(got.estimate, want.estimate);
          EXPECT_EQ(got.reclaimable, want.reclaimable);
          ASSERT_EQ(got.base.has_value(), want.base.has_value());
          if (got.base) {
            EXPECT_EQ(got.base->id, want.base->id);
          }
          admissions++;
        }
      }
    }

    // Places, on the records in record order (how the caller lists them).
    std::vector<Record> sorted = rs;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Record& a, const Record& b) { return a.order < b.order; });
    Index sortedIndex(sorted);
    auto places = reference::placeInChains(sorted);
    for (size_t i = 0; i < sorted.size(); i++) {
      Place p = sortedIndex.place(i);
      EXPECT_EQ(p.restorable, places[i].restorable) << i;
      if (places[i].restorable) {
        EXPECT_EQ(p.chain, places[i].chain) << i;
      }
    }
    if (HasFailure()) return;
  }
  // The random sets reach the cases that matter.
  EXPECT_GT(twinRefusals, 0);
  EXPECT_GT(admissions, 10000);
}

// Admission derives what rotation may free once the upload is stored
// without storing it: store it, and rotation with all the room wanted must
// free exactly that, floor included.
TEST(ChainIndex, AdmissionCountsWhatRotationThenFrees) {
  std::mt19937_64 rng(77);
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  int checked = 0;
  for (int set = 0; set < 3000; set++) {
    std::vector<Record> rs = randomSet(rng);
    for (auto& r : rs) r.damaged = pick(0, 15) == 0;
    SCOPED_TRACE("set " + std::to_string(set) + "\n" + describe(rs));
    Index index(rs);
    int64_t usage = 0, newestOrder = 0;
    for (const auto& r : rs) {
      usage += r.size;
      newestOrder = std::max(newestOrder, r.order);
    }
    Limits lim;
    lim.usage = usage;
    lim.quota = pick(0, usage + 200);
    lim.maxChainLength = pick(0, 4);
    lim.now = 1000 + pick(0, 300);
    lim.floor = pick(0, 1) ? 0 : pick(1, 200);
    UploadIntent up;
    up.dataset = pick(0, 1) ? "tank/a" : "tank/b";
    up.model = pick(0, 1) ? ChainModel::kWholeChain : ChainModel::kStandAlone;
    up.incremental = pick(0, 3) != 0;
    if (up.incremental && pick(0, 4) != 0) up.baseGuid = static_cast<uint64_t>(pick(1, kGuids + 2));
    up.estimate = pick(0, 100);
    up.fullEstimate = pick(0, 200);
    Admission a = index.admit(lim, up);
    if (a.verdict != Admission::Verdict::kAdmit && a.verdict != Admission::Verdict::kFullRequired) {
      EXPECT_GT(a.shortfall, 0);
      continue;
    }
    // The upload as the receiver would record it.
    Record r;
    r.id = 1000;
    r.order = newestOrder + 1;
    r.time = lim.now;
    r.size = a.estimate;
    r.toguid = 999;
    r.dataset = up.dataset;
    r.model = up.model;
    bool incremental = a.verdict == Admission::Verdict::kAdmit && up.incremental;
    if (incremental && a.base) {
      r.fromguid = a.base->toguid;
      r.location = a.base->location;
    } else if (incremental) {
      // No base told: a row chained to the record before it.
      r.toguid = 0;
      r.incremental = true;
      const Record* newest = nullptr;
      for (const auto& x : rs)
        if (x.model == up.model && x.dataset == up.dataset && (!newest || x.order >= newest->order)) newest = &x;
      if (newest) r.location = newest->location;
    } else {
      r.location = "pool/c/new";
    }
    r.incremental = r.incremental || r.fromguid != 0;
    std::vector<Record> after = rs;
    after.push_back(r);
    Limits all = lim;
    all.usage = std::numeric_limits<int64_t>::max() / 4;
    all.quota = 0;
    all.maxDeletions = 0;
    RotationPlan plan = planRotation(Index(after), all);
    EXPECT_EQ(plan.bytes, a.reclaimable) << "verdict " << static_cast<int>(a.verdict);
    checked++;
  }
  EXPECT_GT(checked, 1000);
}

// Whatever the policy, floor and quota: nothing younger than the floor goes,
// nor a dataset's newest record or newest chain, what stays restorable
// stays so, and a kept point goes only as a reported conflict.
TEST(ChainIndex, RotationKeepsWhatMustStay) {
  std::mt19937_64 rng(99);
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  for (int set = 0; set < 3000; set++) {
    std::vector<Record> rs = randomSet(rng);
    for (auto& r : rs) {
      r.damaged = pick(0, 15) == 0;
      r.time = 1000 + r.order * 3600 + pick(-1800, 1800);  // clocks that step back now and then
    }
    SCOPED_TRACE("set " + std::to_string(set) + "\n" + describe(rs));
    Index index(rs);
    Limits lim;
    for (const auto& r : rs) lim.usage += r.size;
    lim.quota = pick(0, lim.usage + 10);
    lim.policy = {static_cast<int>(pick(0, 2)), static_cast<int>(pick(0, 3)), static_cast<int>(pick(0, 2)), 0, 0};
    lim.now = 1000 + 12 * 3600;
    lim.floor = pick(0, 1) ? 0 : pick(1, 8) * 3600;
    lim.maxDeletions = pick(0, 1) ? 0 : pick(1, 5);
    RotationPlan plan = planRotation(index, lim);

    std::set<int64_t> gone, kept, conflicts;
    for (const auto& d : plan.deletions) gone.insert(d.id);
    for (const auto& k : plan.kept) kept.insert(k.id);
    for (const auto& c : plan.conflicts) conflicts.insert(c.id);
    ASSERT_EQ(gone.size(), plan.deletions.size()) << "a record deleted twice";
    ASSERT_LE(static_cast<int64_t>(plan.deletions.size()), lim.maxDeletions > 0 ? lim.maxDeletions : 1 << 30);
    std::vector<Record> after;
    for (size_t i = 0; i < rs.size(); i++) {
      const Record& r = rs[i];
      if (!gone.count(r.id)) {
        after.push_back(r);
        continue;
      }
      EXPECT_FALSE(lim.floor > 0 && r.time > lim.now - lim.floor) << "young record " << r.id << " deleted";
      const Index::Group& g = index.groups()[index.groupOf(i)];
      EXPECT_NE(g.newest, i) << "newest record " << r.id << " deleted";
      EXPECT_NE(index.protectedChain(index.groupOf(i)), index.chainOfRecord(i)) << "newest chain lost " << r.id;
      EXPECT_EQ(kept.count(r.id), conflicts.count(r.id)) << "kept point " << r.id << " deleted unreported";
    }
    Index next(after);
    for (size_t i = 0; i < after.size(); i++) {
      size_t was = *index.find(after[i].id);
      if (index.restorable(was)) {
        EXPECT_TRUE(next.restorable(i)) << "record " << after[i].id << " no longer restores";
      }
    }
    if (HasFailure()) return;
  }
}

// Chains written as rows: ids count from 1 in record order.
struct Row {
  uint64_t to;
  uint64_t from = 0;
  bool damaged = false;
  bool raw = false;
  std::string location = "pool/c";
};

std::vector<Record> rows(const std::vector<Row>& rs, ChainModel model) {
  std::vector<Record> out;
  for (size_t i = 0; i < rs.size(); i++) {
    Record r;
    r.id = static_cast<int64_t>(i + 1);
    r.order = static_cast<int64_t>(i);
    r.size = 10;
    r.toguid = rs[i].to;
    r.fromguid = rs[i].from;
    r.incremental = rs[i].from != 0;
    r.damaged = rs[i].damaged;
    r.raw = rs[i].raw;
    r.dataset = "tank/data";
    r.location = rs[i].location;
    r.model = model;
    out.push_back(r);
  }
  return out;
}

TEST(ChainIndex, ADamagedRecordAndWhatIsRestoredThroughIt) {
  using M = ChainModel;
  struct Case {
    const char* name;
    M model;
    std::vector<Row> rows;
    std::vector<bool> restorable;  // per id
    std::vector<int> chain;        // per id
  } cases[] = {
      {"whole chain: the damaged member and its descendants, not its branch sibling's parent",
       M::kWholeChain,
       {{1}, {2, 1, true}, {3, 2}, {4, 1}, {10}, {11, 10}},
       {true, false, false, true, true, true},
       {1, 1, 1, 1, 2, 2}},
      {"whole chain: a damaged full takes its chain", M::kWholeChain, {{1, 0, true}, {2, 1}, {10}},
       {false, false, true}, {1, 1, 2}},
      {"whole chain: broken stays unnumbered", M::kWholeChain, {{5, 4}, {6, 5}, {10}}, {false, false, true},
       {0, 0, 1}},
      {"stand-alone: only the damaged snapshot", M::kStandAlone, {{1}, {2, 1, true}, {3, 2}}, {true, false, true},
       {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Index index(rows(c.rows, c.model));
    for (size_t i = 0; i < c.rows.size(); i++) {
      SCOPED_TRACE(i + 1);
      EXPECT_EQ(index.place(i).restorable, c.restorable[i]);
      EXPECT_EQ(index.place(i).chain, c.chain[i]);
      EXPECT_EQ(index.restorePlan(static_cast<int64_t>(i + 1)).ok(), c.restorable[i]);
    }
  }
  // The refusal names the record that failed.
  Index index(rows({{1}, {2, 1, true}, {3, 2}}, M::kWholeChain));
  auto plan = index.restorePlan(3);
  ASSERT_FALSE(plan.ok());
  EXPECT_NE(plan.error().message().find("snapshot record 2 it is restored through failed verification"),
            std::string::npos)
      << plan.error().message();
}

TEST(ChainIndex, WhatAnIncrementalMayBeBasedOn) {
  using M = ChainModel;
  const std::vector<Row> damaged = {{1}, {2, 1, true}, {3, 2}, {4, 1}};
  const std::vector<Row> newestDamaged = {{1}, {2, 1}, {3, 2, true}};
  const std::vector<Row> raw = {{1, 0, false, true}, {2, 1, false, true}, {10}, {11, 10}};
  const std::vector<Row> twins = {{5, 4}, {1}, {2, 1}, {2, 5}};  // the newest twin of guid 2 is on a broken chain
  struct Case {
    const char* name;
    M model;
    const std::vector<Row>* rows;
    uint64_t from;
    std::optional<bool> raw;
    int64_t base;        // 0: refused
    const char* reason;  // part of the refusal
  } cases[] = {
      {"a sound member", M::kWholeChain, &damaged, 1, false, 1, ""},
      {"the damaged record itself", M::kWholeChain, &damaged, 2, false, 0, "based on failed verification"},
      {"a record restored through it", M::kWholeChain, &damaged, 3, false, 0, "holds a snapshot that failed"},
      {"a branch beside it", M::kWholeChain, &damaged, 4, false, 4, ""},
      {"stand-alone: the newest, damaged", M::kStandAlone, &newestDamaged, 3, false, 0, "failed verification"},
      {"raw onto raw", M::kWholeChain, &raw, 2, true, 2, ""},
      {"plain onto raw", M::kWholeChain, &raw, 2, false, 0, "the chain is raw (encrypted) and this stream is not"},
      {"raw onto plain", M::kWholeChain, &raw, 11, true, 0, "this stream is raw (encrypted) and the chain is not"},
      {"raw-ness not told", M::kWholeChain, &raw, 2, std::nullopt, 2, ""},
      {"stand-alone: plain onto raw", M::kStandAlone, &raw, 11, true, 0, "this stream is raw (encrypted)"},
      {"the newest twin decides", M::kWholeChain, &twins, 2, false, 0, "is broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Index index(rows(*c.rows, c.model));
    auto b = index.heldBase("tank/data", c.model, c.from, c.raw);
    if (c.base == 0) {
      ASSERT_FALSE(b.ok());
      EXPECT_NE(b.error().message().find(c.reason), std::string::npos) << b.error().message();
    } else {
      ASSERT_TRUE(b.ok()) << b.error().message();
      EXPECT_EQ(b->id, c.base);
    }
    // Admission asks for a full for the same reason.
    UploadIntent up{"tank/data", c.model, true, c.from, 10, 100, c.raw.value_or(false)};
    Admission a = index.admit(40, 1000, up, 30);
    if (c.base == 0) {
      EXPECT_EQ(a.verdict, Admission::Verdict::kFullRequired);
      EXPECT_EQ(a.reason, b.error().message());
    } else if (c.raw) {
      EXPECT_EQ(a.verdict, Admission::Verdict::kAdmit) << a.reason;
    }
  }
}

}  // namespace
}  // namespace floe::chains
