// The S3 store as the upload handler uses it, against Ceph's S3 gateway:
// parts the store checks, streams that carry their own record, open uploads
// swept only where that is safe, streams split into volumes, resumable
// uploads and batched deletes.
#include <gtest/gtest.h>

#include "common/crypto.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <thread>

#include "s3_test_util.h"
#include "server/storage/s3_backend.h"
#include "server/storage/s3_client.h"
#include "server/storage/s3_listing.h"
#include "server/storage/s3_sigv4.h"
#include "server/storage/s3_upload.h"
#include "server/storage/stream_record.h"
#include "support/framed_stream.h"
#include "support/s3server.h"
#include "support/sample_data.h"

using namespace floe;
using namespace floe::testing;

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// A stream in memory, failing ("client went away") once `failAt` bytes were
// read when set.
class BytesReader : public Reader {
 public:
  explicit BytesReader(std::string_view bytes, int64_t failAt = -1) : bytes_(bytes), failAt_(failAt) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (failAt_ >= 0 && pos_ >= static_cast<size_t>(failAt_)) return Error("client went away");
    size_t end = failAt_ >= 0 ? std::min(bytes_.size(), static_cast<size_t>(failAt_)) : bytes_.size();
    size_t take = std::min({n, end - pos_, size_t{256 * 1024}});
    std::memcpy(buf, bytes_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  std::string_view bytes_;
  int64_t failAt_;
  size_t pos_ = 0;
};

std::string downloadAll(StorageBackend& b, const std::string& key, std::string* err = nullptr) {
  auto dl = b.Download(key);
  if (!dl.ok()) {
    if (err) *err = dl.error().message();
    return "";
  }
  std::string out = readAll(**dl, err);
  (void)(*dl)->close();
  return out;
}

StreamRecord recordOf(const std::string& client, const std::string& key) {
  StreamRecord r;
  r.clientID = client;
  r.datasetName = "tank/caf\xC3\xA9 data";
  r.snapshotID = key;
  r.time = "2027-01-02T10:00:00Z";
  r.codec = "lz4";
  r.toGuid = 1234567890123456789ull;
  r.toName = "tank/caf\xC3\xA9 data@daily";
  r.catalogueID = "catalogue-a";
  r.generation = 3;
  return r;
}

class S3StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new S3Server("store-key", "store-secret"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void TearDown() override { EXPECT_TRUE(server_->running()) << "the gateway died:\n" << server_->log(); }

  static std::unique_ptr<S3Backend> backend(const std::string& bucket, const S3Limits& limits = {}, bool tls = false) {
    s3::TransportOptions t;
    if (tls) t.caFile = server_->caFile();
    auto b = NewS3Backend(tls ? server_->tlsEndpoint() : server_->endpoint(), server_->accessKey(),
                          server_->secretKey(), bucket, tls, t, {}, limits);
    EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().message());
    return b.ok() ? std::move(*b) : nullptr;
  }

  static S3Server* server_;
};

S3Server* S3StoreTest::server_ = nullptr;

