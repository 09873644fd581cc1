// The server side of a backup into the local backend: stored whole and
// recorded, or not stored and not recorded at all.
#include <gtest/gtest.h>

#include <thread>

#include "api/api_fixture.h"
#include "api/raw_socket.h"

namespace floe::testing {
namespace {

// Pipes the data through the zstd tool. A timeout leaves wait without a value and counts as -1, so
// it fails the check like a bad exit status.
std::string zstdCompress(const std::string& data) {
  ProcessOptions po;
  po.argv = {"zstd", "-c", "-q", "-T2"};
  po.stdinData = data;
  Process p(po);
  EXPECT_EQ(p.wait(std::chrono::seconds(60)).value_or(-1), 0);
  return p.stdoutText();
}

// Lets data be compared across the client's and the server's roots: equal content gives equal
// digests even though dataset and snapshot names differ.
std::string digestOf(const std::string& root, const std::string& name) {
  std::string out;
  runZfs(root, {"standin-digest", name}, &out);
  return out;
}

bool exists(const std::string& root, const std::string& name) { return runZfs(root, {"get", "-Hp", "all", name}) == 0; }

// The client `cl` has a quota of 1 GiB, far above the streams used here, so no refusal or rotation
// in these tests comes from the quota.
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

  // `framing` must bring its own CRLF. The last CRLF added here is the empty line that ends the
  // head, after which the caller appends the body.
  std::string rawHead(const std::string& key, bool compressed, const std::string& framing) {
    std::string h = "POST /upload-stream/cl HTTP/1.1\r\nHost: x\r\n";
    for (const auto& line : headers(key, compressed)) h += line + "\r\n";
    return h + framing + "\r\n";
  }

  // A failed query gives 999, a count no test expects, so it cannot pass for an empty list.
  size_t records() {
    auto rows = db().GetSnapshotsByClient("cl");
    return rows.ok() ? rows->size() : 999;
  }

