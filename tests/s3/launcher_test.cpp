// The test store itself: it must refuse what a real store refuses, or the
// client tests prove less than they seem.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "s3_test_util.h"
#include "server/storage/s3_client.h"
#include "server/storage/s3_sigv4.h"
#include "server/storage/s3_upload.h"
#include "support/harness.h"
#include "support/s3server.h"

using namespace floe;
using namespace floe::testing;

namespace {

// Holds the test store to what a real S3 store does with signatures, payload hashes, bodies cut
// short and lists of parts. One store process serves the suite and must survive each test; the
// tests keep apart by using different buckets. Where our client would not send a bad request, the
// tests go beneath it: they sign with its signing functions and send through http() or a raw
// socket, or write the completion XML themselves. Our client then asks what the store really kept.
class LauncherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new S3Server("launcher-key", "launcher-secret"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The process is shared, so a crash would otherwise surface as puzzling failures in later tests;
  // checking here ties it to the test that just ran.
  void TearDown() override { EXPECT_TRUE(server_->running()) << "the test store died:\n" << server_->log(); }

  // status is the CLI's exit status, or -1 when waiting for it gave none.
  struct Cli {
    int status;
    std::string out, err;
  };
  // stdinData feeds commands that read their object from "-". Since it comes after secret, a
  // caller that passes a body has to spell out the usual secret too.
  static Cli aws(std::vector<std::string> args, const std::string& secret = "launcher-secret",
                 std::optional<std::string> stdinData = std::nullopt) {
    ProcessOptions po;
    po.argv = {"/usr/bin/aws"};
    po.argv.insert(po.argv.end(), args.begin(), args.end());
    po.argv.insert(po.argv.end(), {"--endpoint-url", "http://" + server_->endpoint()});
    // The credentials are handed over in the environment, while the config files are empty and the
    // metadata lookup is off; a developer's own profile thus cannot replace the wrong secret that
    // a test passes on purpose.
    po.env = {{"AWS_ACCESS_KEY_ID", "launcher-key"},
              {"AWS_SECRET_ACCESS_KEY", secret},
              {"AWS_DEFAULT_REGION", "us-east-1"},
              {"AWS_EC2_METADATA_DISABLED", "true"},
              {"AWS_CONFIG_FILE", "/dev/null"},
              {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"}};
    po.stdinData = std::move(stdinData);
    Process p(po);
    auto st = p.wait(std::chrono::seconds(60));
    return {st.value_or(-1), p.stdoutText(), p.stderrText()};
  }

  // Varies the secret alone. The store knows the access key in either case, so a refusal must come
  // from comparing signatures.
  static std::shared_ptr<s3::Client> client(const std::string& secret = "launcher-secret") {
    auto c = s3::Client::create(server_->endpoint(), "launcher-key", secret, false);
    EXPECT_TRUE(c.ok());
    return *c;
  }

  // Static because the static helpers use it and googletest makes a new fixture object for each
  // test; it is valid from SetUpTestSuite to TearDownTestSuite.
  static S3Server* server_;
};

S3Server* LauncherTest::server_ = nullptr;

// Requests signed by an independent implementation are accepted, and objects
// pass between it and our client both ways.
TEST_F(LauncherTest, AcceptsTheAwsCliAndSharesObjectsWithOurClient) {
  auto c = client();
  ASSERT_TRUE(c->createBucket("cli-bucket").ok());
  // 3 MiB and 17 bytes, 3145745 in all: an uneven length, so a lost tail or a size rounded to
  // blocks would show in the HEAD below.
  std::string body(3 * 1024 * 1024 + 17, 'q');
  auto put = aws({"s3", "cp", "-", "s3://cli-bucket/from cli/a+b.bin", "--only-show-errors"}, "launcher-secret", body);
  ASSERT_EQ(put.status, 0) << put.err;
  auto size = c->headObject("cli-bucket", "from cli/a+b.bin");
  ASSERT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(*size, static_cast<int64_t>(body.size()));

  StringSource src("ours");
  ASSERT_TRUE(s3::uploadObject(*c, "cli-bucket", "ours/x@y.txt", src, 4).ok());
  // The other direction: the CLI must find our object under a key with an @, and see the 4 bytes
  // of "ours".
  auto head = aws({"s3api", "head-object", "--bucket", "cli-bucket", "--key", "ours/x@y.txt"});
  ASSERT_EQ(head.status, 0) << head.err;
  EXPECT_EQ(nlohmann::json::parse(head.out)["ContentLength"], 4);
  EXPECT_EQ(nlohmann::json::parse(head.out)["ContentType"], "application/octet-stream");
}

TEST_F(LauncherTest, RefusesWrongSecrets) {
  auto good = client();
  ASSERT_TRUE(good->createBucket("secret-bucket").ok());
  // Both implementations are tried with the wrong secret. The CLI wraps the store's code in a
  // sentence of its own, so the code is searched for anywhere in its error output.
  auto cli = aws({"s3api", "put-object", "--bucket", "secret-bucket", "--key", "x"}, "not-the-secret");
  EXPECT_NE(cli.status, 0);
  EXPECT_NE(cli.err.find("SignatureDoesNotMatch"), std::string::npos) << cli.err;

  auto bad = client("not-the-secret");
  auto st = bad->putObject("secret-bucket", "y", "data", "application/octet-stream");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("SignatureDoesNotMatch: ", 0), 0u) << st.error().message();
  // A HEAD answer has no body: the code comes from the status.
  auto head = bad->performSigned({"HEAD", "secret-bucket", "", {}, {}, {}}, "us-east-1", nullptr);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->status, 403);
  // The same wrong secret reads differently here than for the PUT above: with no body to name
  // SignatureDoesNotMatch, status 403 becomes AccessDenied with a fixed text.
  EXPECT_EQ(s3::storeError(*head, false).message(), "AccessDenied: Access Denied.");
  // Nothing got through.
  EXPECT_FALSE(good->headObject("secret-bucket", "x").ok());
  EXPECT_FALSE(good->headObject("secret-bucket", "y").ok());

  // Unsigned requests are refused too.
  auto anon = http({"PUT", "http://" + server_->endpoint() + "/secret-bucket/z", "data", {}});
  EXPECT_EQ(anon.status, 403);
  // This answer does carry a body, so the code is read from the XML itself.
  EXPECT_NE(anon.body.find("<Code>AccessDenied</Code>"), std::string::npos);
}

// A body that is not the one signed is refused before it is stored.
TEST_F(LauncherTest, ChecksThePayloadHash) {
  auto c = client();
  ASSERT_TRUE(c->createBucket("hash-bucket").ok());
  std::string date = s3::amzDateNow();
  // The host is part of the signature, so the signed value and the address the request goes to
  // come from the same string, port included.
  std::string host = server_->endpoint();
  s3::SigningRequest sr;
  sr.method = "PUT";
  sr.canonicalUri = "/hash-bucket/obj";
  // The hash goes into the signed text, which binds the signature to this one body.
  sr.payloadHash = s3::sha256Hex("the signed body");
  sr.headers = {{"host", host}, {"x-amz-content-sha256", sr.payloadHash}, {"x-amz-date", date}};
  auto sig = s3::signV4(sr, "launcher-key", "launcher-secret", "us-east-1", date);
  std::vector<std::string> headers = {"x-amz-content-sha256: " + sr.payloadHash, "x-amz-date: " + date,
                                      "Authorization: " + sig.authorization};
  // Hash header and signature still agree with each other; just the body differs. Only hashing the
  // received bytes can reveal that, and the answer is 400, not the 403 of a bad signature.
  auto tampered = http({"PUT", "http://" + host + "/hash-bucket/obj", "another body", headers});
  EXPECT_EQ(tampered.status, 400);
  EXPECT_NE(tampered.body.find("<Code>XAmzContentSHA256Mismatch</Code>"), std::string::npos) << tampered.body;
  EXPECT_FALSE(c->headObject("hash-bucket", "obj").ok());

  // Identical headers with the right body pass, so the refusal above was due to the body alone.
  // "the signed body" has 15 bytes, the size checked next.
  auto genuine = http({"PUT", "http://" + host + "/hash-bucket/obj", "the signed body", headers});
  EXPECT_EQ(genuine.status, 200) << genuine.body;
  EXPECT_EQ(*c->headObject("hash-bucket", "obj"), 15);

  // Parts stream on to the store; a tampered one must count as never uploaded.
  auto id = c->createMultipartUpload("hash-bucket", "mp", "application/octet-stream");
  ASSERT_TRUE(id.ok());
  // Hash, headers and date are reused. Path and query are signed as well, so their change calls
  // for a new signature.
  sr.canonicalUri = "/hash-bucket/mp";
  sr.query = {{"partNumber", "1"}, {"uploadId", *id}};
  sig = s3::signV4(sr, "launcher-key", "launcher-secret", "us-east-1", date);
  // Authorization was put last in the list, so back() replaces it and leaves the other two headers
  // alone.
  headers.back() = "Authorization: " + sig.authorization;
  std::string partUrl = "http://" + host + "/hash-bucket/mp?partNumber=1&uploadId=" + *id;
  auto badPart = http({"PUT", partUrl, "another body", headers});
  EXPECT_EQ(badPart.status, 400);
  EXPECT_NE(badPart.body.find("<Code>XAmzContentSHA256Mismatch</Code>"), std::string::npos) << badPart.body;
  // The ETag the store would have given the tampered part: MD5 of "another body".
  auto st = c->completeMultipartUpload("hash-bucket", "mp", *id, {"\"feca7f0455b7a6ca58a384e20f72e43e\""});
  // The list gives the ETag that the tampered part would have, so a store that had kept the part
  // would complete the upload here.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("InvalidPart: ", 0), 0u) << st.error().message();
  // A refused completion keeps the upload open, which lets part 1 be sent again under the same id.
  EXPECT_EQ(pendingUploads(*server_, "hash-bucket"), 1);
  auto goodPart = http({"PUT", partUrl, "the signed body", headers});
  EXPECT_EQ(goodPart.status, 200) << goodPart.body;
  ASSERT_TRUE(c->completeMultipartUpload("hash-bucket", "mp", *id, {goodPart.header("etag")}).ok());
  EXPECT_EQ(*c->headObject("hash-bucket", "mp"), 15);
}

// A client that goes away in the middle of a body: s3rver alone would keep
// the bytes that arrived and answer as if all was well.
TEST_F(LauncherTest, CutShortBodiesStoreNothing) {
  auto c = client();
  ASSERT_TRUE(c->createBucket("cut-bucket").ok());
  ASSERT_TRUE(c->putObject("cut-bucket", "older", "the older object", "application/octet-stream").ok());
  auto id = c->createMultipartUpload("cut-bucket", "mp", "application/octet-stream");
  ASSERT_TRUE(id.ok());

  // Signs a PUT of 1048576 bytes, sends 500000 and hangs up. A raw socket is needed because an
  // HTTP client would finish the body. An empty query makes it a plain object; partNumber and
  // uploadId make it a part. A failed ASSERT in here leaves the lambda, not the test.
  auto sendHalf = [&](const std::string& key, std::vector<std::pair<std::string, std::string>> query) {
    std::string date = s3::amzDateNow();
    s3::SigningRequest sr;
    sr.method = "PUT";
    sr.canonicalUri = "/cut-bucket/" + key;
    sr.query = query;
    // With the payload left unsigned, no hash can give the cut away: the store has to notice that
    // fewer bytes came than Content-Length announced.
    sr.payloadHash = s3::kUnsignedPayload;
    sr.headers = {{"host", server_->endpoint()}, {"x-amz-content-sha256", s3::kUnsignedPayload}, {"x-amz-date", date}};
    auto sig = s3::signV4(sr, "launcher-key", "launcher-secret", "us-east-1", date);
    // The request line uses the canonical form of the query, the one that the signature covers.
    std::string q = s3::canonicalQuery(query);
    std::string head = "PUT " + sr.canonicalUri + (q.empty() ? "" : "?" + q) + " HTTP/1.1\r\nHost: " +
                       server_->endpoint() + "\r\nx-amz-content-sha256: UNSIGNED-PAYLOAD\r\nx-amz-date: " + date +
                       "\r\nAuthorization: " + sig.authorization + "\r\nContent-Length: 1048576\r\n\r\n";
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string data = head + std::string(500000, 'x');
    ASSERT_EQ(send(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    // send returns once the kernel has the bytes. The pause lets the store start on the body
    // before the connection goes away.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    close(fd);
  };
  // Three targets: an object that exists, a key that does not, and a part of an open upload.
  sendHalf("older", {});
  sendHalf("fresh", {});
  sendHalf("mp", {{"partNumber", "1"}, {"uploadId", *id}});
  // The store notices the closed connections in its own time, so it gets a moment before the
  // results are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  EXPECT_EQ(*c->headObject("cut-bucket", "older"), 16) << "the older object must stay as it was";
  auto fresh = c->headObject("cut-bucket", "fresh");
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(fresh.error().message(), "NoSuchKey: The specified key does not exist.");
  auto st = c->completeMultipartUpload("cut-bucket", "mp", *id, {"\"" + s3::hexEncode(std::string(16, '\0')) + "\""});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("InvalidPart: ", 0), 0u) << st.error().message();
  // Leftovers of a broken upload would not show through S3 requests, so the bucket's folder on
  // disk is searched for them too.
  for (auto& e : std::filesystem::recursive_directory_iterator(server_->dataDir() + "/cut-bucket")) {
    EXPECT_EQ(e.path().string().find(".uploading"), std::string::npos) << e.path();
  }
}

// The store's own assembly of parts: a part sent again, parts sent out of
// order or left out of the list must still give exactly the listed parts.
TEST_F(LauncherTest, CompleteGivesExactlyTheListedParts) {
  auto c = client();
  ASSERT_TRUE(c->createBucket("assembly-bucket").ok());
  // Sends the parts in the order of sends, completes with the numbers in listed and returns the
  // content of the finished object. etags is keyed by part number, so for a part sent twice the
  // ETag of the later one is listed.
  auto upload = [&](const std::string& key, const std::vector<std::pair<int, std::string>>& sends,
                    const std::vector<int>& listed) -> std::string {
    auto id = c->createMultipartUpload("assembly-bucket", key, "application/octet-stream");
    EXPECT_TRUE(id.ok());
    std::map<int, std::string> etags;
    for (const auto& [n, body] : sends) etags[n] = *c->uploadPart("assembly-bucket", key, *id, n, body);
    // Written out here: our client always numbers its parts 1..N.
    std::string xml = "<CompleteMultipartUpload>";
    for (int n : listed) {
      xml += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + etags[n] + "</ETag></Part>";
    }
    xml += "</CompleteMultipartUpload>";
    auto r = c->perform({"POST", "assembly-bucket", key, {{"uploadId", *id}}, {{"content-type", "application/xml"}}, xml});
    EXPECT_TRUE(r.ok() && r->status == 200) << (r.ok() ? r->body : r.error().message());
    auto dl = c->getObject("assembly-bucket", key);
    return readAll(**dl);
  };
  // Parts of two bytes are accepted here, far below the 5 MiB that S3 asks of all parts but the
  // last, so each expected result can be read off directly.
  EXPECT_EQ(upload("in-order", {{1, "aa"}, {2, "bb"}, {3, "cc"}}, {1, 2, 3}), "aabbcc");
  // Arrival order is 3, 1, 2; the part numbers alone decide the result.
  EXPECT_EQ(upload("out-of-order", {{3, "cc"}, {1, "aa"}, {2, "bb"}}, {1, 2, 3}), "aabbcc");
  // Part 2 arrives as "bb" and then as "BB". The second replaces the first, so neither "aabbcc"
  // nor a result with both would do.
  EXPECT_EQ(upload("sent-again", {{1, "aa"}, {2, "bb"}, {3, "cc"}, {2, "BB"}}, {1, 2, 3}), "aaBBcc");
  // Part 2 is stored but not listed: it must be dropped without an error, and the gap in the
  // numbers is allowed.
  EXPECT_EQ(upload("left-out", {{1, "aa"}, {2, "bb"}, {3, "cc"}}, {1, 3}), "aacc");
  EXPECT_EQ(upload("first-left-out", {{1, "aa"}, {2, "bb"}, {3, "cc"}}, {2, 3}), "bbcc");
  EXPECT_EQ(upload("last-left-out", {{1, "aa"}, {2, "bb"}, {3, "cc"}}, {1, 2}), "aabb");
}

// Takes one upload through abort and a second through two refused completions to a good one. Both
// share a bucket, so the pending count must be back at 0 before the second begins.
TEST_F(LauncherTest, MultipartAbortAndValidation) {
  auto c = client();
  ASSERT_TRUE(c->createBucket("mp-bucket").ok());

  // Abort removes the parts; the upload id is then unknown.
  auto id = c->createMultipartUpload("mp-bucket", "aborted", "application/octet-stream");
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(c->uploadPart("mp-bucket", "aborted", *id, 1, std::string(1000, 'a')).ok());
  EXPECT_EQ(pendingUploads(*server_, "mp-bucket"), 1);
  auto cliAbort = aws({"s3api", "abort-multipart-upload", "--bucket", "mp-bucket", "--key", "aborted", "--upload-id", *id});
  EXPECT_EQ(cliAbort.status, 0) << cliAbort.err;
  EXPECT_EQ(pendingUploads(*server_, "mp-bucket"), 0);
  // A second abort is an error, not a silent success, so a caller can tell that the id is gone.
  auto again = c->abortMultipartUpload("mp-bucket", "aborted", *id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message().rfind("NoSuchUpload: ", 0), 0u) << again.error().message();
  // Part number 2 was not used before, so the refusal can concern only the upload id.
  auto late = c->uploadPart("mp-bucket", "aborted", *id, 2, "x");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message().rfind("NoSuchUpload: ", 0), 0u);
  EXPECT_FALSE(c->headObject("mp-bucket", "aborted").ok());

  // Completing with a part never uploaded, or a wrong ETag, is InvalidPart (s3rver itself crashes).
  id = c->createMultipartUpload("mp-bucket", "incomplete", "application/octet-stream");
  ASSERT_TRUE(id.ok());
  auto e1 = c->uploadPart("mp-bucket", "incomplete", *id, 1, std::string(1000, 'b'));
  ASSERT_TRUE(e1.ok());
  // Traced: list one has the real part 1 and an entry for part 2, which does not exist; list two
  // has one entry, for the existing part 1 but with another ETag.
  for (std::vector<std::string> parts : {std::vector<std::string>{*e1, "\"00000000000000000000000000000000\""},
                                         std::vector<std::string>{"\"ffffffffffffffffffffffffffffffff\""}}) {
    auto st = c->completeMultipartUpload("mp-bucket", "incomplete", *id, parts);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind("InvalidPart: ", 0), 0u) << st.error().message();
  }
  // Checked here and not just in TearDown, so that a store that died on a bad list is reported
  // before the calls that would fail because of it.
  EXPECT_TRUE(server_->running());
  EXPECT_FALSE(c->headObject("mp-bucket", "incomplete").ok());
  // The part uploaded before the refused attempts must still be there, for it is not sent again.
  ASSERT_TRUE(c->completeMultipartUpload("mp-bucket", "incomplete", *id, {*e1}).ok());
  EXPECT_EQ(*c->headObject("mp-bucket", "incomplete"), 1000);
  // A client that lost the answer may ask again and hears the same.
  EXPECT_TRUE(c->completeMultipartUpload("mp-bucket", "incomplete", *id, {*e1}).ok());
}

}  // namespace