// A part changed after its digest was taken (as a fault on the way would) is
// refused by the store, over TLS (whose bodies are not signed) as over plain
// HTTP, and the upload leaves nothing behind.
TEST_F(S3StoreTest, DamagedPartIsRefusedAndNothingIsStored) {
  struct Case {
    const char* name;
    bool tls;
    int64_t declared;  // -1: a multipart upload of unknown length
    int damaged;       // the part damaged
  };
  for (const Case& c : std::vector<Case>{{"plain HTTP, multipart, second part", false, -1, 2},
                                         {"TLS, multipart, first part", true, -1, 1},
                                         {"TLS, one PutObject", true, static_cast<int64_t>(MiB), 1},
                                         {"plain HTTP, one PutObject", false, static_cast<int64_t>(MiB), 1}}) {
    SCOPED_TRACE(c.name);
    std::string bucket = uniqueBucket("damaged");
    S3Limits limits;
    limits.afterDigest = [&](int part, char* data, size_t size) {
      if (part == c.damaged && size > 0) data[size / 2] ^= 0x01;
    };
    auto b = backend(bucket, limits, c.tls);
    ASSERT_TRUE(b);
    PatternReader src(c.declared >= 0 ? static_cast<uint64_t>(c.declared) : 25 * MiB);
    StoreOptions o;
    auto stored = b->Store("client1/k.zfs", src, c.declared, o);
    ASSERT_FALSE(stored.ok());
    EXPECT_NE(stored.error().message().find("BadDigest"), std::string::npos) << stored.error().message();
    EXPECT_EQ(objectCount(*server_, bucket), 0);
    EXPECT_EQ(pendingUploads(*server_, bucket), 0);
  }
  // Undamaged, the same uploads over TLS go through.
  auto b = backend(uniqueBucket("undamaged"), {}, true);
  ASSERT_TRUE(b);
  PatternReader src(25 * MiB);
  auto stored = b->Store("client1/k.zfs", src, -1, StoreOptions{});
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  EXPECT_EQ(stored->size, static_cast<int64_t>(25 * MiB));
}

// The record goes with the stream when it is stored, the complete one once
// it is sealed, and comes back from the store alone; a listing tells each
// stream's size and time.
TEST_F(S3StoreTest, StreamsCarryTheirRecord) {
  std::string bucket = uniqueBucket("records");
  S3Limits limits;
  limits.copyLimit = 8 * MiB;  // so that the larger stream is sealed by a multipart copy
  limits.copyPastLimit = false;
  auto b = backend(bucket, limits);
  ASSERT_TRUE(b);
  struct Case {
    const char* name;
    std::string key;
    uint64_t size;
    int64_t declared;
  };
  int64_t before = std::time(nullptr) - 5;
  for (const Case& c : std::vector<Case>{{"one PutObject, sealed by a copy onto itself", "client1/small.zfs.lz4", 3 * MiB,
                                          static_cast<int64_t>(3 * MiB)},
                                         {"multipart, sealed by a multipart copy", "client1/large.zfs.lz4", 21 * MiB, -1}}) {
    SCOPED_TRACE(c.name);
    PatternReader src(c.size, -1, c.size);
    StoreOptions o;
    o.codec = StreamCodec::kLz4;
    o.record = recordOf("client1", c.key);
    o.record.toName = "";  // a field without a value is still a field sent and signed
    auto stored = b->Store(c.key, src, c.declared, o);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    auto d = b->describe(c.key);
    ASSERT_TRUE(d.ok()) << d.error().message();
    ASSERT_TRUE(d->has_value()) << "the record went with the stream";
    EXPECT_EQ((*d)->datasetName, o.record.datasetName);
    EXPECT_EQ((*d)->toName, o.record.toName);
    EXPECT_EQ((*d)->toGuid, o.record.toGuid);
    EXPECT_FALSE(storage::sealed(**d));

    StreamRecord full = o.record;
    full.size = stored->size;
    full.sha256 = std::string(64, 'e');
    ASSERT_TRUE(b->Seal(c.key, full).ok());
    d = b->describe(c.key);
    ASSERT_TRUE(d.ok() && d->has_value());
    EXPECT_TRUE(storage::sealed(**d));
    EXPECT_EQ((*d)->size, static_cast<int64_t>(c.size));
    EXPECT_EQ((*d)->sha256, full.sha256);
    EXPECT_EQ((*d)->catalogueID, "catalogue-a");
    // The bytes are the stream's, whichever way it was sealed.
    auto dl = b->Download(c.key);
    ASSERT_TRUE(dl.ok());
    EXPECT_TRUE(matchesPattern(**dl, c.size, c.size));
  }
  // A stream stored by someone else says nothing of itself.
  auto client = s3::Client::create(server_->endpoint(), server_->accessKey(), server_->secretKey(), false);
  ASSERT_TRUE((*client)->putObject(bucket, "client1/foreign.zfs", "abc", "text/plain").ok());
  auto d = b->describe("client1/foreign.zfs");
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->has_value());
  EXPECT_FALSE(b->describe("client1/missing.zfs").ok());

  auto listed = b->listStored({"client1", ""});
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  std::map<std::string, StoredStream> byKey;
  for (auto& s : *listed) byKey[s.key] = s;
  ASSERT_EQ(byKey.size(), 3u);
  EXPECT_EQ(byKey["client1/small.zfs.lz4"].size, static_cast<int64_t>(3 * MiB));
  EXPECT_EQ(byKey["client1/large.zfs.lz4"].size, static_cast<int64_t>(21 * MiB));
  EXPECT_EQ(byKey["client1/foreign.zfs"].size, 3);
  for (auto& [k, s] : byKey) {
    EXPECT_GE(s.modified, before) << k;
    EXPECT_LE(s.modified, std::time(nullptr) + 5) << k;
  }
}

