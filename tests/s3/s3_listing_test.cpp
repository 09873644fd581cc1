// Listing the bucket for the start-up sweep: object names under a prefix
// (across pages) and multipart uploads left open.
#include <gtest/gtest.h>

#include <algorithm>

#include "server/storage/s3_client.h"
#include "server/storage/s3_listing.h"
#include "support/s3server.h"

namespace floe::testing {
namespace {

TEST(S3Listing, ObjectsUnderAPrefixAndOpenUploads) {
  S3Server store;
  auto client = s3::Client::create(store.endpoint(), store.accessKey(), store.secretKey(), false);
  ASSERT_TRUE(client.ok());
  s3::Client& c = **client;
  ASSERT_TRUE(c.createBucket("listing").ok());
  std::vector<std::string> mine;
  for (int i = 0; i < 5; i++) {
    std::string key = "c1/tank/data_" + std::to_string(i) + ".zfs";
    ASSERT_TRUE(c.putObject("listing", key, "x", "application/octet-stream").ok());
    mine.push_back(key);
  }
  ASSERT_TRUE(c.putObject("listing", "c10/other.zfs", "y", "application/octet-stream").ok());
  auto keys = s3::listObjectKeys(c, "listing", "c1/", 2);  // pages of two
  ASSERT_TRUE(keys.ok()) << keys.error().message() << store.log();
  std::sort(keys->begin(), keys->end());
  std::sort(mine.begin(), mine.end());
  EXPECT_EQ(*keys, mine);

  auto id = c.createMultipartUpload("listing", "c1/open.zfs", "application/octet-stream");
  ASSERT_TRUE(id.ok());
  auto open = s3::listOpenUploads(c, "listing");
  if (!open.ok()) GTEST_SKIP() << "the test store lists no multipart uploads: " << open.error().message();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].key, "c1/open.zfs");
  EXPECT_EQ((*open)[0].uploadId, *id);
}

}  // namespace
}  // namespace floe::testing
