// The client API under hostile or unlucky clients: transfers that trickle or
// stall, estimates and streams that try to get past the quota, guessed keys,
// and more uploads than the server takes on at once.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api_fixture.h"
#include "limits/sock.h"

namespace floe::testing {
namespace {

using namespace std::chrono_literals;
using floe::limitstest::Conn;

class HardeningTest : public ApiTest {
 protected:
  size_t records(const std::string& client = "cl") {
    auto rows = db().GetSnapshotsByClient(client);
    return rows.ok() ? rows->size() : 999;
  }
  bool stored(const std::string& name) { return runZfs(serverZfsRoot(), {"get", "-Hp", "all", name}) == 0; }
  std::string streamHead(const std::string& key, size_t length, const std::string& client = "cl") {
    return "POST /upload-stream/" + client + " HTTP/1.1\r\nHost: x\r\nX-API-Key: key\r\nX-Storage-Key: " + key +
           "\r\nX-Dataset-Name: pool/src\r\nX-Compressed: false\r\nConnection: close\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  }
  HttpResponse negotiate(const std::string& client, const std::string& key, const std::string& estimate) {
    return httpPost(url("/upload"), R"({"client_id":")" + client + R"(","api_key":")" + key +
                                        R"(","dataset_name":"pool/src","estimated_size":)" + estimate + "}");
  }
  // An administrator login from `source` ("" for the test's own address).
  HttpResponse adminLogin(const std::string& password, const std::string& source = "",
                          const std::string& name = "admin") {
    HttpRequest r;
    r.method = "POST";
    r.url = url("/admin/login");
    r.body = nlohmann::json({{"username", name}, {"password", password}}).dump();
    r.sourceAddress = source;
    return http(r);
  }
  HttpResponse status(const std::string& client, const std::string& key, const std::string& source = "") {
    HttpRequest r;
    r.url = url("/status?client_id=" + client);
    r.headers = {"X-API-Key: " + key};
    r.sourceAddress = source;
    return http(r);
  }
  // The real floesend of the test's client machine against this server.
  Process* floesend(const std::vector<std::string>& args, const std::string& client, const std::string& key) {
    ProcessOptions o;
    o.argv = {FLOESEND_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = clientRoot_.path();
    o.env = {{"PATH", pathWithStandinZfs()},
             {"ZFS_STANDIN_ROOT", clientRoot_.path()},
             {"CLIENT_ID", client},
             {"API_KEY", key},
             {"SERVER_URL", url("")},
             {"LOCAL_DATASET", "pool/src"},
             {"LOCK_DIR", clientRoot_.path() + "/locks"}};
    runs_.push_back(std::make_unique<Process>(o));
    return runs_.back().get();
  }
  std::vector<std::unique_ptr<Process>> runs_;

  // The storage key a successful negotiation handed out.
  static std::string keyOf(const HttpResponse& res) {
    EXPECT_EQ(res.status, 200) << res.body;
    if (res.status != 200) return "";
    return nlohmann::json::parse(res.body).value("storage_key", "");
  }
};

// The whole-request limit is 2 s here; a body that keeps moving takes 4 s
// and is stored, one that stops for longer than the stall limit fails and
// is not recorded.
TEST_F(HardeningTest, TricklingUploadSucceedsStalledOneFails) {
  startServer({{"HTTP_READ_TIMEOUT", "2s"}, {"HTTP_WRITE_TIMEOUT", "2s"}, {"TRANSFER_STALL_TIMEOUT", "1500ms"}});
  addClient("cl", "key", 1 << 30, "local");
  std::string stream = makeStream("b1", std::string(20000, 'a'));

  const std::string key = keyOf(negotiate("cl", "key", "100000"));
  Conn c(server_->port());
  ASSERT_TRUE(c.send(streamHead(key, stream.size())));
  const size_t pieces = 10;
  for (size_t i = 0; i < pieces; ++i) {
    size_t from = stream.size() * i / pieces, to = stream.size() * (i + 1) / pieces;
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(c.send(std::string_view(stream).substr(from, to - from))) << "piece " << i << server_->log();
  }
  std::string reply = c.read(10s);
  EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply << server_->log();
  EXPECT_EQ(records(), 1u);
  EXPECT_TRUE(stored(key));

  const std::string key2 = keyOf(negotiate("cl", "key", "100000"));
  std::string stream2 = makeStream("b2", std::string(20000, 'b'));
  Conn stalled(server_->port());
  ASSERT_TRUE(stalled.send(streamHead(key2, stream2.size()) + stream2.substr(0, stream2.size() / 2)));
  // The stalled connection is closed; nothing of it is stored.
  auto t0 = std::chrono::steady_clock::now();
  std::string answer = stalled.read(10s);
  EXPECT_TRUE(stalled.closed());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 9s);
  EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_TRUE(server_->waitForLog("Error uploading to local ZFS")) << server_->log();
  EXPECT_EQ(records(), 1u);
  EXPECT_FALSE(stored(key2));
}

// A download read slowly for longer than the write timeout still arrives whole.
TEST_F(HardeningTest, SlowDownloadPastTheWriteTimeout) {
  startServer({{"HTTP_WRITE_TIMEOUT", "1s"}, {"TRANSFER_STALL_TIMEOUT", "5s"}});
  addClient("cl", "key", 1 << 30, "local");
  std::string content;
  for (int i = 0; content.size() < (6u << 20); ++i) content += std::to_string(i * 7919) + ",";
  std::string stream = makeStream("b1", content);
  HttpRequest up;
  up.method = "POST";
  up.url = url("/upload-stream/cl");
  up.body = stream;
  const std::string key = keyOf(negotiate("cl", "key", "100000"));
  up.headers = {"X-API-Key: key", "X-Storage-Key: " + key, "X-Compressed: false"};
  ASSERT_EQ(http(up).status, 200) << server_->log();

  Conn c(server_->port(), 16384);
  ASSERT_TRUE(c.send("GET /download?client_id=cl&api_key=key&snapshot_id=" + key +
                     " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string got;
  auto t0 = std::chrono::steady_clock::now();
  // About 2 MiB/s at most: three seconds for the stream, three times the write timeout.
  while (!c.closed() && std::chrono::steady_clock::now() - t0 < 30s) {
    got += c.readSome(16384, 1s);
    std::this_thread::sleep_for(8ms);
  }
  EXPECT_GT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_NE(got.find("200 OK"), std::string::npos);
  EXPECT_GT(got.size(), stream.size()) << "the whole stream arrived";
}

// Estimates that would dodge the quota, and streams longer than the room left.
TEST_F(HardeningTest, QuotaHoldsForExtremeEstimatesAndLongStreams) {
  startServer({{"QUOTA_MARGIN_PERCENT", "5"}});
  addClient("cl", "key", 1 << 20, "local");
  addClient("used", "key", 1 << 20, "local", "tank/other");
  addRecord("used", "tank/other@used_old", 1, "local", 100);
  const auto kMin = std::to_string(std::numeric_limits<int64_t>::min());
  const auto kMax = std::to_string(std::numeric_limits<int64_t>::max());
  struct Case {
    std::string client, estimate;
    long status;
    std::string message;
  };
  const Case cases[] = {
      {"cl", kMin, 400, "estimated_size must not be negative"},
      {"cl", "-1", 400, "estimated_size must not be negative"},
      {"used", kMax, 403, "Quota exceeded: using 1/1048576 bytes"},
      {"cl", kMax, 403, "Quota exceeded: using 0/1048576 bytes"},
      // A new full lets retention free the old snapshot once it is stored.
      {"used", "1048576", 200, "Ready to receive snapshot"},
      {"used", "1048578", 403, "Quota exceeded: using 1/1048576 bytes"},
      {"used", "1048575", 200, "Ready to receive snapshot"},
      {"cl", "0", 403, "Quota exceeded: using 0/1048576 bytes"},  // 0 stands for 1 GiB
      {"cl", "1048576", 200, "Ready to receive snapshot"},
  };
  for (const auto& c : cases) {
    auto res = negotiate(c.client, "key", c.estimate);
    EXPECT_EQ(res.status, c.status) << c.client << " " << c.estimate << " " << res.body;
    EXPECT_NE(res.body.find("\"message\":\"" + c.message + "\""), std::string::npos) << res.body;
  }

  // A 4 MiB stream into 1 MiB of room: refused, nothing stored or recorded.
  std::string big;
  for (int i = 0; big.size() < (4u << 20); ++i) big += std::to_string(i * 104729) + ";";
  std::string stream = makeStream("big", big);
  for (bool chunked : {true, false}) {
    HttpRequest r;
    r.method = "POST";
    r.url = url("/upload-stream/cl");
    r.body = stream;
    r.chunked = chunked;
    const std::string key = keyOf(negotiate("cl", "key", "1000"));
    r.headers = {"X-API-Key: key", "X-Storage-Key: " + key, "X-Compressed: false"};
    auto res = http(r);
    EXPECT_EQ(res.status, 413) << res.body << server_->log();
    EXPECT_FALSE(stored(key));
  }
  EXPECT_EQ(records(), 0u);
  // Slightly more than the room, within the margin: stored.
  HttpRequest r;
  r.method = "POST";
  r.url = url("/upload-stream/cl");
  r.body = makeStream("fits2", std::string((1 << 20) + 20000, 'g'));
  r.headers = {"X-API-Key: key", "X-Storage-Key: " + keyOf(negotiate("cl", "key", "1000")), "X-Compressed: false"};
  auto res = http(r);
  EXPECT_EQ(res.status, 200) << res.body << server_->log();
  EXPECT_EQ(records(), 1u);
}

// Wrong keys and passwords: after a few a minute, 429 with Retry-After, even
// for the right one; every failure logged without the secret.
TEST_F(HardeningTest, LoginThrottling) {
  startServer({{"DEFAULT_ADMIN_PASSWORD", "admin-pw"}, {"LOGIN_MAX_FAILURES", "3"}});
  addClient("cl", "key", 1 << 30, "local");
  for (int i = 0; i < 3; ++i) {
    auto res = httpPost(url("/admin/login"), R"({"username":"admin","password":"guess-)" + std::to_string(i) + "\"}");
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(res.body.find("Invalid credentials"), std::string::npos);
  }
  auto res = httpPost(url("/admin/login"), R"({"username":"admin","password":"admin-pw"})");
  EXPECT_EQ(res.status, 429) << res.body;
  EXPECT_FALSE(res.header("retry-after").empty());
  EXPECT_GE(std::atoi(res.header("retry-after").c_str()), 1);
  // Another name is not held up by these.
  EXPECT_EQ(httpPost(url("/admin/login"), R"({"username":"other","password":"x"})").status, 200);

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(httpGet(url("/status?client_id=cl&api_key=wrong-" + std::to_string(i))).status, 401);
  }
  res = httpGet(url("/status?client_id=cl&api_key=key"));
  EXPECT_EQ(res.status, 429);
  EXPECT_FALSE(res.header("retry-after").empty());
  res = negotiate("cl", "key", "1");
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.body, "{\"message\":\"Too many failed attempts, retry later\",\"success\":false}\n");