// A stream past the largest object is stored as volumes, and is one stream
// to everything that reads, lists or deletes it; a failed one leaves nothing.
TEST_F(S3StoreTest, SplitStreamIsOneStream) {
  std::string bucket = uniqueBucket("volumes");
  S3Limits limits;
  limits.partSize = 5 * MiB;
  limits.maxObjectSize = 12 * MiB;
  auto b = backend(bucket, limits);
  ASSERT_TRUE(b);
  struct Case {
    const char* key;
    uint64_t size;
    int64_t declared;
    size_t volumes;
  };
  for (const Case& c : std::vector<Case>{{"client1/split.zfs", 30 * MiB + 7, -1, 3},
                                         {"client1/exact.zfs", 24 * MiB, static_cast<int64_t>(24 * MiB), 2},
                                         {"client1/whole.zfs", 12 * MiB, -1, 1}}) {
    SCOPED_TRACE(c.key);
    PatternReader src(c.size, -1, 11);
    StoreOptions o;
    o.record = recordOf("client1", c.key);
    auto stored = b->Store(c.key, src, c.declared, o);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    EXPECT_EQ(stored->size, static_cast<int64_t>(c.size));
    EXPECT_EQ(objectCount(*server_, bucket, std::string(c.key)), static_cast<int>(c.volumes));
    auto dl = b->Download(c.key);
    ASSERT_TRUE(dl.ok()) << dl.error().message();
    EXPECT_TRUE(matchesPattern(**dl, c.size, 11));
    StreamRecord full = o.record;
    full.size = stored->size;
    full.sha256 = std::string(64, '1');
    ASSERT_TRUE(b->Seal(c.key, full).ok());
    auto d = b->describe(c.key);
    ASSERT_TRUE(d.ok() && d->has_value());
    EXPECT_EQ((*d)->size, static_cast<int64_t>(c.size));
  }
  auto listed = b->listStored({"client1", ""});
  ASSERT_TRUE(listed.ok());
  std::map<std::string, int64_t> sizes;
  for (const auto& s : *listed) sizes[s.key] = s.size;
  EXPECT_EQ(sizes, (std::map<std::string, int64_t>{{"client1/exact.zfs", 24 * MiB},
                                                    {"client1/split.zfs", 30 * MiB + 7},
                                                    {"client1/whole.zfs", 12 * MiB}}));
  ASSERT_TRUE(b->Delete("client1/exact.zfs").ok());
  EXPECT_EQ(objectCount(*server_, bucket, "client1/exact.zfs"), 0);
  auto failed = b->DeleteMany({"client1/split.zfs", "client1/whole.zfs"});
  EXPECT_TRUE(failed.empty()) << failed[0].key << ": " << failed[0].error;
  EXPECT_EQ(objectCount(*server_, bucket), 0);

  // Cut in its third volume: the volumes stored whole go too.
  PatternReader cut(40 * MiB, 29 * MiB);
  auto stored = b->Store("client1/cut.zfs", cut, -1, StoreOptions{});
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().message(), "client went away");
  EXPECT_EQ(objectCount(*server_, bucket), 0);
  EXPECT_EQ(pendingUploads(*server_, bucket), 0);
}

