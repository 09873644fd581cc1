// The server side of a backup into the object store.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <random>
#include <thread>

#include "api/api_fixture.h"
#include "common/encoding.h"
#include "api/raw_socket.h"
#include "s3/s3_test_util.h"
#include "support/s3server.h"

namespace floe::testing {
namespace {

class S3PathTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    s3_ = std::make_unique<S3Server>();
    bucket_ = uniqueBucket("backups");
    startServer({{"S3_ENABLED", "true"},
                 {"S3_ENDPOINT", s3_->endpoint()},
                 {"S3_ACCESS_KEY", s3_->accessKey()},
                 {"S3_SECRET_KEY", s3_->secretKey()},
                 {"S3_USE_SSL", "false"},
                 {"S3_BUCKET", bucket_}});
    addClient("cl", "key", int64_t{1} << 40, "s3");
  }
  void TearDown() override {
    ApiTest::TearDown();
    s3_.reset();
  }
  // Every object the bucket holds, and multipart uploads still open there.
  size_t objectCount() { return static_cast<size_t>(floe::testing::objectCount(*s3_, bucket_)); }
  int openUploads() { return pendingUploads(*s3_, bucket_); }
  HttpResponse upload(const std::string& key, const std::string& body, bool chunked, bool compressed = true) {
    HttpRequest r;
    r.method = "POST";
    r.url = url("/upload-stream/cl");
    r.body = body;
    r.chunked = chunked;
    r.headers = {"X-API-Key: key", "X-Storage-Key: " + key, std::string("X-Compressed: ") + (compressed ? "true" : "false"),
                 "X-Dataset-Name: pool/src"};
    return http(r);
  }
  std::unique_ptr<S3Server> s3_;
  std::string bucket_;
};

std::string randomBytes(size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    memcpy(&s[i], &v, std::min<size_t>(8, n - i));
  }
  return s;
}

TEST_F(S3PathTest, NegotiatedKeyCarriesTheLz4Suffix) {
  auto res = httpPost(url("/upload"),
                      R"({"client_id":"cl","api_key":"key","dataset_name":"pool/src","compressed":true,"estimated_size":5})");
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("\"upload_method\":\"s3\",\"storage_key\":\"cl/pool/src_"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find(".zfs.lz4\",\"codecs\":[\"lz4\",\"zstd\"]}"), std::string::npos) << res.body;
  // A client asking for zstd gets an object named for it.
  res = httpPost(url("/upload"), R"({"client_id":"cl","api_key":"key","dataset_name":"pool/src","codec":"zstd",)"
                                 R"("compressed":true,"estimated_size":5})");
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find(".zfs.zst\",\"codecs\""), std::string::npos) << res.body;
}

TEST_F(S3PathTest, ChunkedUploadIsStoredWholeAndDownloadsByteForByte) {
  // An LZ4 frame of a stream: only its BEGIN record is read, the rest is stored as sent.
  const std::string body = lz4Compress(beginRecord(11) + randomBytes(25 << 20));
  const std::string key = negotiate("cl", "key", false, true);
  auto res = upload(key, body, /*chunked=*/true);
  ASSERT_EQ(res.status, 200) << res.body << server_->log();
  const std::string size = std::to_string(body.size());
  EXPECT_NE(res.body.find("\"size\":" + size + ","), std::string::npos) << res.body;
  auto rec = db().GetSnapshotByID("cl", key);
  ASSERT_TRUE(rec.ok() && rec->has_value());
  EXPECT_EQ((*rec)->SizeBytes, static_cast<int64_t>(body.size()));
  EXPECT_EQ((*rec)->StorageType, "s3");
  EXPECT_TRUE((*rec)->Compressed);
  EXPECT_EQ((*rec)->ToGuid, 11u);
  EXPECT_EQ((*rec)->FromGuid, 0u);
  EXPECT_EQ((*rec)->ToName, "pool/src@s");

  auto dl = httpGet(url("/download?client_id=cl&api_key=key&snapshot_id=" + percentEncode(key)));
  ASSERT_EQ(dl.status, 200);
  EXPECT_EQ(dl.header("content-disposition"), "attachment; filename=" + key);
  EXPECT_TRUE(dl.body == body) << "downloaded " << dl.body.size() << " bytes";
}

TEST_F(S3PathTest, CutBodyLeavesNoObjectAndNoRecord) {
  const std::string body = beginRecord(12) + randomBytes(15 << 20);
  std::string head =
      "POST /upload-stream/cl HTTP/1.1\r\nHost: x\r\nX-API-Key: key\r\nX-Storage-Key: " + negotiate("cl", "key") +
      "\r\nContent-Length: " + std::to_string(20 << 20) + "\r\n\r\n";
  sendAndClose(server_->port(), head + body);
  ASSERT_TRUE(server_->waitForLog("Error uploading to S3: ", std::chrono::seconds(30))) << server_->log();
  EXPECT_EQ(objectCount(), 0u);
  auto rows = db().GetSnapshotsByClient("cl");
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());

  // A chunked body that stops after 12 MiB, without its last chunk.
  std::string chunked =
      "POST /upload-stream/cl HTTP/1.1\r\nHost: x\r\nX-API-Key: key\r\nX-Storage-Key: " + negotiate("cl", "key") +
      "\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  snprintf(size, sizeof size, "%x\r\n", 12 << 20);
  sendAndClose(server_->port(), chunked + size + body.substr(0, 12 << 20) + "\r\n");
  auto failures = [&] {
    size_t n = 0, pos = 0;
    const std::string log = server_->log();
    while ((pos = log.find("Error uploading to S3: ", pos)) != std::string::npos) ++n, ++pos;
    return n;
  };
  for (int i = 0; i < 600 && failures() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(failures(), 2u) << server_->log();
  EXPECT_EQ(objectCount(), 0u);
  EXPECT_EQ(openUploads(), 0) << "the cut stream left a multipart upload open in the store";
  EXPECT_TRUE(db().GetSnapshotsByClient("cl")->empty());
}