  const std::string log = server_->log();
  EXPECT_NE(log.find("Failed administrator login for \"admin\" from 127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed client authentication for \"cl\" from 127.0.0.1"), std::string::npos) << log;
  EXPECT_EQ(log.find("guess-"), std::string::npos);
  EXPECT_EQ(log.find("wrong-"), std::string::npos);
}

// One upload at a time overall here: another client waits (503), the same
// client and dataset is told it is already uploading (409).
TEST_F(HardeningTest, ConcurrentUploadLimits) {
  startServer({{"MAX_UPLOADS", "1"}});
  addClient("cl", "key", 1 << 30, "local");
  addClient("c2", "key", 1 << 30, "local", "tank/c2");
  auto first = negotiate("cl", "key", "1000");
  ASSERT_EQ(first.status, 200) << first.body;
  auto again = negotiate("cl", "key", "1000");
  EXPECT_EQ(again.status, 200) << "negotiating again renews the reservation";
  auto busy = negotiate("c2", "key", "1000");
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_FALSE(busy.header("retry-after").empty());

  std::string stream = makeStream("b1", std::string(20000, 'a'));
  const std::string key = keyOf(first), key2 = keyOf(again);
  {
    Conn c(server_->port());
    ASSERT_TRUE(c.send(streamHead(key, stream.size()) + stream.substr(0, 1000)));
    std::this_thread::sleep_for(300ms);
    auto same = negotiate("cl", "key", "1000");
    EXPECT_EQ(same.status, 409) << same.body;
    HttpRequest second;
    second.method = "POST";
    second.url = url("/upload-stream/cl");
    second.body = stream;
    second.headers = {"X-API-Key: key", "X-Storage-Key: " + key2, "X-Dataset-Name: pool/src",
                      "X-Compressed: false"};
    EXPECT_EQ(http(second).status, 409);
    ASSERT_TRUE(c.send(stream.substr(1000)));
    EXPECT_NE(c.read(10s).find("200 OK"), std::string::npos) << server_->log();
  }
  // The stream gave its slot back.
  EXPECT_EQ(negotiate("c2", "key", "1000").status, 200);
}

