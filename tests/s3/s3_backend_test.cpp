// The S3 backend against the real store: Ceph's S3 gateway on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <chrono>
#include <set>
#include <thread>

#include "s3_test_util.h"
#include "server/storage/s3_backend.h"
#include "server/storage/s3_client.h"
#include "server/storage/s3_upload.h"
#include "support/harness.h"
#include "support/s3server.h"

using namespace floe;
using namespace floe::testing;

namespace {

// Drives the S3 backend, and the client, uploader and part pool beneath it, against a running
// gateway. The fixture's tests share one gateway and keep to different bucket names; the
// S3BackendStart and S3Download tests set up their own store or a bare listener, as they need
// other credentials, a paused store or none. Large bodies come from a pattern computed from each
// byte's position, so a download can be checked without keeping a copy. Tests of failing or
// multipart uploads also check that no upload is left pending in the store.
constexpr uint64_t MiB = 1024 * 1024;

// The backend helper gives each test a fresh S3Backend on the shared gateway; tests that need
// their own limits, pool or transport options make an s3::Client instead.
class S3BackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new S3Server(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void TearDown() override { EXPECT_TRUE(server_->running()) << "the gateway died:\n" << server_->log(); }

  // Creates the bucket too when it is missing, so callers need no step for that. EXPECT does not
  // stop a test, hence the null result on failure, which callers check with ASSERT before use.
  static std::unique_ptr<S3Backend> backend(const std::string& bucket) {
    auto b = NewS3Backend(server_->endpoint(), server_->accessKey(), server_->secretKey(), bucket, false);
    EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().message());
    return b.ok() ? std::move(*b) : nullptr;
  }

  static S3Server* server_;
};

S3Server* S3BackendTest::server_ = nullptr;

// The creation is observed through the log line on stderr. The capture has to end before the first
// ASSERT, so that a failed check cannot leave stderr captured.
TEST_F(S3BackendTest, CreatesTheBucketOnlyWhenMissing) {
  ::testing::internal::CaptureStderr();
  auto first = backend("fresh-bucket");
  auto second = backend("fresh-bucket");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->bucketName(), "fresh-bucket");
  size_t at = log.find("Created S3 bucket: fresh-bucket\n");
  ASSERT_NE(at, std::string::npos) << log;
  // Searching on from at + 1 finds a second line if there is one: the second backend must have
  // found the bucket in place.
  EXPECT_EQ(log.find("Created S3 bucket", at + 1), std::string::npos) << "logged twice:\n" << log;
  // The line comes from the server's logger: date and time in front.
  EXPECT_EQ(log.find_first_of("0123456789"), 0u) << log;
}

