// Which records a restore needs, for records without guids (database files
// from before they were recorded): the order they were made in, from the
// last full; local records stand alone.
#include <gtest/gtest.h>

#include "server/api/restore_plan.h"
#include "server/storage/local_backend.h"
#include "server/storage/s3_backend.h"

namespace floe {
namespace {

// The two kinds as a server knows them; the chain model comes from them.
const StorageRegistry& kinds() {
  static const StorageRegistry* r = [] {
    auto* reg = new StorageRegistry();
    reg->add(s3StorageKind(), nullptr);
    reg->add(localStorageKind(), std::make_unique<LocalBackend>(), /*fallback=*/true);
    return reg;
  }();
  return *r;
}

// Each call gets a higher RowID, and a braced list evaluates its elements left to right, so
// records come out in the order they are written. No guid is set, which leaves placeInChains only
// that order, the type and the incremental flag to work from.
SnapshotMetadata rec(const std::string& id, const std::string& type, bool incremental) {
  static int64_t row = 0;
  SnapshotMetadata m;
  m.RowID = ++row;  // record order, as the database sets it
  m.ClientID = "c1";
  m.SnapshotID = id;
  m.StorageKey = type == "s3" ? "c1/" + id : "pool/c1@" + id;
  m.StorageType = type;
  m.Incremental = incremental;
  m.Compressed = true;
  return m;
}

TEST(ChainPlaces, RecordOrderFromTheLastFull) {
  struct Case {
    const char* name;
    std::vector<SnapshotMetadata> oldestFirst;
    std::vector<std::vector<size_t>> paths;  // empty: not restorable
    std::vector<int> chains;
  } cases[] = {
      {"one chain", {rec("a", "s3", false), rec("b", "s3", true), rec("c", "s3", true)}, {{0}, {0, 1}, {0, 1, 2}}, {1, 1, 1}},
      {"a second full starts a chain",
       {rec("a", "s3", false), rec("b", "s3", true), rec("c", "s3", false), rec("d", "s3", true)},
       {{0}, {0, 1}, {2}, {2, 3}},
       {1, 1, 2, 2}},
      {"the full rotated away", {rec("b", "s3", true), rec("c", "s3", true)}, {{}, {}}, {0, 0}},
      {"local snapshots stand alone", {rec("a", "local", false), rec("b", "local", true)}, {{0}, {1}}, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto places = placeInChains(c.oldestFirst, kinds());
    ASSERT_EQ(places.size(), c.paths.size());
    for (size_t i = 0; i < places.size(); ++i) {
      EXPECT_EQ(places[i].restorable, !c.paths[i].empty()) << i;
      auto path = restorePath(c.oldestFirst, i, kinds());
      EXPECT_EQ(path.ok(), places[i].restorable) << i;
      if (places[i].restorable && path.ok()) {
        EXPECT_EQ(*path, c.paths[i]) << i;
      }
      EXPECT_EQ(places[i].chain, c.chains[i]) << i;
    }
  }
}

TEST(ChainPlaces, LocalPlanIsOnePlainFullStream) {
  std::vector<SnapshotMetadata> recs = {rec("a", "local", false), rec("b", "local", true)};
  auto path = restorePath(recs, 1, kinds());
  ASSERT_TRUE(path.ok());
  std::string plan = json::encodeCompact(restorePlanJSON("c 1", recs, 1, *path, kinds()));
  EXPECT_NE(plan.find(R"("lz4":false,"incremental":false)"), std::string::npos) << plan;
  EXPECT_NE(plan.find(R"("download_url":"/download?client_id=c+1\u0026snapshot_id=b")"), std::string::npos) << plan;
  EXPECT_EQ(plan.find(R"("snapshot_id":"a")"), std::string::npos) << plan;
}

}  // namespace
}  // namespace floe
