// The object store frozen (its processes stopped): start-up gives up after
// its time with the fatal line, and an upload fails within the stall limit
// and is not recorded. And a stream longer than the quota allows leaves
// nothing in the store.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "api/api_fixture.h"
#include "support/s3server.h"

namespace floe::testing {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> s3Env(const S3Server& s3) {
  return {{"S3_ENABLED", "true"},
          {"S3_ENDPOINT", s3.endpoint()},
          {"S3_ACCESS_KEY", s3.accessKey()},
          {"S3_SECRET_KEY", s3.secretKey()},
          {"S3_USE_SSL", "false"},
          {"S3_BUCKET", "backups"},
          {"S3_STALL_TIMEOUT", "2s"},
          {"S3_STARTUP_TIMEOUT", "3s"}};
}

// Thaws the store whatever the test's outcome, so that it can be stopped.
struct Thaw {
  S3Server& s3;
  ~Thaw() { s3.signal(SIGCONT); }
};

TEST(StoreTimeouts, FrozenStoreEndsStartUp) {
  S3Server s3;
  s3.signal(SIGSTOP);
  Thaw thaw{s3};
  ServerOptions o;
  o.env = s3Env(s3);
  o.waitForHealth = false;
  FloekeepServer server(o);
  auto status = server.process().wait(20s);
  ASSERT_TRUE(status.has_value()) << "start-up still waiting on a frozen store";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(server.log().find("Failed to initialize S3 backend: "), std::string::npos) << server.log();
}

class ObjectStoreTest : public ApiTest {};

TEST_F(ObjectStoreTest, UploadFailsWithinTheStallLimitAndIsNotRecorded) {
  S3Server s3;
  startServer(s3Env(s3));
  addClient("cl", "key", int64_t{1} << 40, "s3");
  std::string body(12 << 20, 'z');
  s3.signal(SIGSTOP);
  Thaw thaw{s3};
  HttpRequest r;
  r.method = "POST";
  r.url = url("/upload-stream/cl");
  r.body = body;
  r.headers = {"X-API-Key: key", "X-Storage-Key: cl/pool/src_frozen.zfs", "X-Compressed: false",
               "X-Dataset-Name: pool/src"};
  auto t0 = std::chrono::steady_clock::now();
  auto res = http(r);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(res.status, 500) << res.body << server_->log();
  EXPECT_LT(took, 30s);
  auto rows = db().GetSnapshotsByClient("cl");
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
}

// Regular files the store holds under its data folder.
size_t storeFiles(const S3Server& s3) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(s3.dataDir(), ec);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) ++n;
  }
  return n;
}

TEST_F(ObjectStoreTest, OverLongStreamLeavesNoObject) {
  S3Server s3;
  auto env = s3Env(s3);
  env["QUOTA_MARGIN_PERCENT"] = "0";
  startServer(env);
  addClient("cl", "key", 1 << 20, "s3");
  size_t before = storeFiles(s3);
  HttpRequest r;
  r.method = "POST";
  r.url = url("/upload-stream/cl");
  r.body = std::string(12 << 20, 'q');  // more than one part
  r.chunked = true;
  r.headers = {"X-API-Key: key", "X-Storage-Key: cl/pool/src_long.zfs", "X-Compressed: false",
               "X-Dataset-Name: pool/src"};
  auto res = http(r);
  EXPECT_EQ(res.status, 413) << res.body << server_->log();
  auto rows = db().GetSnapshotsByClient("cl");
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
  // The multipart upload was aborted: no object, no parts left behind.
  EXPECT_EQ(storeFiles(s3), before) << s3.log();
}

}  // namespace
}  // namespace floe::testing