TEST_F(S3BackendTest, RoundTripsOfEverySize) {
  auto b = backend("round-trips");
  ASSERT_TRUE(b);
  struct Case {
    const char* key;
    uint64_t size;
    bool sizeKnown;
  };
  // Sizes on both sides of the limits, with the length told or hidden. The last case goes out as
  // parts of 10, 10 and 5 MiB.
  std::vector<Case> cases = {
      {"empty-known", 0, true},
      {"empty-unknown", 0, false},
      {"one-known", 1, true},
      {"one-unknown", 1, false},
      {"ten-mib-known", 10 * MiB, true},       // the largest single PutObject
      {"ten-mib-unknown", 10 * MiB, false},    // exactly one full part, then the end
      {"ten-mib-plus-one", 10 * MiB + 1, true},  // the smallest multipart upload of known size
      {"chunked-25-mib", 25 * MiB, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Each byte depends on its position, so parts that were swapped, repeated or lost would break
    // the pattern and not just the size.
    PatternReader src(c.size);
    // A length of -1 tells Upload that the size is unknown, so it has to find the end by reading.
    auto st = b->Upload(c.key, src, c.sizeKnown ? static_cast<int64_t>(c.size) : -1);
    ASSERT_TRUE(st.ok()) << st.error().message();
    auto size = b->GetSize(c.key);
    ASSERT_TRUE(size.ok()) << size.error().message();
    EXPECT_EQ(*size, static_cast<int64_t>(c.size));
    auto dl = b->Download(c.key);
    ASSERT_TRUE(dl.ok());
    EXPECT_TRUE(matchesPattern(**dl, c.size));
    EXPECT_TRUE((*dl)->close().ok());
  }
  EXPECT_EQ(pendingUploads(*server_, "round-trips"), 0);
}

TEST_F(S3BackendTest, KeysNeedingEncodingRoundTripUnderTheirOwnName) {
  auto b = backend("key-table");
  ASSERT_TRUE(b);
  // A mix of reserved characters, a double space, percent signs that must not be taken for
  // escapes, and UTF-8 given as raw bytes, two to four per character.
  std::vector<std::string> keys = {
      "client-1/tank_data_2024-03-01T10:00:00Z.zfs.lz4",
      "with space/and  two",
      "plus+sign",
      "percent%20not-an-escape%",
      "at@colon:semi;comma,",
      "deep/a/b/c/d/e/f/g/h/object",
      "unicode/\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x93\xa6",
      "query?like=1&x#frag",
      "sub-delims!$'()*=",
      "tilde~under_score.dot-dash",
      "brackets[]{}<>|^`\\\"",
  };
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    // The body names its own key, so a download that reached another object would show.
    StringSource src("content of " + key);
    auto st = b->Upload(key, src, static_cast<int64_t>(("content of " + key).size()));
    ASSERT_TRUE(st.ok()) << st.error().message();
    auto size = b->GetSize(key);
    ASSERT_TRUE(size.ok()) << size.error().message();
    auto dl = b->Download(key);
    ASSERT_TRUE(dl.ok());
    std::string err;
    EXPECT_EQ(readAll(**dl, &err), "content of " + key) << err;
  }
  // Another client (the AWS CLI) must see the very same names: a client that
  // encodes keys wrongly in both directions would still round-trip its own.
  ProcessOptions po;
  // The --query expression reduces the listing to a JSON array of plain key names, which is what
  // the set below is built from.
  po.argv = {"/usr/bin/aws", "s3api", "list-objects-v2", "--bucket", "key-table", "--endpoint-url",
             "http://" + server_->endpoint(), "--query", "Contents[].Key", "--output", "json"};
  po.env = {{"AWS_ACCESS_KEY_ID", server_->accessKey()},
            {"AWS_SECRET_ACCESS_KEY", server_->secretKey()},
            {"AWS_DEFAULT_REGION", "us-east-1"},
            {"AWS_EC2_METADATA_DISABLED", "true"},
            {"AWS_CONFIG_FILE", "/dev/null"},
            {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"}};
  Process aws(po);
  ASSERT_EQ(aws.wait(std::chrono::seconds(60)), 0) << aws.stderrText();
  auto listed = nlohmann::json::parse(aws.stdoutText());
  // Sets ignore the order of the listing. The keys are all different, so two of them stored under
  // one name would leave a smaller set and fail the comparison.
  std::set<std::string> names(listed.begin(), listed.end());
  EXPECT_EQ(names, std::set<std::string>(keys.begin(), keys.end()));

  // Looking up the key after the delete shows that Delete encodes names as Upload did: a delete
  // aimed at another name would also report success.
  for (const auto& key : keys) {
    EXPECT_TRUE(b->Delete(key).ok()) << key;
    auto gone = b->GetSize(key);
    ASSERT_FALSE(gone.ok()) << key;
    EXPECT_EQ(gone.error().message(), "NoSuchKey: The specified key does not exist.");
  }
}

TEST_F(S3BackendTest, MissingObjects) {
  auto b = backend("missing");
  ASSERT_TRUE(b);
  // Download itself succeeds; the first read reports the store's answer.
  auto dl = b->Download("never/stored");
  ASSERT_TRUE(dl.ok());
  char c;
  // One byte is enough to bring out the store's answer.
  auto r = (*dl)->read(&c, 1);
  ASSERT_FALSE(r.ok());
  // The gateway names the code and leaves <Message> empty.
  EXPECT_EQ(r.error().message().rfind("NoSuchKey: ", 0), 0u) << r.error().message();
  EXPECT_TRUE((*dl)->close().ok());

  // Deleting something that was never stored counts as success, as S3 itself treats it, so a
  // delete may be repeated.
  EXPECT_TRUE(b->Delete("never/stored").ok());
  auto size = b->GetSize("never/stored");
  ASSERT_FALSE(size.ok());
  EXPECT_EQ(size.error().message(), "NoSuchKey: The specified key does not exist.");

  // Only an unusable name fails at once.
  EXPECT_FALSE(b->Download("").ok());
}

// Each block makes an upload fail in a different way under its own key. The checks for stored
// objects and pending uploads come once, at the end, so a new case must add its key to that list.
TEST_F(S3BackendTest, FailedUploadsLeaveNoObject) {
  auto b = backend("failed-uploads");
  ASSERT_TRUE(b);
  {
    SCOPED_TRACE("source fails after 15 MiB, size unknown");
    // The second argument is the point where the source fails. At 15 MiB one full part of 10 MiB
    // has already been read, and the source's own error text must still come through.
    PatternReader src(100 * MiB, 15 * MiB);
    auto st = b->Upload("cut", src, -1);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "client went away");
  }
  {
    SCOPED_TRACE("known size, source ends early (multipart)");
    // 20 MiB is over the 10 MiB limit for a single request, so this goes in parts. The message
    // must give both counts: 15 MiB is 15728640 bytes, 20 MiB is 20971520.
    PatternReader src(15 * MiB);
    auto st = b->Upload("short-multipart", src, 20 * MiB);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("ended after 15728640 of its declared 20971520 bytes"), std::string::npos)
        << st.error().message();
  }
  {
    SCOPED_TRACE("known size, source ends early (single request)");
    // The declared 1000 bytes fit in a single request, and the source stops 900 short of them.
    PatternReader src(100);
    auto st = b->Upload("short-single", src, 1000);
    ASSERT_FALSE(st.ok());
  }
  {
    SCOPED_TRACE("known size, source runs on");
    // The surplus must cause an error; storing the first 1000 bytes would leave a truncated object
    // that looks complete.
    PatternReader src(2000);
    auto st = b->Upload("long-single", src, 1000);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("longer than its declared size"), std::string::npos);
  }
  {
    SCOPED_TRACE("the store refuses a part");
    // Once part 1 is stored, another client aborts the upload (as a lifecycle
    // rule or an operator would); the store then refuses part 2.
    class LosingStore : public Reader {
     public:
      explicit LosingStore(const S3Server& s3) : s3_(s3) {}
      Result<size_t> read(char* buf, size_t n) override {
        // 10 MiB delivered means that part 1 has been read in full and this call begins part 2.
        // lost_ is set before anything can fail, so the abort is tried once only.
        if (src_.delivered() >= 10 * MiB && !lost_) {
          lost_ = true;
          auto other = s3::Client::create(s3_.endpoint(), s3_.accessKey(), s3_.secretKey(), false);
          if (!other.ok()) return other.error();
          // Part 1 goes out while this source fills part 2: wait until the store lists it.
          std::string key, id;
          // Up to 1000 rounds with 10 ms between them, so about 10 seconds of waiting. An
          // unsuccessful round ends by clearing id, so a filled id after the loop means that part
          // 1 was seen.
          for (int i = 0; i < 1000; ++i) {
            // Lists the bucket's pending uploads. The key and id are taken from this answer
            // without comparing names, which relies on the blocks above having left none behind.
            auto r = (*other)->perform({"GET", "failed-uploads", "", {{"uploads", ""}}, {}, {}});
            if (r.ok() && r->status == 200) {
              key = s3::xmlText(r->body, "Key");
              id = s3::xmlText(r->body, "UploadId");
              if (!id.empty()) {
                // The upload being listed is not enough: aborting before part 1 is stored could
                // make part 1 the refused one instead of part 2.
                auto parts = (*other)->perform({"GET", "failed-uploads", key, {{"uploadId", id}}, {}, {}});
                if (parts.ok() && parts->body.find("<PartNumber>1</PartNumber>") != std::string::npos) break;
              }
            }
            id.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          // An error returned here reaches the uploader as a failure of the source, so the check
          // for NoSuchUpload fails and prints this text.
          if (id.empty()) return Error("part 1 never showed up in the store");
          auto st = (*other)->abortMultipartUpload("failed-uploads", key, id);
          if (!st.ok()) return st.error();
        }
        // The source goes on delivering normally after the abort, so the upload's error can come
        // only from the store.
        return src_.read(buf, n);
      }

     private:
      const S3Server& s3_;
      // Three parts' worth, so there is plenty left to send once the upload has been aborted.
      PatternReader src_{30 * MiB};
      bool lost_ = false;
    } src(*server_);
    auto st = b->Upload("refused-part", src, -1);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind("NoSuchUpload: ", 0), 0u) << st.error().message();
  }
  {
    SCOPED_TRACE("no memory for a part");
    auto client = s3::Client::create(server_->endpoint(), server_->accessKey(), server_->secretKey(), false);
    ASSERT_TRUE(client.ok());
    s3::UploadLimits limits;
    // The source has just 1 MiB, yet the buffer is asked for at the full part size. The failure
    // must come back as an error and not end the process.
    limits.partSize = size_t{1} << 60;  // more than the address space
    PatternReader src(MiB);
    auto st = s3::uploadObject(**client, "failed-uploads", "no-memory", src, -1, limits);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind("cannot allocate a part buffer of ", 0), 0u) << st.error().message();
  }
  for (const char* key : {"cut", "short-multipart", "short-single", "long-single", "refused-part", "no-memory"}) {
    auto size = b->GetSize(key);
    EXPECT_FALSE(size.ok()) << key << " was stored";
  }
  EXPECT_EQ(pendingUploads(*server_, "failed-uploads"), 0) << "a multipart upload was left behind";
}