  // The wait comes first because a raw client may have closed its connection before the server
  // gives up on the body; checking earlier could pass while the receive is still running.
  void expectNothingStored(const std::string& key) {
    ASSERT_TRUE(server_->waitForLog("Error uploading to local ZFS")) << server_->log();
    EXPECT_EQ(records(), 0u);
    EXPECT_FALSE(exists(serverZfsRoot(), key));
    // "Rotat" matches both "Rotated out" and "Rotation:", since a failed upload must not cost the
    // client older backups.
    EXPECT_EQ(server_->log().find("Rotat"), std::string::npos);
  }
};

// A chunked request declares no length, so the size in the reply and the record has to come from
// the bytes the server counted.
TEST_F(UploadStreamTest, ChunkedPlainStreamIsReceivedUnderItsKeyAndRecorded) {
  std::string stream = makeStream("backup_1", std::string(5000, 'a'));
  const std::string key = negotiate("cl", "key");
  ASSERT_FALSE(key.empty());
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
  auto res = post(negotiate("cl", "key", false, true), packed, true);
  ASSERT_EQ(res.status, 200) << server_->log();
  // The recorded size is what was sent: the compressed stream.
  EXPECT_NE(res.body.find("\"size\":" + std::to_string(packed.size()) + ","), std::string::npos) << res.body;

  // Made against backup_1, so it can be received only after the full stream above has put that
  // snapshot's data on the server.
  std::string incr = makeStream("backup_2", "changed", "pool/src@backup_1");
  const std::string key2 = negotiate("cl", "key", true, true);
  HttpRequest r;
  r.method = "POST";
  r.url = url("/upload-stream/cl");
  r.body = lz4Compress(incr);
  r.headers = {"X-API-Key: key", "X-Storage-Key: " + key2, "X-Dataset-Name: pool/src", "X-Compressed: true",
               "X-Incremental: true"};
  // The base is named as a bookmark, with # in place of @, and the record keeps the text as sent.
  r.headers.push_back("X-Base-Snapshot: pool/src#backup_1");
  res = http(r);
  ASSERT_EQ(res.status, 200) << server_->log();
  EXPECT_EQ(digestOf(serverZfsRoot(), key2), digestOf(clientZfsRoot(), "pool/src@backup_2"));
  auto rec = db().GetSnapshotByID("cl", key2);
  ASSERT_TRUE(rec.ok() && rec->has_value());
  EXPECT_TRUE((*rec)->Incremental);
  EXPECT_TRUE((*rec)->Compressed);
  EXPECT_EQ((*rec)->BaseSnapshot, "pool/src#backup_1");
}

// The accepted cases send the same full stream in different encodings. X-Compressed: true without
// X-Compression means lz4, and the recorded codec has to match the one used.
TEST_F(UploadStreamTest, CodecComesFromTheHeadersAndIsRecorded) {
  std::string stream = makeStream("backup_1", std::string(200000, 'z') + "end");
  struct Case {
    const char* name;
    std::vector<std::string> extra;  // beside X-Compressed: true
    std::string body;
    long status;
    std::string codec;
  } cases[] = {
      {"lz4, no codec header", {}, lz4Compress(stream), 200, "lz4"},
      {"lz4 named", {"X-Compression: lz4"}, lz4Compress(stream), 200, "lz4"},
      {"zstd", {"X-Compression: zstd"}, zstdCompress(stream), 200, "zstd"},
      // A codec this server does not know is refused before anything is stored.
      {"unknown codec", {"X-Compression: brotli"}, stream, 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = negotiate("cl", "key", false, true);
    HttpRequest r;
    r.method = "POST";
    r.url = url("/upload-stream/cl");
    r.body = c.body;
    r.headers = headers(key, true);
    r.headers.insert(r.headers.end(), c.extra.begin(), c.extra.end());
    r.chunked = true;
    auto res = http(r);
    ASSERT_EQ(res.status, c.status) << res.body << server_->log();
    auto rec = db().GetSnapshotByID("cl", key);
    ASSERT_TRUE(rec.ok());
    // The refused case stored nothing, so it skips the clean-up that the accepted ones need.
    if (c.status != 200) {
      EXPECT_EQ(res.body, "Unsupported compression\n");
      EXPECT_FALSE(rec->has_value());
      EXPECT_FALSE(exists(serverZfsRoot(), key));
      continue;
    }
    ASSERT_TRUE(rec->has_value());
    EXPECT_EQ((*rec)->Codec, c.codec);
    EXPECT_EQ(digestOf(serverZfsRoot(), key), digestOf(clientZfsRoot(), "pool/src@backup_1"));
    // The next full stream needs the dataset, and its record, gone again.
    EXPECT_EQ(runZfs(serverZfsRoot(), {"destroy", "-r", "tank/backups"}), 0);
    EXPECT_TRUE(db().DeleteSnapshot("cl", key).ok());
  }
}

// The head promises the full length but half of it follows, so the server meets the end of the
// connection while it still expects bytes.
TEST_F(UploadStreamTest, BodyShorterThanItsContentLength) {
  std::string stream = makeStream("backup_1", std::string(100000, 'q'));
  const std::string key = negotiate("cl", "key");
  sendAndClose(server_->port(), rawHead(key, false, "Content-Length: " + std::to_string(stream.size()) + "\r\n") +
                                    stream.substr(0, stream.size() / 2));
  expectNothingStored(key);
}

// What is missing is the closing chunk of size 0. The receive has every byte it needs, so the HTTP
// framing is the one sign that the body was cut.
TEST_F(UploadStreamTest, ChunkedBodyWithoutItsLastChunk) {
  std::string stream = makeStream("backup_1", std::string(100000, 'q'));
  const std::string key = negotiate("cl", "key");
  char size[32];
  // A chunk begins with its size in hexadecimal; 100000 bytes would be written 186a0.
  snprintf(size, sizeof size, "%zx\r\n", stream.size());
  // The whole zfs stream arrives, but the HTTP body never ends properly.
  sendAndClose(server_->port(), rawHead(key, false, "Transfer-Encoding: chunked\r\n") + size + stream + "\r\n");
  expectNothingStored(key);
}

// The end mark and the content checksum of an LZ4 frame take 4 bytes each, the 8 cut here. The
// HTTP body itself is complete, so the client is still connected and gets the 500.
TEST_F(UploadStreamTest, Lz4FrameWithoutEndMark) {
  std::string stream = makeStream("backup_1", std::string(100000, 'q'));
  std::string packed = lz4Compress(stream);
  const std::string key = negotiate("cl", "key", false, true);
  // Drop the end mark and the content checksum: every zfs byte is still there.
  auto res = post(key, packed.substr(0, packed.size() - 8), true);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Upload failed\n");
  expectNothingStored(key);
}

// The status tells how far a request got: 401 while the client is unproven, 403 for a key it may
// not use, 400 for a body that is no stream. The row with extra path segments gets 403, so its
// credentials passed. tank/backupsX@x begins with the text of the client's dataset without lying
// in it, which a bare prefix comparison would miss.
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
      // Keys that negotiation did not hand out to this client.
      {"/upload-stream/cl", "tank/backups@a@b", "key", "false", 403, ""},
      {"/upload-stream/cl", "tank/backups@cl_2026-01-01_10:00:00", "key", "false", 403, ""},
      // Only the exact "true" means compressed: this LZ4 body is read as it
      // is and does not begin with a send stream's BEGIN record.
      {"/upload-stream/cl", "negotiated", "key", "True", 400, ""},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    r.method = "POST";
    r.url = url(c.path);
    r.body = c.compressedValue == "True" ? lz4Compress(stream) : stream;
    // `negotiated` is replaced by a real key fetched just before the request, so that this row
    // fails on its body and not on its key.
    std::string key = c.key == "negotiated" ? negotiate("cl", "key") : c.key;
    // The odd spelling of the header names matters: HTTP treats them as case-insensitive, and a
    // server comparing them exactly would not find the API key.
    r.headers = {"x-api-key: " + c.apiKey, "X-STORAGE-KEY: " + key, "X-Compressed: " + c.compressedValue};
    auto res = http(r);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.key;
    if (!c.reply.empty()) {
      EXPECT_EQ(res.body, c.reply) << c.key;
    }
  }
  EXPECT_EQ(records(), 0u);
  EXPECT_EQ(httpGet(url("/upload-stream/cl")).status, 405);
  // Without the trailing slash the route answers with a redirect, which the helper returns instead
  // of following.
  EXPECT_EQ(httpGet(url("/upload-stream")).status, 301);
}

