// Our client beside an independent one (the AWS CLI) on the real gateway, and
// the store's refusals as our client reports them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <thread>

#include "s3_test_util.h"
#include "server/storage/s3_client.h"
#include "server/storage/s3_upload.h"
#include "support/harness.h"
#include "support/s3server.h"

using namespace floe;
using namespace floe::testing;

namespace {

// Runs our S3 client and the AWS CLI against one gateway, so that each checks what the other
// signed, stored or aborted. The gateway starts once for the suite and is shared through a static
// pointer, which is why each test works in a bucket of its own. Refusals are recognised by the
// error code at the start of the client's message. A last test, outside the fixture, starts a
// cluster through the launcher, kills the process it watches and waits for the daemons and their
// folder to disappear.
class S3GatewayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new S3Server("gateway-key", "gateway-secret"); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Runs even after a test that left early through an ASSERT, so a dead gateway is blamed on the
  // test that killed it and not on the next one.
  void TearDown() override { EXPECT_TRUE(server_->running()) << "the gateway died:\n" << server_->log(); }

  struct Cli {
    int status;
    std::string out, err;
  };
  // Runs the CLI to its end. The endpoint option is appended here, so args holds just the
  // subcommand and its own options. When wait gives no status, the result is -1, which fails the
  // callers' check for 0.
  static Cli aws(std::vector<std::string> args, const std::string& secret = "gateway-secret",
                 std::optional<std::string> stdinData = std::nullopt) {
    ProcessOptions po;
    po.argv = {"/usr/bin/aws"};
    po.argv.insert(po.argv.end(), args.begin(), args.end());
    po.argv.insert(po.argv.end(), {"--endpoint-url", "http://" + server_->endpoint()});
    // Empty config files and no metadata lookup keep the machine's own AWS setup out of the
    // signature, so the secret passed in is the one that signs.
    po.env = {{"AWS_ACCESS_KEY_ID", "gateway-key"},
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

  // The access key is fixed and only the secret varies: a client with another secret is a known
  // user with a bad signature, not an unknown user.
  static std::shared_ptr<s3::Client> client(const std::string& secret = "gateway-secret") {
    auto c = s3::Client::create(server_->endpoint(), "gateway-key", secret, false);
    EXPECT_TRUE(c.ok());
    return *c;
  }

  static S3Server* server_;
};

S3Server* S3GatewayTest::server_ = nullptr;

// Requests signed by an independent implementation are accepted, and objects
// pass between it and our client both ways.
TEST_F(S3GatewayTest, AcceptsTheAwsCliAndSharesObjectsWithOurClient) {
  auto c = client();
  ASSERT_TRUE(c->createBucket("cli-bucket").ok());
  std::string body(3 * 1024 * 1024 + 17, 'q');
  // The "-" makes the CLI read the object from stdin. The key has a space and a plus sign, which
  // URL encodings are apt to confuse, so both programs must encode the path alike for the HEAD
  // below to find it.
  auto put = aws({"s3", "cp", "-", "s3://cli-bucket/from cli/a+b.bin", "--only-show-errors"}, "gateway-secret", body);
  ASSERT_EQ(put.status, 0) << put.err;
  auto size = c->headObject("cli-bucket", "from cli/a+b.bin");
  ASSERT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(*size, static_cast<int64_t>(body.size()));

  StringSource src("ours");
  ASSERT_TRUE(s3::uploadObject(*c, "cli-bucket", "ours/x@y.txt", src, 4).ok());
  auto head = aws({"s3api", "head-object", "--bucket", "cli-bucket", "--key", "ours/x@y.txt"});
  ASSERT_EQ(head.status, 0) << head.err;
  EXPECT_EQ(nlohmann::json::parse(head.out)["ContentLength"], 4);
  EXPECT_EQ(nlohmann::json::parse(head.out)["ContentType"], "application/octet-stream");
}

TEST_F(S3GatewayTest, RefusesWrongSecrets) {
  auto good = client();
  ASSERT_TRUE(good->createBucket("secret-bucket").ok());
  // (The AWS CLI is left out here: it fails on the gateway's empty error
  // <Message> instead of reporting the code.)
  auto bad = client("not-the-secret");
  auto st = bad->putObject("secret-bucket", "y", "data", "application/octet-stream");
  ASSERT_FALSE(st.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test; the text after
  // the colon is left open.
  EXPECT_EQ(st.error().message().rfind("SignatureDoesNotMatch: ", 0), 0u) << st.error().message();
  // A HEAD answer has no body: the code comes from the status.
  auto head = bad->performSigned({"HEAD", "secret-bucket", "", {}, {}, {}}, "us-east-1", nullptr);
  // ok() means that an answer arrived, not that the store agreed: the refusal shows in the status.
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->status, 403);
  EXPECT_EQ(s3::storeError(*head, false).message(), "AccessDenied: Access Denied.");
  // Nothing got through.
  EXPECT_FALSE(good->headObject("secret-bucket", "x").ok());
  EXPECT_FALSE(good->headObject("secret-bucket", "y").ok());

  // Unsigned requests are refused too.
  auto anon = http({"PUT", "http://" + server_->endpoint() + "/secret-bucket/z", "data", {}});
  EXPECT_EQ(anon.status, 403);
  EXPECT_NE(anon.body.find("<Code>AccessDenied</Code>"), std::string::npos);
}

TEST_F(S3GatewayTest, MultipartAbortAndValidation) {
  auto c = client();
  ASSERT_TRUE(c->createBucket("mp-bucket").ok());

  // Abort removes the parts; the upload id is then unknown.
  auto id = c->createMultipartUpload("mp-bucket", "aborted", "application/octet-stream");
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(c->uploadPart("mp-bucket", "aborted", *id, 1, std::string(1000, 'a')).ok());
  // Goes from 1 to 0 around the abort, which proves that there was something to remove.
  EXPECT_EQ(pendingUploads(*server_, "mp-bucket"), 1);
  // The CLI does the aborting, so our client can learn of it only from the store's answers to the
  // calls below.
  auto cliAbort = aws({"s3api", "abort-multipart-upload", "--bucket", "mp-bucket", "--key", "aborted", "--upload-id", *id});
  EXPECT_EQ(cliAbort.status, 0) << cliAbort.err;
  EXPECT_EQ(pendingUploads(*server_, "mp-bucket"), 0);
  auto again = c->abortMultipartUpload("mp-bucket", "aborted", *id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message().rfind("NoSuchUpload: ", 0), 0u) << again.error().message();
  auto late = c->uploadPart("mp-bucket", "aborted", *id, 2, "x");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message().rfind("NoSuchUpload: ", 0), 0u);
  EXPECT_FALSE(c->headObject("mp-bucket", "aborted").ok());

  // Completing with a part never uploaded, or a wrong ETag, is InvalidPart.
  id = c->createMultipartUpload("mp-bucket", "incomplete", "application/octet-stream");
  ASSERT_TRUE(id.ok());
  auto e1 = c->uploadPart("mp-bucket", "incomplete", *id, 1, std::string(1000, 'b'));
  ASSERT_TRUE(e1.ok());
  // The first list pairs the true part 1 with a part 2 that was never sent; the second gives part
  // 1 a wrong ETag. A list entry's position is its part number, and the quotes belong to the ETag.
  for (std::vector<std::string> parts : {std::vector<std::string>{*e1, "\"00000000000000000000000000000000\""},
                                         std::vector<std::string>{"\"ffffffffffffffffffffffffffffffff\""}}) {
    auto st = c->completeMultipartUpload("mp-bucket", "incomplete", *id, parts);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind("InvalidPart: ", 0), 0u) << st.error().message();
  }
  EXPECT_TRUE(server_->running());
  EXPECT_FALSE(c->headObject("mp-bucket", "incomplete").ok());
  // The refused attempts must leave the upload open, since the same id is completed here. The lone
  // part is also the last one, so 1000 bytes are accepted despite the 5 MiB minimum for earlier
  // parts.
  ASSERT_TRUE(c->completeMultipartUpload("mp-bucket", "incomplete", *id, {*e1}).ok());
  EXPECT_EQ(*c->headObject("mp-bucket", "incomplete"), 1000);
  // A client that lost the answer may ask again and hears the same.
  EXPECT_TRUE(c->completeMultipartUpload("mp-bucket", "incomplete", *id, {*e1}).ok());
}

}  // namespace