// The part limit, scaled down: 3 parts of 5 MiB (the smallest part the
// store takes) that cannot grow, then the same parts free to grow.
TEST_F(S3BackendTest, StreamLongerThanThePartLimitIsRefused) {
  auto b = backend("part-limit");
  ASSERT_TRUE(b);
  auto client = s3::Client::create(server_->endpoint(), server_->accessKey(), server_->secretKey(), false);
  ASSERT_TRUE(client.ok());
  s3::UploadLimits limits;
  limits.partSize = 5 * MiB;
  limits.maxPartSize = 5 * MiB;
  limits.maxParts = 3;

  PatternReader fits(15 * MiB);
  auto st = s3::uploadObject(**client, "part-limit", "fits", fits, -1, limits);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(*b->GetSize("fits"), static_cast<int64_t>(15 * MiB));

  PatternReader tooLong(15 * MiB + 1);
  st = s3::uploadObject(**client, "part-limit", "too-long", tooLong, -1, limits);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("larger than the largest object a multipart upload can store (3 parts, "
                                      "15728640 bytes)"),
            std::string::npos)
      << st.error().message();
  EXPECT_FALSE(b->GetSize("too-long").ok());
  EXPECT_EQ(pendingUploads(*server_, "part-limit"), 0);

  PatternReader known(16 * MiB);
  st = s3::uploadObject(**client, "part-limit", "known-too-long", known, 16 * MiB, limits);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(known.delivered(), 0u) << "refused before reading";

  // Parts that may grow take the same stream in the same three parts.
  limits.maxPartSize = 5ull << 30;
  PatternReader grows(30 * MiB);
  st = s3::uploadObject(**client, "part-limit", "grows", grows, -1, limits);
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto dl = b->Download("grows");
  ASSERT_TRUE(dl.ok());
  EXPECT_TRUE(matchesPattern(**dl, 30 * MiB));
}