// The credentials are right and the key lies under the client's own prefix, so the request gets as
// far as looking for its storage backend and fails there.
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
  // Full streams at once: each is stored in a chain of its own, refused
  // before anything is stored, or refused as an upload of a dataset already
  // under way (409). Rotations run beside them. Nothing may crash or leave a
  // record of a stream that was not stored.
  std::vector<std::string> keys;
  // Keys are negotiated one after another before the threads start, so the threads meet in the
  // upload itself and the vectors they read no longer change.
  for (int i = 0; i < 4; ++i) keys.push_back(negotiate("cl", "key"));
  std::vector<std::thread> threads;
  // Sized up front so that each upload thread writes an element of its own; no lock is needed, and
  // join makes the values visible to the checks below.
  std::vector<long> statuses(4);
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value because the loop moves on while the thread runs.
    threads.emplace_back([&, i] {
      HttpRequest r;
      r.method = "POST";
      r.url = url("/upload-stream/cl");
      r.body = streams[i];
      r.headers = {"X-API-Key: key", "X-Storage-Key: " + keys[i], "X-Dataset-Name: pool/src"};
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
    // Status, snapshot and record must agree: a 200 has both behind it, a refusal or failure has
    // neither.
    EXPECT_EQ(exists(serverZfsRoot(), keys[i]), ok);
    auto rec = db().GetSnapshotByID("cl", keys[i]);
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ(rec->has_value(), ok);
  }
  // At least one stream has to win, or a server refusing all four would pass.
  EXPECT_GE(stored, 1u);
  EXPECT_EQ(httpGet(url("/health")).status, 200);
}

}  // namespace
}  // namespace floe::testing
