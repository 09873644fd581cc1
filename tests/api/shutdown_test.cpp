// Stopping floekeep with SIGTERM: new requests get 503 with Retry-After,
// uploads in flight finish and are recorded within SHUTDOWN_GRACE, and
// whatever is still running after it (or after a second signal) is ended
// without a record; the process exits 0 either way.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "api/api_fixture.h"
#include "limits/sock.h"
#include "s3/s3_test_util.h"
#include "support/s3server.h"

namespace floe::testing {
namespace {

using namespace std::chrono_literals;
using floe::limitstest::Conn;

class ShutdownTest : public ApiTest {
 protected:
  std::string negotiateKey() {
    auto res = httpPost(url("/upload"),
                        R"({"client_id":"cl","api_key":"key","dataset_name":"pool/src","estimated_size":100000})");
    EXPECT_EQ(res.status, 200) << res.body;
    auto j = nlohmann::json::parse(res.body, nullptr, false);
    return j.is_object() ? j.value("storage_key", "") : "";
  }
  static std::string streamHead(const std::string& key, size_t length) {
    return "POST /upload-stream/cl HTTP/1.1\r\nHost: x\r\nX-API-Key: key\r\nX-Storage-Key: " + key +
           "\r\nX-Dataset-Name: pool/src\r\nX-Compressed: false\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  }
  size_t records() {
    auto rows = db().GetSnapshotsByClient("cl");
    return rows.ok() ? rows->size() : 999;
  }
  bool storedLocally(const std::string& name) { return runZfs(serverZfsRoot(), {"get", "-Hp", "all", name}) == 0; }
  void stop() { server_->process().signal(SIGTERM); }
};

TEST_F(ShutdownTest, SigtermLetsTheUploadInFlightFinish) {
  startServer({{"SHUTDOWN_GRACE", "30s"}});
  addClient("cl", "key", 1 << 30, "local");
  std::string stream = makeStream("s1", std::string(200000, 'a'));
  const std::string key = negotiateKey();
  Conn upload(server_->port());
  ASSERT_TRUE(upload.send(streamHead(key, stream.size()) + stream.substr(0, stream.size() / 2)));
  ASSERT_TRUE(server_->waitForLog("Receiving ZFS snapshot")) << server_->log();
  // A connection already open and waiting between requests.
  Conn idle(server_->port());
  ASSERT_NE(idle.exchange("GET /health HTTP/1.1\r\nHost: x\r\n\r\n").find("200 OK"), std::string::npos);

  auto signalled = std::chrono::steady_clock::now();
  stop();
  ASSERT_TRUE(server_->waitForLog("Shutting down: refusing new requests, waiting up to 30s for 1 in progress"))
      << server_->log();
  // New requests, on a new connection and on the one that was waiting.
  auto fresh = httpGet(url("/health"));
  EXPECT_EQ(fresh.status, 503) << fresh.body;
  EXPECT_EQ(fresh.header("retry-after"), "30");
  std::string again = idle.exchange("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(again.find("503 Service Unavailable"), std::string::npos) << again;
  EXPECT_NE(again.find("Retry-After: 30"), std::string::npos) << again;
  EXPECT_TRUE(idle.waitClosed(5s));

  // The upload goes on, is stored and recorded; then the process ends.
  ASSERT_TRUE(upload.send(stream.substr(stream.size() / 2)));
  std::string reply = upload.read(20s);
  EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply << server_->log();
  EXPECT_NE(reply.find("Snapshot uploaded successfully"), std::string::npos) << reply;
  EXPECT_EQ(server_->process().wait(20s).value_or(-1), 0) << server_->log();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 30s) << "within the grace";
  EXPECT_NE(server_->log().find("Stopped"), std::string::npos);
  EXPECT_EQ(records(), 1u);
  EXPECT_TRUE(storedLocally(key));
}

// An upload still running when the grace is over, or when a second SIGTERM
// comes, is ended: nothing of it is stored or recorded, and the exit is 0.
TEST_F(ShutdownTest, WhatIsStillRunningIsEndedWithoutARecord) {
  struct Case {
    const char* what;
    const char* grace;
    bool secondSignal;
    const char* logged;
  };
  const Case cases[] = {
      {"the grace runs out", "1s", false, "Shutting down: grace over, ending 1 requests in progress"},
      {"a second SIGTERM", "5m", true, "Shutting down: second stop signal, ending 1 requests in progress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    startServer({{"SHUTDOWN_GRACE", c.grace}});
    addClient("cl", "key", 1 << 30, "local");
    std::string stream = makeStream(std::string("cut") + (c.secondSignal ? "2" : "1"), std::string(200000, 'b'));
    const std::string key = negotiateKey();
    Conn upload(server_->port());
    ASSERT_TRUE(upload.send(streamHead(key, stream.size()) + stream.substr(0, stream.size() / 2)));
    ASSERT_TRUE(server_->waitForLog("Receiving ZFS snapshot")) << server_->log();
    stop();
    ASSERT_TRUE(server_->waitForLog("Shutting down: refusing new requests")) << server_->log();
    if (c.secondSignal) stop();
    EXPECT_EQ(server_->process().wait(20s).value_or(-1), 0) << server_->log();
    EXPECT_NE(server_->log().find(c.logged), std::string::npos) << server_->log();
    std::string reply = upload.read(2s);
    EXPECT_EQ(reply.find("200 OK"), std::string::npos) << reply;
    EXPECT_EQ(records(), 0u);
    EXPECT_FALSE(storedLocally(key));
    db_.reset();
    server_.reset();
  }
}

// What the packaged unit (Type=notify) is told: ready once serving, the
// readiness in its status line, and at a stop that it is stopping, with the
// stop timeout extended past the grace.
TEST_F(ShutdownTest, TellsTheServiceManager) {
  const std::string path = work_.file("notify");
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto next = [fd] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return std::string();
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  startServer({{"NOTIFY_SOCKET", path}, {"SHUTDOWN_GRACE", "2m"}});
  EXPECT_EQ(next(), "READY=1\nSTATUS=Serving, ready");
  stop();
  EXPECT_EQ(next(), "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=150000000");
  EXPECT_EQ(server_->process().wait(20s).value_or(-1), 0);
  ::close(fd);
}

// The same cut on the object store: the multipart upload is aborted, no
// object and no record is left.
class ShutdownS3Test : public ShutdownTest {};

TEST_F(ShutdownS3Test, ASecondSigtermLeavesNoObjectAndNoRecord) {
  S3Server s3;
  const std::string bucket = uniqueBucket("shutdown");
  startServer({{"SHUTDOWN_GRACE", "5m"},
               {"S3_ENABLED", "true"},
               {"S3_ENDPOINT", s3.endpoint()},
               {"S3_ACCESS_KEY", s3.accessKey()},
               {"S3_SECRET_KEY", s3.secretKey()},
               {"S3_USE_SSL", "false"},
               {"S3_BUCKET", bucket}});
  addClient("cl", "key", 1 << 30, "s3");
  // Larger than one part, so that a multipart upload is open when it is cut.
  std::string stream = beginRecord(42) + std::string(12 << 20, 'c');
  const std::string key = negotiateKey();
  Conn upload(server_->port());
  ASSERT_TRUE(upload.send(streamHead(key, stream.size()) + stream.substr(0, 11 << 20)));
  auto until = std::chrono::steady_clock::now() + 10s;
  while (pendingUploads(s3, bucket) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_GT(pendingUploads(s3, bucket), 0) << server_->log();
  stop();
  ASSERT_TRUE(server_->waitForLog("Shutting down: refusing new requests")) << server_->log();
  stop();
  EXPECT_EQ(server_->process().wait(30s).value_or(-1), 0) << server_->log();
  EXPECT_EQ(upload.read(2s).find("200 OK"), std::string::npos);
  EXPECT_EQ(records(), 0u);
  EXPECT_EQ(objectCount(s3, bucket), 0);
  EXPECT_EQ(pendingUploads(s3, bucket), 0);
}

}  // namespace
}  // namespace floe::testing