// Uploads at once through one pool: every object holds its own bytes (a
// buffer handed to another upload while its part is still sent would show),
// no upload ever holds more than its share, and once they are over the pool
// holds nothing.
TEST_F(S3BackendTest, ConcurrentMultipartUploadsShareOnePool) {
  auto client = s3::Client::create(server_->endpoint(), server_->accessKey(), server_->secretKey(), false);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE((*client)->createBucket("shared-pool").ok());
  s3::PartPool pool;
  s3::UploadLimits limits;
  limits.partSize = 5 * MiB;  // the smallest part the store takes
  // The uploads use the pool through a plain pointer to this local variable, so they must all have
  // ended before the test returns.
  limits.pool = &pool;
  constexpr int kUploads = 4;
  constexpr uint64_t kSize = 23 * MiB;  // four full parts and a short one

  // Read from memory, far faster than the store takes parts, so that parts
  // wait for a sender and buffers change hands while others are sent; the
  // pool is watched while the stream is read.
  struct Watched : StringSource {
    // pattern is static because it runs while the base class is being built, before the rest of
    // the object exists. The finished string holds the same bytes that matchesPattern expects for
    // this offset.
    Watched(uint64_t offset, s3::PartPool& p) : StringSource(pattern(offset)), pool(p) {}
    static std::string pattern(uint64_t offset) {
      std::string s(kSize, '\0');
      for (uint64_t i = 0; i < kSize; ++i) s[i] = patternByte(offset + i);
      return s;
    }
    Result<size_t> read(char* buf, size_t n) override {
      size_t held = pool.stats().held;
      size_t seen = maxHeld.load();
      // Raises maxHeld to held if that is larger. A failed exchange loads the current value into
      // seen, so the loop ends as soon as the stored maximum is at least held.
      while (held > seen && !maxHeld.compare_exchange_weak(seen, held)) {
      }
      return StringSource::read(buf, n);
    }
    s3::PartPool& pool;
    std::atomic<size_t> maxHeld{0};
  };
  {
    SCOPED_TRACE("one upload alone holds at most three parts");
    Watched src(0, pool);
    auto st = s3::uploadObject(**client, "shared-pool", "alone", src, -1, limits);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_LE(src.maxHeld.load(), 3u);
    // An idle pool must hand its memory back and not keep spare buffers for a later upload.
    EXPECT_EQ(pool.stats().free, 0u) << "nothing kept once no upload runs";
  }

  std::vector<std::thread> threads;
  // Each thread writes only the slot of its own index, and the slots are read after the join, so
  // no lock is needed.
  std::vector<std::optional<Error>> errors(kUploads);
  std::vector<std::unique_ptr<Watched>> sources;
  // Upload 0 starts at 7 MiB + 13 in the pattern, upload 1 at 14 MiB + 13, and so on, so bytes
  // from another upload would not match. The streams are filled before any thread starts; filling
  // them inside the threads would spread the uploads out.
  for (int i = 0; i < kUploads; ++i) sources.push_back(std::make_unique<Watched>((i + 1) * 7 * MiB + 13, pool));
  // The upload that ran alone has already added to this counter, so only the growth from here on
  // is judged.
  const uint64_t mappedBefore = pool.stats().mapped;
  for (int i = 0; i < kUploads; ++i) {
    threads.emplace_back([&, i] {
      auto st = s3::uploadObject(**client, "shared-pool", "u" + std::to_string(i), *sources[i], -1, limits);
      if (!st.ok()) errors[i] = st.error();
    });
  }
  // Nothing between starting and joining may leave the test early, since destroying a running
  // std::thread ends the program. That is why the threads record errors and the ASSERTs come
  // afterwards.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kUploads; ++i) {
    SCOPED_TRACE("upload " + std::to_string(i));
    ASSERT_FALSE(errors[i]) << errors[i]->message();
    // The pool counts the buffers of all uploads together, so the bound for any one sample is 3
    // times 4 = 12.
    EXPECT_LE(sources[i]->maxHeld.load(), 3u * kUploads);
    auto dl = (*client)->getObject("shared-pool", "u" + std::to_string(i));
    ASSERT_TRUE(dl.ok());
    EXPECT_TRUE(matchesPattern(**dl, kSize, (i + 1) * 7 * MiB + 13));
  }
  s3::PartPool::Stats s = pool.stats();
  // The counters are unsigned and cannot cancel out, so a sum of 0 means that nothing is held,
  // free or registered.
  EXPECT_EQ(s.held + s.free + s.uploads, 0u);
  // Each 23 MiB stream makes 5 parts, 20 for the four uploads, but at most 12 buffers may be
  // mapped: the others must be reused.
  EXPECT_LE(s.mapped - mappedBefore, 3u * kUploads) << "never more buffers than the uploads' shares";
  EXPECT_EQ(pendingUploads(*server_, "shared-pool"), 0);
}