// One listing of the whole bucket hands over every client's streams, each
// client once, volumes folded.
TEST_F(S3StoreTest, ListAllHandsOverEachClientOnce) {
  std::string bucket = uniqueBucket("list-all");
  S3Limits limits;
  limits.partSize = 5 * MiB;
  limits.maxObjectSize = 6 * MiB;
  auto b = backend(bucket, limits);
  ASSERT_TRUE(b);
  auto client = s3::Client::create(server_->endpoint(), server_->accessKey(), server_->secretKey(), false);
  std::map<std::string, std::set<std::string>> want;
  for (int c = 0; c < 3; ++c) {
    std::string id = "c" + std::to_string(c);
    for (int i = 0; i < 700; ++i) {
      if (c != 1 && i > 2) break;
      std::string key = id + "/s" + std::to_string(i) + ".zfs";
      ASSERT_TRUE((*client)->putObject(bucket, key, "x", "text/plain").ok());
      want[id].insert(key);
    }
  }
  // A client whose name is another's prefix, and a stream in volumes.
  PatternReader big(13 * MiB);
  ASSERT_TRUE(b->Store("c1-x/big.zfs", big, -1, StoreOptions{}).ok());
  want["c1-x"].insert("c1-x/big.zfs");
  ASSERT_TRUE((*client)->putObject(bucket, "no-prefix", "x", "text/plain").ok());

  std::map<std::string, std::set<std::string>> got;
  int64_t bigSize = 0;
  Status st = b->listAll([&](const std::string& id, std::vector<StoredStream>&& streams) {
    EXPECT_EQ(got.count(id), 0u) << id << " handed over twice";
    for (const auto& s : streams) {
      got[id].insert(s.key);
      if (s.key == "c1-x/big.zfs") bigSize = s.size;
    }
    return okStatus();
  });
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(got, want);
  EXPECT_EQ(bigSize, static_cast<int64_t>(13 * MiB));
}

// Open uploads are aborted only under this server's prefixes and only past
// the floor; every other one is kept and said so.
TEST_F(S3StoreTest, SweepAbortsOnlyOwnUploadsPastTheFloor) {
  std::string bucket = uniqueBucket("sweep");
  auto b = backend(bucket);
  ASSERT_TRUE(b);
  auto client = s3::Client::create(server_->endpoint(), server_->accessKey(), server_->secretKey(), false);
  for (const char* key : {"ours/a.zfs", "ours/b.zfs", "other/c.zfs", "oursx/d.zfs"}) {
    ASSERT_TRUE((*client)->createMultipartUpload(bucket, key, "application/octet-stream").ok());
  }
  auto open = [&] {
    std::set<std::string> keys;
    auto l = s3::listOpenUploads(**client, bucket);
    EXPECT_TRUE(l.ok());
    for (const auto& u : *l) {
      keys.insert(u.key);
      EXPECT_NEAR(static_cast<double>(u.initiated), static_cast<double>(std::time(nullptr)), 120.0) << u.key;
    }
    return keys;
  };
  int64_t now = std::time(nullptr);
  {
    SCOPED_TRACE("all younger than the floor: nothing aborted");
    auto lines = b->sweepUnfinished({"ours/"}, now - 3600);
    EXPECT_EQ(open().size(), 4u);
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& l : lines) EXPECT_EQ(l.rfind("kept open multipart upload of ", 0), 0u) << l;
  }
  {
    SCOPED_TRACE("past the floor: only ours");
    auto lines = b->sweepUnfinished({"ours/", "third/"}, now + 60);
    EXPECT_EQ(open(), (std::set<std::string>{"other/c.zfs", "oursx/d.zfs"}));
    int aborted = 0;
    for (const auto& l : lines) aborted += l.rfind("aborted open multipart upload of ours/", 0) == 0;
    EXPECT_EQ(aborted, 2);
    EXPECT_EQ(lines.size(), 4u);
  }
  EXPECT_TRUE(b->sweepUnfinished({}, now + 60).size() == 2u) << "no prefixes: nothing is ours";
  EXPECT_EQ(open().size(), 2u);
}

