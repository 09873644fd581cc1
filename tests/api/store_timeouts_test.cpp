// The object store frozen (its processes stopped): start-up gives up after
// its time with the fatal line, and an upload fails within the stall limit
// and is not recorded. And a stream longer than the quota allows leaves
// nothing in the store.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include "api/api_fixture.h"
#include "s3/s3_test_util.h"
#include "support/s3server.h"

namespace floe::testing {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> s3Env(const S3Server& s3, const std::string& bucket) {
  return {{"S3_ENABLED", "true"},
          {"S3_ENDPOINT", s3.endpoint()},
          {"S3_ACCESS_KEY", s3.accessKey()},
          {"S3_SECRET_KEY", s3.secretKey()},
          {"S3_USE_SSL", "false"},
          {"S3_BUCKET", bucket},
          {"S3_STALL_TIMEOUT", "2s"},
          {"S3_STARTUP_TIMEOUT", "3s"}};
}

// Thaws the store whatever the test's outcome, so that the next test finds it answering.
struct Thaw {
  S3Server& s3;
  ~Thaw() { s3.resume(); }
};

TEST(StoreTimeouts, FrozenStoreEndsStartUp) {
  S3Server s3;
  const std::string bucket = uniqueBucket("frozen");
  s3.pause();
  Thaw thaw{s3};
  ServerOptions o;
  o.env = s3Env(s3, bucket);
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
  startServer(s3Env(s3, uniqueBucket("stall")));
  addClient("cl", "key", int64_t{1} << 40, "s3");
  std::string body = beginRecord(21) + std::string((12 << 20) - 312, 'z');
  const std::string key = negotiate("cl", "key");
  s3.pause();
  Thaw thaw{s3};
  HttpRequest r;
  r.method = "POST";
  r.url = url("/upload-stream/cl");
  r.body = body;
  r.headers = {"X-API-Key: key", "X-Storage-Key: " + key, "X-Compressed: false", "X-Dataset-Name: pool/src"};
  auto t0 = std::chrono::steady_clock::now();
  auto res = http(r);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(res.status, 500) << res.body << server_->log();
  EXPECT_LT(took, 30s);
  auto rows = db().GetSnapshotsByClient("cl");
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
}

TEST_F(ObjectStoreTest, OverLongStreamLeavesNoObject) {
  S3Server s3;
  const std::string bucket = uniqueBucket("long");
  auto env = s3Env(s3, bucket);
  env["QUOTA_MARGIN_PERCENT"] = "0";
  startServer(env);
  addClient("cl", "key", 1 << 20, "s3");
  // Admitted for a small estimate, then far longer than the quota allows.
  auto neg = httpPost(url("/upload"), R"({"client_id":"cl","api_key":"key","dataset_name":"pool/src",)"
                                      R"("compressed":false,"estimated_size":1000})");
  ASSERT_EQ(neg.status, 200) << neg.body;
  const std::string key = nlohmann::json::parse(neg.body).at("storage_key").get<std::string>();
  HttpRequest r;
  r.method = "POST";
  r.url = url("/upload-stream/cl");
  r.body = beginRecord(22) + std::string((12 << 20) - 312, 'q');  // more than one part
  r.chunked = true;
  r.headers = {"X-API-Key: key", "X-Storage-Key: " + key, "X-Compressed: false", "X-Dataset-Name: pool/src"};
  auto res = http(r);
  EXPECT_EQ(res.status, 413) << res.body << server_->log();
  auto rows = db().GetSnapshotsByClient("cl");
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
  // The multipart upload was aborted: no object, no parts left behind.
  EXPECT_EQ(objectCount(s3, bucket), 0);
  EXPECT_EQ(pendingUploads(s3, bucket), 0);
}

}  // namespace
}  // namespace floe::testing
