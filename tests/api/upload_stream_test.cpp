// The server side of a backup into the local backend: stored whole and
// recorded, or not stored and not recorded at all.
#include <gtest/gtest.h>

#include <thread>

#include "api/api_fixture.h"
#include "api/raw_socket.h"

namespace floe::testing {
namespace {

std::string lz4Compress(const std::string& data) {
  ProcessOptions po;
  po.argv = {"lz4", "-c", "-q"};
  po.stdinData = data;
  Process p(po);
  EXPECT_EQ(p.wait(std::chrono::seconds(60)).value_or(-1), 0);
  return p.stdoutText();
}

std::string digestOf(const std::string& root, const std::string& name) {
  std::string out;
  runZfs(root, {"standin-digest", name}, &out);
  return out;
}

bool exists(const std::string& root, const std::string& name) { return runZfs(root, {"get", "-Hp", "all", name}) == 0; }

class UploadStreamTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    startServer();
    addClient("cl", "key", 1 << 30, "local");
  }

  std::vector<std::string> headers(const std::string& key, bool compressed, const std::string& apiKey = "key") {
    return {"X-API-Key: " + apiKey, "X-Storage-Key: " + key, "X-Dataset-Name: pool/src",
            std::string("X-Compressed: ") + (compressed ? "true" : "false"), "X-Incremental: false"};
  }

  HttpResponse post(const std::string& key, const std::string& body, bool compressed, bool chunked = true) {
    HttpRequest r;
    r.method = "POST";
    r.url = url("/upload-stream/cl");
    r.body = body;
    r.headers = headers(key, compressed);
    r.chunked = chunked;
    return http(r);
  }

  std::string rawHead(const std::string& key, bool compressed, const std::string& framing) {
    std::string h = "POST /upload-stream/cl HTTP/1.1\r\nHost: x\r\n";
    for (const auto& line : headers(key, compressed)) h += line + "\r\n";
    return h + framing + "\r\n";
  }

  size_t records() {
    auto rows = db().GetSnapshotsByClient("cl");
    return rows.ok() ? rows->size() : 999;
  }

  void expectNothingStored(const std::string& key) {
    ASSERT_TRUE(server_->waitForLog("Error uploading to local ZFS")) << server_->log();
    EXPECT_EQ(records(), 0u);
    EXPECT_FALSE(exists(serverZfsRoot(), key));
    EXPECT_EQ(server_->log().find("Rotat"), std::string::npos);
  }
};

TEST_F(UploadStreamTest, ChunkedPlainStreamIsReceivedUnderItsKeyAndRecorded) {
  std::string stream = makeStream("backup_1", std::string(5000, 'a'));
  const std::string key = "tank/backups@cl_2026-01-01_10:00:00";
  auto res = post(key, stream, false);
  ASSERT_EQ(res.status, 200) << res.body << server_->log();
  EXPECT_EQ(res.body, "{\"deleted_count\":0,\"message\":\"Snapshot uploaded successfully\",\"reclaimed_bytes\":0,"
                      "\"size\":" + std::to_string(stream.size()) + ",\"success\":true}\n");
  auto rows = db().GetSnapshotsByClient("cl");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  const auto& rec = rows->front();
  EXPECT_EQ(rec.SnapshotID, key);
  EXPECT_EQ(rec.StorageKey, key);
  EXPECT_EQ(rec.StorageType, "local");
  EXPECT_EQ(rec.SizeBytes, static_cast<int64_t>(stream.size()));
  EXPECT_EQ(rec.DatasetName, "pool/src");
  EXPECT_FALSE(rec.Compressed);
  // Stored under the recorded key with the client's data.
  EXPECT_EQ(digestOf(serverZfsRoot(), key), digestOf(clientZfsRoot(), "pool/src@backup_1"));
}

TEST_F(UploadStreamTest, CompressedStreamThenIncremental) {
  std::string full = makeStream("backup_1", std::string(300000, 'x') + "tail");
  std::string packed = lz4Compress(full);
  auto res = post("tank/backups@cl_1", packed, true);
  ASSERT_EQ(res.status, 200) << server_->log();
  // The recorded size is what was sent: the compressed stream.
  EXPECT_NE(res.body.find("\"size\":" + std::to_string(packed.size()) + ","), std::string::npos) << res.body;

  std::string incr = makeStream("backup_2", "changed", "pool/src@backup_1");
  HttpRequest r;
  r.method = "POST";
  r.url = url("/upload-stream/cl");
  r.body = lz4Compress(incr);
  r.headers = {"X-API-Key: key", "X-Storage-Key: tank/backups@cl_2", "X-Compressed: true", "X-Incremental: true"};
  r.headers.push_back("X-Base-Snapshot: pool/src#backup_1");
  res = http(r);
  ASSERT_EQ(res.status, 200) << server_->log();
  EXPECT_EQ(digestOf(serverZfsRoot(), "tank/backups@cl_2"), digestOf(clientZfsRoot(), "pool/src@backup_2"));
  auto rec = db().GetSnapshotByID("cl", "tank/backups@cl_2");
  ASSERT_TRUE(rec.ok() && rec->has_value());
  EXPECT_TRUE((*rec)->Incremental);
  EXPECT_TRUE((*rec)->Compressed);
  EXPECT_EQ((*rec)->BaseSnapshot, "pool/src#backup_1");
}