// Batched deletes: more keys than one request takes, keys already gone, and
// a store that is away reports every key.
TEST_F(S3StoreTest, DeleteManyInBatches) {
  std::string bucket = uniqueBucket("delete-many");
  auto b = backend(bucket);
  ASSERT_TRUE(b);
  auto client = s3::Client::create(server_->endpoint(), server_->accessKey(), server_->secretKey(), false);
  std::vector<std::string> keys;
  for (int i = 0; i < 1200; ++i) {
    keys.push_back("client1/k" + std::to_string(i) + ".zfs");
    ASSERT_TRUE((*client)->putObject(bucket, keys.back(), "x", "text/plain").ok());
  }
  ASSERT_TRUE((*client)->putObject(bucket, "client1/kept.zfs", "x", "text/plain").ok());
  keys.push_back("client1/never-stored.zfs");
  {
    S3Server away("store-key", "store-secret");
    away.stopGateway();
    auto failed = b->DeleteMany({keys[0], keys[1]});
    EXPECT_EQ(failed.size(), 2u);
  }
  auto failed = b->DeleteMany(keys);
  EXPECT_TRUE(failed.empty()) << failed[0].key << ": " << failed[0].error;
  EXPECT_EQ(objectCount(*server_, bucket), 1);
}

// A part being sent when its upload gives up is cancelled within about a
// second, even when the store has stopped answering.
TEST_F(S3StoreTest, CancelEndsAPartInFlight) {
  std::string bucket = uniqueBucket("cancel");
  auto client = s3::Client::create(server_->endpoint(), server_->accessKey(), server_->secretKey(), false);
  ASSERT_TRUE((*client)->createBucket(bucket).ok());
  auto id = (*client)->createMultipartUpload(bucket, "client1/k.zfs", "application/octet-stream");
  ASSERT_TRUE(id.ok());
  std::string body(8 * MiB, 'x');
  s3::PartBody part;
  part.bytes = body;
  part.md5 = s3::md5Base64(body);
  std::atomic<bool> cancel{false};
  server_->pause();
  auto t0 = std::chrono::steady_clock::now();
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  auto etag = (*client)->uploadPart(bucket, "client1/k.zfs", *id, 1, part, &cancel);
  auto took = std::chrono::steady_clock::now() - t0;
  stop.join();
  server_->resume();
  ASSERT_FALSE(etag.ok());
  EXPECT_EQ(etag.error().message(), "transfer cancelled");
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_TRUE((*client)->abortMultipartUpload(bucket, "client1/k.zfs", *id).ok());
}