namespace {

// Signal 0 delivers nothing and merely tests whether the pid exists. A killed process still passes
// that test until its parent collects it, hence the second look at its state.
bool daemonGone(int pid) {
  if (kill(pid, 0) != 0) return true;
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  return status.find("State:\tZ") != std::string::npos;  // exited, not yet reaped
}

// A program that dies without any chance to clean up (SIGKILL) leaves no
// daemon behind: the launcher's watchdog stops what it started.
TEST(S3Launcher, ClusterStopsWhenItsOwnerIsKilled) {
  ProcessOptions owner;
  // The owner is a plain sleep that knows nothing of the cluster, so any clean-up after its death
  // must come from the launcher's side.
  owner.argv = {"sleep", "120"};
  Process sleeper(owner);
  ProcessOptions po;
  po.argv = {CEPH_S3_LAUNCHER, "start", "--watch", std::to_string(sleeper.pid())};
  Process start(po);
  ASSERT_EQ(start.wait(std::chrono::seconds(120)), 0) << start.stderrText();
  std::string out = start.stdoutText();
  size_t at = out.find("CEPH_DIR=");
  ASSERT_NE(at, std::string::npos) << out;
  // "CEPH_DIR=" has 9 characters. With at = 0 and the line's end at 20, the path starts at 9 and
  // is 20 - 0 - 9 = 11 long.
  std::string dir = out.substr(at + 9, out.find('\n', at) - at - 9);
  std::vector<int> pids;
  // The pids must be read now, as their files lie in the folder that is to vanish. Each daemon
  // must be seen alive first, or the test could pass with nothing to stop.
  for (const char* name : {"client.rgw.s3", "osd.0", "mon.a"}) {
    pids.push_back(std::stoi(readFile(dir + "/run/" + name + ".pid")));
    EXPECT_FALSE(daemonGone(pids.back())) << name;
  }
  sleeper.kill(SIGKILL);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto allGone = [&] {
    for (int pid : pids) {
      if (!daemonGone(pid)) return false;
    }
    return !std::filesystem::exists(dir);
  };
  while (!allGone() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The wait may have ended by its deadline, so each condition is checked again by itself to name
  // what was left.
  for (int pid : pids) EXPECT_TRUE(daemonGone(pid)) << "daemon " << pid << " survived its owner";
  EXPECT_FALSE(std::filesystem::exists(dir)) << "the cluster's folder was left behind";
}

}  // namespace
