// The storage-key rules that keep each client inside its own area.
#include "server/storage/keys.h"

#include <gtest/gtest.h>

namespace floe::storage {
namespace {

TEST(StorageKeys, NewKeysHaveTheirFixedForms) {
  Area area{"cl", "tank/backups/cl"};
  EXPECT_EQ(objectKey(area, "pool/data", "2024-05-01_13:45:09", false), "cl/pool/data_2024-05-01_13:45:09.zfs");
  EXPECT_EQ(objectKey(area, "pool/data", "2024-05-01_13:45:09", true), "cl/pool/data_2024-05-01_13:45:09.zfs.lz4");
  EXPECT_EQ(localKey(area, "2024-05-01_13:45:09"), "tank/backups/cl@cl_2024-05-01_13:45:09");
  // Keys handed out always pass the receiver's checks.
  EXPECT_TRUE(inObjectArea(area, objectKey(area, "d", keyTime(), true)));
  EXPECT_TRUE(inLocalArea(area, localKey(area, keyTime())));
}

TEST(StorageKeys, ObjectArea) {
  struct Case {
    const char* client;
    const char* key;
    bool inside;
  } cases[] = {
      {"cl", "cl/pool_1.zfs", true},
      {"cl", "cl/a/b/c.zfs.lz4", true},
      {"cl", "cl/@@", true},  // odd but below the prefix: the bucket has no snapshot syntax
      {"cl", "other/pool_1.zfs", false},
      {"cl", "cl2/pool_1.zfs", false},  // a client id that starts with another's
      {"cl2", "cl/pool_1.zfs", false},
      {"cl", "cl", false},
      {"cl", "clpool_1.zfs", false},
      {"cl", "cl/../other/x.zfs", false},
      {"cl", "cl/a/..", false},
      {"cl", "cl/./x.zfs", false},
      {"cl", "cl/..x.zfs", true},  // a name that merely begins with dots
      {"cl", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inObjectArea({c.client, "tank/x"}, c.key), c.inside) << c.client << " " << c.key;
  }
}

TEST(StorageKeys, LocalAreaAndWhatTheLocalBackendMayTake) {
  struct Case {
    const char* dataset;
    const char* key;
    bool inside;
  } cases[] = {
      {"tank/a", "tank/a@cl_1", true},
      {"tank/a", "tank/ab@cl_1", false},  // a dataset that is a prefix of another
      {"tank/ab", "tank/a@cl_1", false},
      {"tank/a", "tank/a/child@cl_1", false},
      {"tank/a", "tank@cl_1", false},
      {"tank/a", "tank/b@cl_1", false},  // another client's dataset
      {"tank/a", "@@", false},
      {"tank/a", "tank/a", false},
      {"tank/a", "cl/tank/a@x.zfs", false},  // an object name that reads like a snapshot
      {"tank/a", "", false},
  };
  for (const auto& c : cases) {
    Area area{"cl", c.dataset};
    EXPECT_EQ(inLocalArea(area, c.key), c.inside) << c.dataset << " " << c.key;
    // A record the local backend stored itself is its own; any other only
    // when it lies in the client's dataset.
    EXPECT_TRUE(localMayTake(area, "local", c.key)) << c.key;
    EXPECT_EQ(localMayTake(area, "s3", c.key), c.inside) << c.key;
    EXPECT_EQ(localMayTake(area, "", c.key), c.inside) << c.key;
  }
}

}  // namespace
}  // namespace floe::storage