// Five wrong secrets a minute from one address, for the administrator and
// for a client, lock only that address out: the right secret still works
// at once from an address without failures of its own, through the console
// login and through floesend.
TEST_F(HardeningTest, LockoutAttackLeavesACleanAddressIn) {
  startServer({{"DEFAULT_ADMIN_PASSWORD", "admin-pw"}});
  addClient("cl", "key", 1 << 30, "local");
  const std::string attacker = "127.0.0.2";
  for (int i = 0; i < 5; ++i) {
    auto login = adminLogin("guess-" + std::to_string(i), attacker);
    EXPECT_EQ(login.status, 200);
    EXPECT_NE(login.body.find("Invalid credentials"), std::string::npos) << login.body;
    EXPECT_EQ(status("cl", "wrong-" + std::to_string(i), attacker).status, 401);
  }
  // The attacker itself is refused now, even with the right secrets.
  auto refused = adminLogin("admin-pw", attacker);
  EXPECT_EQ(refused.status, 429);
  EXPECT_FALSE(refused.header("retry-after").empty());
  EXPECT_EQ(status("cl", "key", attacker).status, 429);

  auto login = adminLogin("admin-pw");
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_NE(login.body.find("Login successful"), std::string::npos) << login.body;
  EXPECT_EQ(status("cl", "key").status, 200);
  Process* run = floesend({"status"}, "cl", "key");
  EXPECT_EQ(run->wait().value_or(-1), 0) << run->stdoutText() << run->stderrText();
  EXPECT_EQ(negotiate("cl", "key", "1000").status, 200);
}