// A resumable upload cut after several parts: each stored part is reported at
// a frame end with its decoded offset, the upload stays open, and continued
// from the last checkpoint it gives the whole stream byte for byte.
TEST_F(S3StoreTest, CutUploadResumesFromItsCheckpoint) {
  std::string bucket = uniqueBucket("resume");
  std::string data = mixedSample(64 * MiB, 3);
  struct Case {
    StreamCodec codec;
    uint64_t maxObject;  // 0: the store's own
  };
  for (const Case& c : std::vector<Case>{{StreamCodec::kLz4, 0},
                                         {StreamCodec::kZstd, 0},
                                         {StreamCodec::kNone, 0},
                                         {StreamCodec::kLz4, 25 * MiB}}) {
    const StreamCodec codec = c.codec;
    SCOPED_TRACE((codecName(codec).empty() ? std::string("none") : codecName(codec)) +
                 (c.maxObject ? ", in volumes of 25 MiB" : ""));
    S3Limits limits;
    if (c.maxObject) limits.maxObjectSize = c.maxObject;
    auto b = backend(bucket, limits);
    ASSERT_TRUE(b);
    // Frames of 1 MiB of send stream, as floesend sends them; they do not end
    // where 10 MiB parts would.
    FramedStream f = framedStream(codec == StreamCodec::kNone ? data.substr(0, 50 * MiB) : data, codec, MiB - 1000);
    std::string key = "client1/resume-" + codecName(codec) + (c.maxObject ? "-volumes" : "") + ".zfs";
    std::vector<StoreCheckpoint> seen;
    std::mutex mu;
    StoreOptions o;
    o.codec = codec;
    o.record = recordOf("client1", key);
    o.onCheckpoint = [&](const StoreCheckpoint& cp) {
      std::lock_guard<std::mutex> l(mu);
      seen.push_back(cp);
    };
    BytesReader cut(f.bytes, static_cast<int64_t>(f.bytes.size() * 7 / 10));
    auto stored = b->Store(key, cut, -1, o);
    ASSERT_FALSE(stored.ok());
    ASSERT_GE(seen.size(), 2u) << "several parts were stored before the cut";
    EXPECT_EQ(pendingUploads(*server_, bucket), 1) << "kept open for a resume";
    if (c.maxObject) {
      EXPECT_GE(seen.back().volume, 2) << "the cut came after the first volume was stored whole";
    }
    for (size_t i = 0; i < seen.size(); ++i) {
      const StoreCheckpoint& cp = seen[i];
      EXPECT_EQ(cp.key, key);
      EXPECT_EQ(cp.objectKey, s3::volumeKey(key, cp.volume));
      if (i > 0) {
        EXPECT_GE(cp.stored, seen[i - 1].stored);
      }
      int64_t sum = cp.volumeStart;
      for (size_t p = 0; p < cp.parts.size(); ++p) {
        EXPECT_EQ(cp.parts[p].number, static_cast<int>(p) + 1);
        sum += cp.parts[p].size;
        if (p + 1 < cp.parts.size()) {
          EXPECT_GE(cp.parts[p].size, static_cast<int64_t>(5 * MiB));
        }
      }
      EXPECT_EQ(sum, cp.stored);
      if (codec == StreamCodec::kNone) {
        EXPECT_EQ(cp.decoded, cp.stored) << "an uncompressed stream is cut anywhere";
        continue;
      }
      auto at = std::find(f.frameEnds.begin(), f.frameEnds.end(), cp.stored);
      ASSERT_NE(at, f.frameEnds.end()) << "checkpoint at " << cp.stored << " is no frame end";
      EXPECT_EQ(cp.decoded, f.decodedEnds[at - f.frameEnds.begin()]);
    }
    // Split into volumes, the resume starts from where the last volume began
    // (reported when it was begun, before any of its parts was stored).
    StoreCheckpoint cp = seen.back();
    if (c.maxObject) {
      auto start = std::find_if(seen.begin(), seen.end(), [&](const StoreCheckpoint& s) {
        return s.volume == seen.back().volume;
      });
      ASSERT_TRUE(start->parts.empty());
      EXPECT_EQ(start->stored, start->volumeStart);
      cp = *start;
    }
    BytesReader rest(std::string_view(f.bytes).substr(static_cast<size_t>(cp.stored)));
    StoreOptions again = o;
    again.onCheckpoint = [](const StoreCheckpoint&) {};
    again.resumeFrom = &cp;
    auto resumed = b->Store(key, rest, -1, again);
    ASSERT_TRUE(resumed.ok()) << resumed.error().message();
    EXPECT_EQ(resumed->size, static_cast<int64_t>(f.bytes.size()));
    std::string err;
    std::string got = downloadAll(*b, key, &err);
    ASSERT_EQ(got.size(), f.bytes.size()) << err;
    EXPECT_TRUE(got == f.bytes) << "the resumed object differs from the stream";
    // The digest the store took goes on over the resume: the whole stream's.
    EXPECT_EQ(resumed->sha256, hashAPIKey(f.bytes));
    auto d = b->describe(key);
    ASSERT_TRUE(d.ok() && d->has_value()) << "the record went with the first part of the upload";
    EXPECT_EQ(pendingUploads(*server_, bucket), 0);
  }

  // A checkpoint of an upload the store no longer has fails cleanly.
  auto b = backend(bucket);
  ASSERT_TRUE(b);
  FramedStream f = framedStream(data.substr(0, 40 * MiB), StreamCodec::kLz4, 1 << 20);
  std::optional<StoreCheckpoint> last;
  StoreOptions o;
  o.codec = StreamCodec::kLz4;
  o.onCheckpoint = [&](const StoreCheckpoint& cp) { last = cp; };
  BytesReader cut(f.bytes, static_cast<int64_t>(f.bytes.size() * 8 / 10));
  ASSERT_FALSE(b->Store("client1/gone.zfs.lz4", cut, -1, o).ok());
  ASSERT_TRUE(last.has_value());
  ASSERT_TRUE(b->AbandonUpload(last->objectKey, last->uploadId).ok());
  EXPECT_TRUE(b->AbandonUpload(last->objectKey, last->uploadId).ok()) << "abandoning twice is harmless";
  BytesReader rest(std::string_view(f.bytes).substr(static_cast<size_t>(last->stored)));
  StoreOptions again = o;
  again.resumeFrom = &*last;
  auto resumed = b->Store("client1/gone.zfs.lz4", rest, -1, again);
  ASSERT_FALSE(resumed.ok());
  EXPECT_NE(resumed.error().message().find("no longer in the store"), std::string::npos) << resumed.error().message();
  EXPECT_EQ(objectCount(*server_, bucket, "client1/gone"), 0);
  EXPECT_EQ(pendingUploads(*server_, bucket), 0);
}

