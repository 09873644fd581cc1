// Destroying several snapshots in one call (DS@a,b,c and DS@a%b ranges), as the server batches its
// deletions: which snapshots a spec names, what the real tool frees for them together, and that
// names which do not exist are passed over.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "standin_util.h"

namespace zfstool {
namespace {

class DestroyMany : public ::testing::Test {
 protected:
  // s1..s5 of tank/fs: f1 (1000 bytes) lives in s1-s2, f2 (2000) in s2-s3, f3 (4000) in s3-s4;
  // the head and s5 hold only `keep` (10 bytes), which every snapshot shares with the head.
  void SetUp() override {
    z.ok({"create", "-p", "tank/fs/child"});
    z.write("tank/fs", "keep", std::string(10, 'k'));
    z.write("tank/fs", "f1", std::string(1000, '1'));
    z.ok({"snapshot", "-r", "tank/fs@s1"});
    z.write("tank/fs", "f2", std::string(2000, '2'));
    z.ok({"snapshot", "-r", "tank/fs@s2"});
    std::filesystem::remove(z.path("tank/fs") + "/f1");
    z.write("tank/fs", "f3", std::string(4000, '3'));
    z.ok({"snapshot", "-r", "tank/fs@s3"});
    std::filesystem::remove(z.path("tank/fs") + "/f2");
    z.ok({"snapshot", "-r", "tank/fs@s4"});
    std::filesystem::remove(z.path("tank/fs") + "/f3");
    z.ok({"snapshot", "-r", "tank/fs@s5"});
  }
  Standin z;
};

TEST_F(DestroyMany, SpecsNameTheSnapshotsAndTheirJointSpace) {
  struct Case {
    std::string spec;
    std::vector<std::string> destroyed;  // in the order the spec names them
    uint64_t reclaim;
  };
  const std::vector<Case> cases = {
      {"s1", {"s1"}, 0},  // f1 is still in s2
      {"s1,s2", {"s1", "s2"}, 1000},
      {"s2,s1", {"s2", "s1"}, 1000},
      {"s2%s3", {"s2", "s3"}, 2000},
      {"s2%s4", {"s2", "s3", "s4"}, 6000},
      {"%s2", {"s1", "s2"}, 1000},
      {"s4%", {"s4", "s5"}, 0},
      {"%", {"s1", "s2", "s3", "s4", "s5"}, 7000},
      {"s1,s1%s2,s2", {"s1", "s2"}, 1000},        // named twice, destroyed once
      {"s1,nope,s2", {"s1", "s2"}, 1000},         // a missing name is passed over
      {"nope%s2,s3", {"s3"}, 0},                  // a range from a missing first snapshot names nothing
      {"s1%nope,s3", {"s3"}, 0},                  // nor one to a missing last snapshot
      {"s3%s1,s5", {"s5"}, 0},                    // nor one whose ends are the wrong way round
  };
  for (const auto& c : cases) {
    Result r = z.zfs({"destroy", "-nvp", "tank/fs@" + c.spec});
    ASSERT_EQ(r.status, 0) << c.spec << "\n" << r.err;
    std::string expect;
    for (const auto& d : c.destroyed) expect += "would destroy tank/fs@" + d + "\ndestroy\ttank/fs@" + d + "\n";
    // -v and -p lines come per snapshot in the real tool too; compare them without their interleaving.
    std::vector<std::string> got = lines(r.out), want = lines(expect);
    ASSERT_FALSE(got.empty()) << c.spec;
    std::string reclaim = got.back();
    got.pop_back();
    ASSERT_FALSE(got.empty()) << c.spec;
    got.pop_back();  // "would reclaim <human>"
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.spec;
    EXPECT_EQ(reclaim, "reclaim\t" + std::to_string(c.reclaim)) << c.spec;
  }
  for (const std::string spec : {"nope", "nope,other", "s3%s1", "nope%s2"}) {
    Result r = z.zfs({"destroy", "tank/fs@" + spec});
    EXPECT_EQ(r.status, 1) << spec;
    EXPECT_EQ(r.err, "could not find any snapshots to destroy; check snapshot names.\n") << spec;
  }
}

TEST_F(DestroyMany, OneCallDestroysTheListAndRecursesWithR) {
  z.ok({"bookmark", "tank/fs@s2", "tank/fs#s2"});
  z.ok({"destroy", "tank/fs@s1,s3%s4"});
  EXPECT_EQ(z.ok({"list", "-H", "-o", "name", "-t", "snapshot", "-r", "tank"}),
            "tank/fs@s2\ntank/fs@s5\ntank/fs/child@s1\ntank/fs/child@s2\ntank/fs/child@s3\ntank/fs/child@s4\n"
            "tank/fs/child@s5\n");
  // What stayed still holds its files; bookmarks are never destroyed with snapshots.
  EXPECT_EQ(floe::testing::readFile(z.path("tank/fs@s2") + "/f1"), std::string(1000, '1'));
  EXPECT_EQ(z.ok({"list", "-H", "-o", "name", "-t", "bookmark", "tank/fs"}), "tank/fs#s2\n");
  z.ok({"destroy", "-r", "tank/fs@s2,s5"});
  EXPECT_EQ(z.ok({"list", "-H", "-o", "name", "-t", "snapshot", "-r", "tank"}),
            "tank/fs/child@s1\ntank/fs/child@s3\ntank/fs/child@s4\n");
}

}  // namespace
}  // namespace zfstool