// 100,000 made-up names from ten addresses (each name failing once) push no
// count of a real name out: guesses at "admin" are still refused after five,
// also when its guesses and the flood come from the same address.
TEST_F(HardeningTest, JunkNameFloodLeavesTheThrottleOn) {
  // No limit per address: every junk name is counted, not refused.
  startServer({{"DEFAULT_ADMIN_PASSWORD", "admin-pw"}, {"LOGIN_MAX_FAILURES_PER_ADDRESS", "0"}});
  const std::string mixed = "127.0.0.11";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(adminLogin("guess", mixed).status, 200);

  std::atomic<int> answered{0};
  std::vector<std::thread> flood;
  for (int a = 0; a < 10; ++a) {
    flood.emplace_back([&, a] {
      const std::string source = "127.0.0." + std::to_string(10 + a);
      Conn c(server_->port(), 0, source.c_str());
      for (int i = 0; i < 10000; ++i) {
        std::string body = R"({"username":"junk-)" + std::to_string(a) + "-" + std::to_string(i) +
                           R"(","password":"x"})";
        std::string reply = c.exchange("POST /admin/login HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body);
        if (reply.find("Invalid credentials") == std::string::npos) return;
        ++answered;
      }
    });
  }
  for (auto& t : flood) t.join();
  ASSERT_EQ(answered.load(), 100000) << "every junk name was answered as a failed login";

  for (const std::string& source : {mixed, std::string("127.0.0.12")}) {
    SCOPED_TRACE(source);
    const int before = source == mixed ? 3 : 0;
    for (int i = before; i < 5; ++i) EXPECT_EQ(adminLogin("guess", source).status, 200) << i;
    auto refused = adminLogin("admin-pw", source);
    EXPECT_EQ(refused.status, 429) << refused.body;
  }
  EXPECT_EQ(adminLogin("admin-pw").status, 200);
}