TEST_F(S3BackendTest, ClosingADownloadStopsTheTransfer) {
  auto b = backend("close-early");
  ASSERT_TRUE(b);
  // 40 MiB against the single 1 MiB read below leaves most of the object still to come when close
  // is called.
  PatternReader src(40 * MiB);
  ASSERT_TRUE(b->Upload("big", src, -1).ok());
  auto dl = b->Download("big");
  ASSERT_TRUE(dl.ok());
  std::string buf(MiB, '\0');
  auto n = (*dl)->read(buf.data(), buf.size());
  ASSERT_TRUE(n.ok());
  // A read may return less than was asked for, so any amount above 0 will do.
  ASSERT_GT(*n, 0u);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE((*dl)->close().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // After close a read must give an error; an end of data would make the cut download look
  // complete.
  EXPECT_FALSE((*dl)->read(buf.data(), buf.size()).ok());
  EXPECT_TRUE((*dl)->close().ok()) << "close is idempotent";
  // An unread stream is closed without ever asking the store.
  auto unused = b->Download("big");
  ASSERT_TRUE(unused.ok());
  EXPECT_TRUE((*unused)->close().ok());
}

TEST_F(S3BackendTest, ConcurrentUseSharesBoundedConnections) {
  auto client = s3::Client::create(server_->endpoint(), server_->accessKey(), server_->secretKey(), false);
  ASSERT_TRUE(client.ok());
  auto& c = **client;
  ASSERT_TRUE(c.createBucket("concurrent").ok());
  // The threads only count failures. The total is judged after the join, on the main thread.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string key = "t" + std::to_string(t) + "/o" + std::to_string(i);
        // No two objects have the same size: thread 3, object 2 gets 65536 + 300 + 2 = 65838
        // bytes. An answer handed to the wrong thread would fail on its length.
        PatternReader src(64 * 1024 + t * 100 + i);
        if (!s3::uploadObject(c, "concurrent", key, src, -1).ok()) ++failures;
        auto dl = c.getObject("concurrent", key);
        if (!dl.ok() || !matchesPattern(**dl, 64 * 1024 + t * 100 + i)) ++failures;
        if (!c.deleteObject("concurrent", key).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Up to 16 threads were talking to the store at once, but no more than 10 connections may be
  // kept once they are done.
  EXPECT_LE(c.idleConnections(), 10u);
  EXPECT_GE(c.idleConnections(), 1u) << "connections are kept for reuse";
}

// The gateway drops idle keep-alive connections after 5 s (its
// request_timeout_ms, set so by the launcher); the next request on the pooled
// connection must open a fresh one instead of failing.
TEST_F(S3BackendTest, SurvivesTheStoreClosingIdleConnections) {
  auto b = backend("stale-connections");
  ASSERT_TRUE(b);
  StringSource one("x");
  ASSERT_TRUE(b->Upload("k", one, 1).ok());
  // Just past the gateway's 5 seconds, so the connection that the upload left in the pool has been
  // closed at the far end by the time of the next request.
  std::this_thread::sleep_for(std::chrono::milliseconds(5300));
  auto size = b->GetSize("k");
  ASSERT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(*size, 1);
}

TEST_F(S3BackendTest, IdleConnectionsAreClosedAfterTheirAge) {
  s3::TransportOptions opts;
  opts.maxIdleSeconds = 1;  // the server uses 90; the rule is the same
  auto client = s3::Client::create(server_->endpoint(), server_->accessKey(), server_->secretKey(), false, opts);
  ASSERT_TRUE(client.ok());
  // The bucket need not exist: ok() says that the question was answered, and one answered request
  // leaves one connection in the pool.
  ASSERT_TRUE((*client)->bucketExists("anything").ok());
  EXPECT_EQ((*client)->idleConnections(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // No request runs during the wait, so the age limit must take effect without new traffic.
  EXPECT_EQ((*client)->idleConnections(), 0u);
}

TEST(S3BackendStart, FailuresNameTheirStep) {
  S3Server s3("right-key", "right-secret");
  // want is the beginning of the expected message: the step that failed, then the store's code or
  // the request that could not be made.
  struct Case {
    std::string name, endpoint, access, secret, want;
  };
  int closed = freePort();  // nothing listens there
  std::vector<Case> cases = {
      {"wrong secret", s3.endpoint(), "right-key", "wrong-secret",
       "failed to check bucket: SignatureDoesNotMatch: "},
      {"unknown key", s3.endpoint(), "other-key", "right-secret",
       "failed to check bucket: InvalidAccessKeyId: "},
      {"unreachable", "127.0.0.1:" + std::to_string(closed), "right-key", "right-secret",
       "failed to check bucket: GET http://127.0.0.1:" + std::to_string(closed) + "/bucket-x?location="},
      {"bad bucket name", s3.endpoint(), "right-key", "right-secret",
       "failed to check bucket: invalid bucket name \"Bad/Name\""},
      {"TLS to a plain-HTTP store", s3.endpoint(), "right-key", "right-secret",
       "failed to check bucket: GET https://" + s3.endpoint() + "/bucket-x?location=: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = std::chrono::steady_clock::now();
    // Two cases are recognised by their name, which selects the bad bucket name or turns on TLS.
    // Renaming one of them would change what it tests.
    auto b = NewS3Backend(c.endpoint, c.access, c.secret, c.name == "bad bucket name" ? "Bad/Name" : "bucket-x",
                          c.name == "TLS to a plain-HTTP store");
    ASSERT_FALSE(b.ok());
    // Only the start is compared, because the rest is worded by the store or the network layer.
    EXPECT_EQ(b.error().message().substr(0, c.want.size()), c.want) << b.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  }
  // A client with the right credentials looks afterwards, since a failed start must not have
  // created the bucket on its way.
  auto owner = s3::Client::create(s3.endpoint(), s3.accessKey(), s3.secretKey(), false);
  ASSERT_TRUE(owner.ok());
  auto exists = (*owner)->bucketExists("bucket-x");
  ASSERT_TRUE(exists.ok()) << exists.error().message();
  EXPECT_FALSE(*exists) << "a refused client created the bucket";
  EXPECT_TRUE(s3.running());
}

// There are no timeouts of our own, so a caller must be able to give up on a
// download that waits for a store that never answers.
// A stopped (SIGSTOP) gateway is such a store: the kernel completes the
// handshake, the request goes out, no answer ever comes.
TEST(S3Download, CloseFromAnotherThreadEndsAWaitingRead) {
  S3Server s3;
  auto client = s3::Client::create(s3.endpoint(), s3.accessKey(), s3.secretKey(), false);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE((*client)->createBucket("paused-store").ok());
  StringSource one("x");
  // Stored before the pause, so that the lookup after resume has an object to find.
  ASSERT_TRUE(s3::uploadObject(**client, "paused-store", "some/key", one, 1).ok());
  s3.pause();
  // Succeeds even though the store is stopped, because the request is not made until the first
  // read.
  auto dl = (*client)->getObject("paused-store", "some/key");
  ASSERT_TRUE(dl.ok());
  // Stays empty until read returns. The reader thread fills it and this thread looks at it only
  // after the join.
  std::optional<Result<size_t>> got;
  std::thread reader([&] {
    char buf[16];
    got.emplace((*dl)->read(buf, sizeof buf));
  });
  // Gives the reader time to be blocked inside read; a close that came first would test a
  // different case.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE((*dl)->close().ok());
  // Would wait on if close did not wake the reader, so the time check below covers both calls.
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->ok()) << "a cancelled download must not look like a complete one";
  s3.resume();
  auto size = (*client)->headObject("paused-store", "some/key");
  EXPECT_TRUE(size.ok()) << "the store answers again once resumed";
}

TEST(S3BackendStart, EndpointWithSchemeSendsNothing) {
  // A listener that would see any connection attempt.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the kernel picks a free one, and getsockname below tells
  // which.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Once listening, the kernel completes handshakes by itself and queues them, so an attempt is
  // recorded even though nobody accepts it yet.
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));

  // TLS is asked for in both rounds, so a scheme is refused whether it agrees with that flag or
  // contradicts it.
  for (std::string ep : {"https://127.0.0.1:" + port, "http://127.0.0.1:" + port}) {
    auto b = NewS3Backend(ep, "k", "s", "bucket", true);
    ASSERT_FALSE(b.ok()) << ep;
    EXPECT_EQ(b.error().message(), "failed to create S3 client: invalid endpoint \"" + ep +
                                       "\": give a host name or host:port, without a scheme");
  }
  // The socket is non-blocking: with an empty queue accept returns -1 at once instead of waiting
  // for a connection that should not come.
  EXPECT_LT(accept(fd, nullptr, nullptr), 0) << "a request was sent";
  close(fd);
}

}  // namespace
