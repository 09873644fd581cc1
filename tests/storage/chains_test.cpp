// The chain rules as tables: chains written as lists of guids, which records
// retention may delete and what that frees, the chain of a snapshot from its
// full, and the admission of a new upload.
#include <gtest/gtest.h>

#include "server/storage/chains.h"

namespace floe::chains {
namespace {

// One record per entry, in time order; ids count from 1.
struct R {
  // The snapshot's own guid, which later rows name as their base. The tables below list guids here
  // but expect record ids.
  uint64_t to;
  // 0 means no base, so `{10}` is a full and `{11, 10}` an incremental on it.
  uint64_t from = 0;
  int64_t size = 10;
  std::string location = "pool/c";
  std::string dataset = "tank/data";
  bool legacyIncremental = false;  // to == 0: a row without guids
};

std::vector<Record> build(const std::vector<R>& rows, ChainModel kind) {
  std::vector<Record> out;
  for (size_t i = 0; i < rows.size(); i++) {
    Record r;
    r.id = static_cast<int64_t>(i + 1);
    r.order = static_cast<int64_t>(i);
    r.size = rows[i].size;
    r.toguid = rows[i].to;
    r.fromguid = rows[i].from;
    r.incremental = rows[i].to ? rows[i].from != 0 : rows[i].legacyIncremental;
    r.dataset = rows[i].dataset;
    r.location = rows[i].location;
    r.model = kind;
    out.push_back(r);
  }
  return out;
}

// Keeps the order of the units and of the ids inside each, so comparing the result also checks the
// order of deletion and not just which records go.
std::vector<std::vector<int64_t>> unitIds(const std::vector<Unit>& units) {
  std::vector<std::vector<int64_t>> out;
  for (const auto& u : units) out.push_back(u.ids);
  return out;
}

using Ids = std::vector<std::vector<int64_t>>;

TEST(Retention, WhichRecordsMayGo) {
  R legacyIncr{0, 0, 10, "pool/c", "tank/data", true};
  R legacyFull{0, 0, 10};
  struct Case {
    const char* name;
    ChainModel kind;
    std::vector<R> rows;
    Ids units;
  } cases[] = {
      {"s3: the only chain is never deleted", ChainModel::kWholeChain, {{1}, {2, 1}, {3, 2}}, {}},
      {"s3: an older chain goes whole, newest member first",
       ChainModel::kWholeChain,
       {{1}, {2, 1}, {3, 2}, {10}, {11, 10}},
       {{3, 2, 1}}},
      {"s3: chains oldest first, the newest kept",
       ChainModel::kWholeChain,
       {{1}, {2, 1}, {10}, {11, 10}, {20}},
       {{2, 1}, {4, 3}}},
      {"s3: a branch after a rollback belongs to its chain",
       ChainModel::kWholeChain,
       {{1}, {2, 1}, {3, 1}, {10}},
       {{3, 2, 1}}},
      {"s3: a chain extended after a newer full is the newest chain",
       ChainModel::kWholeChain,
       {{1}, {2, 1}, {10}, {3, 2}},
       {{3}}},
      {"s3: a broken chain (base not held) is one unit",
       ChainModel::kWholeChain,
       {{5, 4}, {6, 5}, {10}, {11, 10}},
       {{2, 1}}},
      {"s3: each dataset keeps its newest chain",
       ChainModel::kWholeChain,
       {{1, 0, 10, "", "a"}, {2, 0, 10, "", "b"}, {3, 1, 10, "", "a"}, {4, 0, 10, "", "a"}},
       {{3, 1}}},
      {"s3: rows without guids chain by record order",
       ChainModel::kWholeChain,
       {legacyFull, legacyIncr, legacyIncr, legacyFull, legacyIncr},
       {{3, 2, 1}}},
      {"s3: rows without guids and without a full before them",
       ChainModel::kWholeChain,
       {legacyIncr, legacyIncr, legacyFull},
       {{2, 1}}},
      {"local: any snapshot but the newest", ChainModel::kStandAlone, {{1}, {2, 1}, {3, 2}}, {{1}, {2}}},
      {"local: old chains in their own datasets go one by one",
       ChainModel::kStandAlone,
       {{1}, {2, 1}, {10, 0, 10, "pool/c/chain2"}},
       {{1}, {2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = build(c.rows, c.kind);
    EXPECT_EQ(unitIds(deletableUnits(records)), c.units);
  }
}

TEST(Retention, SelectsTheShortestRunOfOldestUnitsCoveringTheExcess) {
  // Chains of 30, 20+5 and 40 bytes (s3), snapshots of 30, 30, 30, 60 (local).
  auto s3 = build({{1, 0, 30}, {10, 0, 20}, {11, 10, 5}, {20, 0, 40}}, ChainModel::kWholeChain);
  auto local = build({{1, 0, 30}, {2, 1, 30}, {3, 2, 30}, {4, 3, 60}}, ChainModel::kStandAlone);
  struct Case {
    const char* name;
    const std::vector<Record>* records;
    int64_t excess;
    std::vector<int64_t> ids;
    int64_t bytes;
  } cases[] = {
      {"nothing over quota", &s3, 0, {}, 0},
      {"first chain covers it", &s3, 30, {1}, 30},
      {"needs both old chains", &s3, 31, {1, 3, 2}, 55},
      {"more than can go: all but the newest chain", &s3, 1000, {1, 3, 2}, 55},
      {"local: two oldest cover 50", &local, 50, {1, 2}, 60},
      {"local: never the newest", &local, 1000, {1, 2, 3}, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Selection sel = planRetention(*c.records, c.excess);
    EXPECT_EQ(sel.ids, c.ids);
    EXPECT_EQ(sel.bytes, c.bytes);
  }
  EXPECT_EQ(reclaimableBytes(s3), 55);
  EXPECT_EQ(reclaimableBytes(local), 90);
}

// Keeps the order of the records, so the chain tests also check that the full comes first.
std::vector<int64_t> ids(const std::vector<Record>& rs) {
  std::vector<int64_t> out;
  for (const auto& r : rs) out.push_back(r.id);
  return out;
}

TEST(Chains, ChainOfASnapshotFromItsFull) {
  auto rows = build({{1}, {2, 1}, {3, 2}, {4, 2}, {10}, {11, 10}, {7, 6}}, ChainModel::kWholeChain);
  struct Case {
    int64_t id;
    std::vector<int64_t> chain;  // empty: broken
  } cases[] = {{1, {1}}, {3, {1, 2, 3}}, {4, {1, 2, 4}}, {6, {5, 6}}, {7, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto chain = chainOf(rows, c.id);
    if (c.chain.empty()) {
      ASSERT_FALSE(chain.ok());
      EXPECT_NE(chain.error().message().find("broken"), std::string::npos);
    } else {
      ASSERT_TRUE(chain.ok()) << chain.error().message();
      EXPECT_EQ(ids(*chain), c.chain);
    }
  }
  EXPECT_FALSE(chainOf(rows, 99).ok());
  // A local snapshot restores by itself; an object-store one needs its chain.
  EXPECT_EQ(ids(*restorePlan(rows, 3)), (std::vector<int64_t>{1, 2, 3}));
  auto local = build({{1}, {2, 1}, {3, 2}}, ChainModel::kStandAlone);
  EXPECT_EQ(ids(*restorePlan(local, 3)), (std::vector<int64_t>{3}));
  EXPECT_EQ(ids(*chainOf(local, 3)), (std::vector<int64_t>{1, 2, 3}));
}

TEST(Chains, HeldBaseOfAnIncremental) {
  auto s3 = build({{1}, {2, 1}, {3, 2}, {7, 6}}, ChainModel::kWholeChain);
  auto local = build({{1}, {2, 1}, {3, 2}, {10, 0, 10, "pool/c/n"}}, ChainModel::kStandAlone);
  struct Case {
    const char* name;
    const std::vector<Record>* records;
    ChainModel kind;
    uint64_t from;
    int64_t baseId;  // 0: refused
  } cases[] = {
      {"s3: newest", &s3, ChainModel::kWholeChain, 3, 3},
      {"s3: an older member after a rollback", &s3, ChainModel::kWholeChain, 1, 1},
      {"s3: not held", &s3, ChainModel::kWholeChain, 99, 0},
      {"s3: held but its chain is broken", &s3, ChainModel::kWholeChain, 7, 0},
      {"local: newest of its dataset", &local, ChainModel::kStandAlone, 3, 3},
      {"local: newest of a newer chain's dataset", &local, ChainModel::kStandAlone, 10, 4},
      {"local: not the newest, a receive would roll back", &local, ChainModel::kStandAlone, 2, 0},
      {"other dataset", &s3, ChainModel::kStandAlone, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = heldBase(*c.records, "tank/data", c.kind, c.from);
    if (c.baseId == 0) {
      EXPECT_FALSE(b.ok());
    } else {
      ASSERT_TRUE(b.ok()) << b.error().message();
      EXPECT_EQ(b->id, c.baseId);
    }
  }
}

TEST(Admission, CountsWhatRetentionFreesOnceTheUploadIsStored) {
  using V = Admission::Verdict;
  // One chain: a full of 100 and five incrementals of 10 (usage 150).
  auto one = build({{1, 0, 100}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 5}}, ChainModel::kWholeChain);
  // An old chain of 150 and a new one of 100.
  auto two = build({{1, 0, 100}, {2, 1, 50}, {10, 0, 100}}, ChainModel::kWholeChain);
  auto local = build({{1, 0, 100}, {2, 1}, {3, 2}}, ChainModel::kStandAlone);
  struct Case {
    const char* name;
    const std::vector<Record>* records;
    int64_t quota;
    UploadIntent up;
    int64_t maxChain;
    V verdict;
    const char* reason;
  } cases[] = {
      {"incremental that fits", &one, 200, {"tank/data", ChainModel::kWholeChain, true, 6, 10, 100}, 30, V::kAdmit, ""},
      {"fits only by replacing the chain", &one, 155, {"tank/data", ChainModel::kWholeChain, true, 6, 10, 100}, 30,
       V::kFullRequired, "replacing the chain"},
      {"even a full does not fit", &one, 155, {"tank/data", ChainModel::kWholeChain, true, 6, 10, 200}, 30,
       V::kQuotaExceeded, ""},
      {"base not held", &one, 1000, {"tank/data", ChainModel::kWholeChain, true, 42, 10, 100}, 30, V::kFullRequired,
       "holds no snapshot"},
      {"chain at its length limit", &one, 1000, {"tank/data", ChainModel::kWholeChain, true, 6, 10, 100}, 5,
       V::kFullRequired, "length limit of 5"},
      {"one below the limit", &one, 1000, {"tank/data", ChainModel::kWholeChain, true, 6, 10, 100}, 6, V::kAdmit, ""},
      {"a full fits once the old chain may go", &one, 155, {"tank/data", ChainModel::kWholeChain, false, {}, 100, {}}, 30,
       V::kAdmit, ""},
      {"the older chain is what retention frees", &two, 260, {"tank/data", ChainModel::kWholeChain, true, 10, 100, 100}, 30,
       V::kAdmit, ""},
      {"older chain freed still not enough", &two, 150, {"tank/data", ChainModel::kWholeChain, true, 10, 60, 100}, 30,
       V::kFullRequired, "replacing"},
      {"local: any but the newest may go", &local, 125, {"tank/data", ChainModel::kStandAlone, true, 3, 10, 100}, 30,
       V::kAdmit, ""},
      {"local: base not the newest", &local, 1000, {"tank/data", ChainModel::kStandAlone, true, 2, 10, 100}, 30,
       V::kFullRequired, "not the newest"},
      {"no base guid told: judged on the newest chain", &one, 200, {"tank/data", ChainModel::kWholeChain, true, {}, 10, {}},
       30, V::kAdmit, ""},
      {"no base guid told, no room", &one, 155, {"tank/data", ChainModel::kWholeChain, true, {}, 10, {}}, 30,
       V::kQuotaExceeded, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t usage = 0;
    for (const auto& r : *c.records) usage += r.size;
    Admission a = admit(*c.records, usage, c.quota, c.up, c.maxChain);
    EXPECT_EQ(a.verdict, c.verdict) << a.reason;
    EXPECT_NE(a.reason.find(c.reason), std::string::npos) << a.reason;
  }
}

}  // namespace
}  // namespace floe::chains