// One client negotiating under sixteen made-up dataset names holds two slots
// (MAX_UPLOADS_PER_CLIENT) and is told to retry for the rest; another client
// is admitted and its upload stored.
TEST_F(HardeningTest, OneClientCannotHoldEveryUploadSlot) {
  startServer();
  addClient("hog", "key", 1 << 30, "local", "tank/hog");
  addClient("cl", "key", 1 << 30, "local");
  int granted = 0;
  for (int i = 0; i < 16; ++i) {
    auto res = httpPost(url("/upload"), R"({"client_id":"hog","api_key":"key","dataset_name":"made/up)" +
                                            std::to_string(i) + R"(","estimated_size":1000})");
    if (res.status == 200) {
      ++granted;
    } else {
      EXPECT_EQ(res.status, 503) << res.body;
      EXPECT_FALSE(res.header("retry-after").empty());
    }
  }
  EXPECT_EQ(granted, 2);
  HttpRequest up;
  up.method = "POST";
  up.url = url("/upload-stream/cl");
  up.body = makeStream("b1", std::string(20000, 'a'));
  up.headers = {"X-API-Key: key", "X-Storage-Key: " + keyOf(negotiate("cl", "key", "100000")),
                "X-Dataset-Name: pool/src", "X-Compressed: false"};
  auto res = http(up);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(records("cl"), 1u);
}

// A second stream of a client whose first one holds the client's lock waits
// UPLOAD_LOCK_WAIT, then answers 503 with Retry-After; the first is stored.
TEST_F(HardeningTest, AStreamWaitingOnItsClientGivesUp) {
  startServer({{"UPLOAD_LOCK_WAIT", "1s"}});
  addClient("cl", "key", 1 << 30, "local");
  std::string stream = makeStream("b1", std::string(20000, 'a'));
  const std::string first = keyOf(negotiate("cl", "key", "100000"));
  Conn c(server_->port());
  ASSERT_TRUE(c.send(streamHead(first, stream.size()) + stream.substr(0, 1000)));
  ASSERT_TRUE(server_->waitForLog("Receiving ZFS snapshot")) << server_->log();

  auto other = httpPost(url("/upload"),
                        R"({"client_id":"cl","api_key":"key","dataset_name":"pool/other","estimated_size":1000})");
  HttpRequest second;
  second.method = "POST";
  second.url = url("/upload-stream/cl");
  second.body = stream;
  second.headers = {"X-API-Key: key", "X-Storage-Key: " + keyOf(other), "X-Dataset-Name: pool/other",
                    "X-Compressed: false"};
  auto busy = http(second);
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_EQ(busy.header("retry-after"), "30");
  EXPECT_NE(busy.body.find("Another upload of this client is in progress"), std::string::npos) << busy.body;

  ASSERT_TRUE(c.send(stream.substr(1000)));
  EXPECT_NE(c.read(10s).find("200 OK"), std::string::npos) << server_->log();
  EXPECT_EQ(records(), 1u);
}