// Against a gateway that takes only 20 parts: a stream of 1.6 times what 20
// parts of 10 MiB hold is stored whether its estimate is right or six times
// too small, and comes back byte for byte.
class S3PartLimitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new S3Server(S3Server::PartLimit{20}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static S3Server* server_;
};

S3Server* S3PartLimitTest::server_ = nullptr;

TEST_F(S3PartLimitTest, StreamPastThePartLimitAtTenMiBFits) {
  std::string bucket = uniqueBucket("part-limit");
  S3Limits limits;
  limits.maxParts = 20;
  auto b = NewS3Backend(server_->endpoint(), server_->accessKey(), server_->secretKey(), bucket, false, {}, {}, limits);
  ASSERT_TRUE(b.ok()) << b.error().message();
  const uint64_t size = 32 * 10 * MiB;
  {
    SCOPED_TRACE("the store's own limit, with today's fixed parts: refused by the store");
    auto client = s3::Client::create(server_->endpoint(), server_->accessKey(), server_->secretKey(), false);
    s3::UploadLimits fixed;
    fixed.maxParts = 10000;
    fixed.maxPartSize = 10 * MiB;
    PatternReader src(size);
    auto st = s3::uploadObject(**client, bucket, "fixed", src, -1, fixed);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(pendingUploads(*server_, bucket), 0);
  }
  for (int64_t estimate : {static_cast<int64_t>(size), static_cast<int64_t>(size / 6)}) {
    SCOPED_TRACE("estimate " + std::to_string(estimate));
    std::string key = "client1/big-" + std::to_string(estimate) + ".zfs";
    PatternReader src(size, -1, static_cast<uint64_t>(estimate));
    StoreOptions o;
    o.sizeHint = estimate;
    auto stored = (*b)->Store(key, src, -1, o);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    EXPECT_EQ(stored->size, static_cast<int64_t>(size));
    auto dl = (*b)->Download(key);
    ASSERT_TRUE(dl.ok());
    EXPECT_TRUE(matchesPattern(**dl, size, static_cast<uint64_t>(estimate)));
    ASSERT_TRUE((*b)->Delete(key).ok());
  }
}

}  // namespace
