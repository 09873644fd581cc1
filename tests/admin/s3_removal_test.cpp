// Deleting clients and snapshots removes their objects from the bucket when
// the server has an object store, best effort.
#include <cstring>

#include "admin/fixture.h"
#include "server/storage/s3_backend.h"
#include "support/memory_reader.h"
#include "support/s3server.h"

namespace floe::admintest {
namespace {

using BytesReader = floe::testing::MemoryReader;

// Runs the server against an S3 test store and keeps a second, direct connection to the same
// bucket, so that objects can be placed and looked up without going through the server.
class S3RemovalTest : public AdminApiTest {
 protected:
  void SetUp() override {
    store_ = std::make_unique<floe::testing::S3Server>();
    bucketName_ = floe::testing::uniqueBucket("admin-bucket");
    // The store has to be running and the bucket name chosen first, since the server gets both
    // through its environment at startup.
    start(store_->serverEnv(bucketName_));
    auto b = NewS3Backend(store_->endpoint(), store_->accessKey(), store_->secretKey(), bucketName_, false);
    ASSERT_TRUE(b.ok()) << b.error().message();
    bucket_ = std::move(b).value();
  }

  void put(const std::string& key) {
    BytesReader r("stream bytes of " + key);
    // The length passed has to match what the reader delivers. For "c/s1.zfs" that is 16
    // characters of prefix plus 8 of key, so 24 bytes.
    ASSERT_TRUE(bucket_->Upload(key, r, static_cast<int64_t>(std::strlen("stream bytes of ") + key.size())).ok());
  }
  // Any failure of GetSize counts as absent. The tests therefore also expect other objects to be
  // present, which shows that the bucket can still be reached.
  bool exists(const std::string& key) { return bucket_->GetSize(key).ok(); }

  // Members are destroyed in reverse order, so bucket_ is released before the store it talks to.
  std::unique_ptr<floe::testing::S3Server> store_;
  std::string bucketName_;
  std::unique_ptr<S3Backend> bucket_;
};

TEST_F(S3RemovalTest, DeleteClientRemovesItsObjectsOnly) {
  addClient("c");
  addClient("other");
  addSnapshot("c", "s1", 1, "2024-03-01 00:00:00 +0000 UTC");
  addSnapshot("c", "s2", 1, "2024-03-02 00:00:00 +0000 UTC");
  addSnapshot("c", "gone", 1, "2024-03-03 00:00:00 +0000 UTC");  // its object is already missing
  addSnapshot("c", "l1", 1, "2024-03-04 00:00:00 +0000 UTC", "local");
  addSnapshot("other", "s1", 1, "2024-03-01 00:00:00 +0000 UTC");
  // There is no object for the row "gone", so the delete has to carry on past a missing one. An
  // object is placed for the local row l1 as well; without it, the check that it is left alone
  // would prove nothing.
  for (const char* key : {"c/s1.zfs", "c/s2.zfs", "c/l1.zfs", "other/s1.zfs"}) put(key);

  expectJSON(call("POST", "/admin/client/delete?client_id=c"),
             R"({"message":"Client deleted successfully","success":true})", "delete client");
  EXPECT_FALSE(exists("c/s1.zfs"));
  EXPECT_FALSE(exists("c/s2.zfs"));
  // A row of another storage type keeps whatever its key names.
  EXPECT_TRUE(exists("c/l1.zfs"));
  // The other client's snapshot is also called s1, so this object survives only if the removal
  // keeps to the keys of client c.
  EXPECT_TRUE(exists("other/s1.zfs"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM snapshots WHERE client_id = 'c'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM snapshots"), "1");
}

TEST_F(S3RemovalTest, DeleteSnapshotRemovesItsObject) {
  addClient("c");
  addSnapshot("c", "s1", 1, "2024-03-01 00:00:00 +0000 UTC");
  addSnapshot("c", "s2", 1, "2024-03-02 00:00:00 +0000 UTC");
  put("c/s1.zfs");
  put("c/s2.zfs");
  const std::string ok = R"({"message":"Snapshot deleted successfully","success":true})";
  expectJSON(call("DELETE", "/admin/snapshot/delete?client_id=c&snapshot_id=s1"), ok, "delete");
  EXPECT_FALSE(exists("c/s1.zfs"));
  // The neighbouring object of the same client has to stay, so removing everything under the
  // prefix "c/" would fail here.
  EXPECT_TRUE(exists("c/s2.zfs"));
  EXPECT_EQ(scalar("SELECT snapshot_id FROM snapshots"), "s2");

  // The object gone already, and then the row: both still succeed.
  ASSERT_TRUE(bucket_->Delete("c/s2.zfs").ok());
  // This call still finds the row but no object, and the next finds neither. Both report success,
  // so a delete that was interrupted can simply be repeated.
  expectJSON(call("POST", "/admin/snapshot/delete?client_id=c&snapshot_id=s2"), ok, "object missing");
  expectJSON(call("POST", "/admin/snapshot/delete?client_id=c&snapshot_id=s2"), ok, "row missing");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM snapshots"), "0");
}

}  // namespace
}  // namespace floe::admintest