// An upload that keeps its connection but sends below TRANSFER_MIN_RATE over
// a window is ended and not recorded, well before the stall timeout.
TEST_F(HardeningTest, UploadBelowTheMinimumRateIsEnded) {
  startServer({{"TRANSFER_MIN_RATE", "4K"}, {"TRANSFER_MIN_RATE_WINDOW", "1s"}, {"TRANSFER_STALL_TIMEOUT", "1m"}});
  addClient("cl", "key", 1 << 30, "local");
  std::string stream = makeStream("b1", std::string(40000, 'a'));
  const std::string key = keyOf(negotiate("cl", "key", "100000"));
  Conn c(server_->port());
  ASSERT_TRUE(c.send(streamHead(key, stream.size()) + stream.substr(0, 1000)));
  // About 500 bytes a second, an eighth of the floor.
  auto t0 = std::chrono::steady_clock::now();
  size_t sent = 1000;
  while (!c.closed() && sent < stream.size() && std::chrono::steady_clock::now() - t0 < 20s) {
    if (!c.send(stream.substr(sent, 100))) break;
    sent += 100;
    c.read(200ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s) << "ended by the floor, not the stall timeout";
  EXPECT_LT(sent, stream.size());
  EXPECT_TRUE(server_->waitForLog("transfer below the minimum rate")) << server_->log();
  EXPECT_EQ(records(), 0u);
  EXPECT_FALSE(stored(key));
}

// /status and /rotation-policy take the key in X-API-Key as the newer
// endpoints do (the api_key query keeps working); no key reaches the log,
// nor does a secret typed into a name field.
TEST_F(HardeningTest, KeysStayOutOfUrlsAndTheLog) {
  startServer({{"DEFAULT_ADMIN_PASSWORD", "admin-pw"}});
  const std::string key = "k3y-0f-the-cl1ent-9a8b7c6d5e4f3a2b1c0d";
  addClient("cl", key, 1 << 30, "local");
  struct Case {
    std::string path;
    std::vector<std::string> headers;
    long status;
  };
  const Case cases[] = {
      {"/status?client_id=cl", {"X-API-Key: " + key}, 200},
      {"/status?client_id=cl&api_key=" + key, {}, 200},
      {"/status?client_id=cl", {"X-API-Key: wrong"}, 401},
      {"/rotation-policy?client_id=cl", {"X-API-Key: " + key}, 200},
      {"/rotation-policy?client_id=cl&api_key=" + key, {}, 200},
      {"/rotation-policy?client_id=cl", {}, 401},
  };
  for (const auto& c : cases) {
    auto res = httpGet(url(c.path), c.headers);
    EXPECT_EQ(res.status, c.status) << c.path << " " << res.body;
  }
  // Secrets typed as names: a generated password as the administrator's
  // name, a long key as a client id.
  const std::string typedPassword = "8f2Qx7LmZp4Rt9Wv3Ks6Yb1N";
  const std::string longKey(80, 'k');
  EXPECT_EQ(adminLogin("x", "", typedPassword).status, 200);
  EXPECT_EQ(status(longKey, "x").status, 401);
  EXPECT_EQ(adminLogin("x", "", "ordinary-name").status, 200);

  const std::string log = server_->log();
  EXPECT_EQ(log.find(key), std::string::npos) << log;
  EXPECT_EQ(log.find(typedPassword), std::string::npos) << log;
  EXPECT_EQ(log.find(longKey), std::string::npos) << log;
  EXPECT_NE(log.find("Failed administrator login for [redacted: 24 characters] from 127.0.0.1"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Failed client authentication for [redacted: 80 characters] from 127.0.0.1"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Failed administrator login for \"ordinary-name\" from 127.0.0.1"), std::string::npos) << log;
}

}  // namespace
}  // namespace floe::testing