TEST_F(UploadStreamTest, BodyShorterThanItsContentLength) {
  std::string stream = makeStream("backup_1", std::string(100000, 'q'));
  const std::string key = "tank/backups@cl_cut1";
  sendAndClose(server_->port(), rawHead(key, false, "Content-Length: " + std::to_string(stream.size()) + "\r\n") +
                                    stream.substr(0, stream.size() / 2));
  expectNothingStored(key);
}

TEST_F(UploadStreamTest, ChunkedBodyWithoutItsLastChunk) {
  std::string stream = makeStream("backup_1", std::string(100000, 'q'));
  const std::string key = "tank/backups@cl_cut2";
  char size[32];
  snprintf(size, sizeof size, "%zx\r\n", stream.size());
  // The whole zfs stream arrives, but the HTTP body never ends properly.
  sendAndClose(server_->port(), rawHead(key, false, "Transfer-Encoding: chunked\r\n") + size + stream + "\r\n");
  expectNothingStored(key);
}

TEST_F(UploadStreamTest, Lz4FrameWithoutEndMark) {
  std::string stream = makeStream("backup_1", std::string(100000, 'q'));
  std::string packed = lz4Compress(stream);
  const std::string key = "tank/backups@cl_cut3";
  // Drop the end mark and the content checksum: every zfs byte is still there.
  auto res = post(key, packed.substr(0, packed.size() - 8), true);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Upload failed\n");
  expectNothingStored(key);
}

TEST_F(UploadStreamTest, RefusalsStoreNothing) {
  std::string stream = makeStream("backup_1", "data");
  struct Case {
    std::string path, key, apiKey, compressedValue;
    long status;
    std::string reply;
  } cases[] = {
      {"/upload-stream/", "tank/backups@x", "key", "false", 401, "Unauthorized\n"},
      {"/upload-stream/cl", "tank/backups@x", "wrong", "false", 401, "Unauthorized\n"},
      {"/upload-stream/cl/extra/segments", "tank/other@x", "key", "false", 403, ""},
      {"/upload-stream/cl", "tank/backupsX@x", "key", "false", 403, ""},
      {"/upload-stream/cl", "tank/backups@a@b", "key", "false", 500, "Upload failed\n"},
      // Only the exact "true" means compressed: this LZ4 body goes to zfs as is.
      {"/upload-stream/cl", "tank/backups@y", "key", "True", 500, "Upload failed\n"},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    r.method = "POST";
    r.url = url(c.path);
    r.body = c.compressedValue == "True" ? lz4Compress(stream) : stream;
    r.headers = {"x-api-key: " + c.apiKey, "X-STORAGE-KEY: " + c.key, "X-Compressed: " + c.compressedValue};
    auto res = http(r);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.key;
    if (!c.reply.empty()) {
      EXPECT_EQ(res.body, c.reply) << c.key;
    }
  }
  EXPECT_EQ(records(), 0u);
  EXPECT_EQ(httpGet(url("/upload-stream/cl")).status, 405);
  EXPECT_EQ(httpGet(url("/upload-stream")).status, 301);
}

TEST_F(UploadStreamTest, StorageTypeNotServed) {
  addClient("s3c", "key", 1 << 30, "s3");
  HttpRequest r;
  r.method = "POST";
  r.url = url("/upload-stream/s3c");
  r.body = "x";
  r.headers = {"X-API-Key: key", "X-Storage-Key: s3c/ds_1.zfs"};
  auto res = http(r);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Storage type not configured\n");
  EXPECT_TRUE(server_->waitForLog("Error: Storage type s3 not configured"));
}

TEST_F(UploadStreamTest, OverlappingUploadsAndRotationsOfOneClient) {
  std::vector<std::string> streams;
  for (int i = 0; i < 4; ++i) {
    std::string ds = "pool/src" + std::to_string(i), out;
    ASSERT_EQ(runZfs(clientZfsRoot(), {"create", ds}), 0);
    ASSERT_EQ(runZfs(clientZfsRoot(), {"snapshot", ds + "@s"}), 0);
    ASSERT_EQ(runZfs(clientZfsRoot(), {"send", ds + "@s"}, &out), 0);
    streams.push_back(out);
  }
  // Full streams into one dataset: zfs takes one of them; the others fail
  // cleanly or are refused as an upload of a dataset already under way (409).
  // Rotations run beside them. Nothing may crash or leave a record
  // of a stream that was not stored.
  std::vector<std::thread> threads;
  std::vector<long> statuses(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      HttpRequest r;
      r.method = "POST";
      r.url = url("/upload-stream/cl");
      r.body = streams[i];
      r.headers = {"X-API-Key: key", "X-Storage-Key: tank/backups@cl_par" + std::to_string(i)};
      statuses[i] = http(r).status;
    });
    threads.emplace_back([&] { httpPost(url("/rotate"), R"({"client_id":"cl","api_key":"key"})"); });
  }
  for (auto& t : threads) t.join();
  size_t stored = 0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(statuses[i] == 200 || statuses[i] == 500 || statuses[i] == 409) << statuses[i];
    bool ok = statuses[i] == 200;
    stored += ok;
    EXPECT_EQ(exists(serverZfsRoot(), "tank/backups@cl_par" + std::to_string(i)), ok);
    auto rec = db().GetSnapshotByID("cl", "tank/backups@cl_par" + std::to_string(i));
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ(rec->has_value(), ok);
  }
  EXPECT_GE(stored, 1u);
  EXPECT_EQ(httpGet(url("/health")).status, 200);
}

}  // namespace
}  // namespace floe::testing