// The store goes away in the middle of a stream: the client hears a failure
// and nothing is recorded; once the store is back, no object shows up.
TEST_F(S3PathTest, StoreGoingAwayMidStreamRecordsNothing) {
  const std::string body = beginRecord(14) + randomBytes((60 << 20) - 312);
  const std::string key = negotiate("cl", "key", false, false);
  HttpResponse res;
  std::thread sender([&] { res = upload(key, body, /*chunked=*/true, /*compressed=*/false); });
  bool started = false;
  for (int i = 0; i < 600 && !started; ++i) {
    started = openUploads() > 0;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (started) s3_->stopGateway();
  sender.join();
  ASSERT_TRUE(started) << "the upload never reached the store";
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_TRUE(server_->waitForLog("Error uploading to S3: ")) << server_->log();
  EXPECT_TRUE(db().GetSnapshotsByClient("cl")->empty());
  s3_->startGateway();
  EXPECT_EQ(objectCount(), 0u);
  // The parts already sent stay in the store as an open multipart upload: the
  // abort could not reach a store that was gone (a lifecycle rule for
  // incomplete uploads, or an operator, removes them).
}

TEST_F(S3PathTest, FailedSizeQueryRecordsTheBytesStored) {
  // The store refuses size queries (HEAD needs read access) under cl/nosize
  // through a bucket policy, while writes go through.
  auto owner = s3::Client::create(s3_->endpoint(), s3_->accessKey(), s3_->secretKey(), false);
  ASSERT_TRUE(owner.ok());
  const std::string policy = R"({"Version":"2012-10-17","Statement":[{"Effect":"Deny","Principal":"*",)"
                             R"("Action":"s3:GetObject","Resource":"arn:aws:s3:::)" + bucket_ + R"(/cl/nosize*"}]})";
  auto put = (*owner)->perform({"PUT", bucket_, "", {{"policy", ""}}, {{"content-type", "application/json"}}, policy});
  ASSERT_TRUE(put.ok() && put->status / 100 == 2) << (put.ok() ? put->body : put.error().message());
  ASSERT_TRUE((*owner)->putObject(bucket_, "cl/nosize_0.zfs", "probe", "application/octet-stream").ok());
  auto refused = (*owner)->headObject(bucket_, "cl/nosize_0.zfs");
  ASSERT_FALSE(refused.ok());
  ASSERT_EQ(refused.error().message().rfind("AccessDenied", 0), 0u) << refused.error().message();

  // Chunked: no declared length, so only the server's own count can say what was stored.
  const std::string body = beginRecord(13) + randomBytes((3 << 20) - 312);
  const std::string key = negotiate("cl", "key", false, false, "nosize");
  auto res = upload(key, body, /*chunked=*/true, /*compressed=*/false);
  ASSERT_EQ(res.status, 200) << server_->log();
  EXPECT_NE(res.body.find("\"size\":3145728,"), std::string::npos) << res.body;
  EXPECT_TRUE(server_->waitForLog("Error getting object size: "));
  auto rec = db().GetSnapshotByID("cl", key);
  ASSERT_TRUE(rec.ok() && rec->has_value());
  EXPECT_EQ((*rec)->SizeBytes, 3145728);
  // The usage figure stays true.
  auto status = httpGet(url("/status?client_id=cl&api_key=key"));
  EXPECT_NE(status.body.find("\"used_bytes\":3145728,"), std::string::npos) << status.body;
}

TEST_F(S3PathTest, KeysOutsideTheClientsPrefixAreRefused) {
  addClient("victim", "vk", 1 << 30, "s3");
  for (const char* key : {"victim/ds_1.zfs", "cl", "clx/ds.zfs", "cl/../victim/ds.zfs", "cl/./ds.zfs"}) {
    auto res = upload(key, "payload", false);
    EXPECT_EQ(res.status, 403) << key;
  }
  EXPECT_EQ(objectCount(), 0u);
  EXPECT_TRUE(db().GetAllSnapshots()->empty());
}

TEST_F(S3PathTest, RotationDeletesEachSnapshotWhereItWasStored) {
  // One snapshot in the bucket, one on the local pool, both of this client
  // (each older than another of its store, so retention may take them).
  const std::string body = beginRecord(14) + "0123456789";
  ASSERT_EQ(upload(negotiate("cl", "key"), body, false, false).status, 200);
  ASSERT_EQ(runZfs(serverZfsRoot(), {"snapshot", "tank/backups@local_one"}), 0);
  addRecord("cl", "tank/backups@local_one", 10, "local", -1);  // newer than the object
  addRecord("cl", "tank/backups@local_two", 10, "local", -50);
  addRecord("cl", "cl/newest.zfs", 10, "s3", -100);
  ClientConfig c = *db().GetClient("cl").value();
  c.MaxSizeBytes = 10;
  ASSERT_TRUE(db().SaveClient(c).ok());
  auto res = httpPost(url("/rotate"), R"({"client_id":"cl","api_key":"key"})");
  EXPECT_EQ(res.body, "{\"deleted_count\":2,\"reclaimed_bytes\":" + std::to_string(body.size() + 10) +
                          ",\"success\":true}\n")
      << server_->log();
  EXPECT_NE(runZfs(serverZfsRoot(), {"get", "-Hp", "all", "tank/backups@local_one"}), 0);
  EXPECT_EQ(objectCount(), 0u);
}

}  // namespace
}  // namespace floe::testing
