// Negotiation and the receiver on chains, against the real server and the
// stand-in zfs: keys handed out once, a base the server holds or a full, the
// quota judged with what retention frees, and the start-up sweep.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>
#include <set>

#include "api/api_fixture.h"

namespace floe::testing {
namespace {

bool exists(const std::string& root, const std::string& name) { return runZfs(root, {"get", "-Hp", "all", name}) == 0; }

class ChainsApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    startServer();
    addClient("cl", "key", 1 << 30, "local");
  }
  HttpResponse send(const std::string& key, const std::string& body) {
    HttpRequest r;
    r.method = "POST";
    r.url = url("/upload-stream/cl");
    r.body = body;
    r.headers = {"X-API-Key: key", "X-Storage-Key: " + key, "X-Dataset-Name: pool/src"};
    return http(r);
  }
  nlohmann::json negotiation(const nlohmann::json& extra) {
    nlohmann::json req = {{"client_id", "cl"}, {"api_key", "key"}, {"dataset_name", "pool/src"}, {"estimated_size", 10}};
    for (auto it = extra.begin(); it != extra.end(); ++it) req[it.key()] = it.value();
    HttpResponse res = httpPost(url("/upload"), req.dump());
    auto j = nlohmann::json::parse(res.body, nullptr, false);
    j["status"] = res.status;
    return j;
  }
  std::string guidOf(const std::string& name) {
    std::string out;
    runZfs(clientZfsRoot(), {"get", "-Hp", "-o", "value", "guid", name}, &out);
    return out.substr(0, out.find('\n'));
  }
  size_t records() { return db().GetSnapshotsByClient("cl")->size(); }
};

TEST_F(ChainsApiTest, KeysAreHandedOutOnceAndTakenOnce) {
  std::set<std::string> keys;
  for (int i = 0; i < 5; i++) keys.insert(negotiate("cl", "key"));  // well within one second
  EXPECT_EQ(keys.size(), 5u);
  std::string key = *keys.begin();
  ASSERT_EQ(send(key, makeStream("s1", "one")).status, 200) << server_->log();
  // The same key again, even with a proper stream: refused, nothing replaced.
  auto again = send(key, makeStream("s2", "two", "pool/src@s1"));
  EXPECT_EQ(again.status, 403);
  EXPECT_NE(again.body.find("already been used"), std::string::npos) << again.body;
  EXPECT_EQ(records(), 1u);
}

TEST_F(ChainsApiTest, AnIncrementalOnABaseTheServerDoesNotHoldIsRefusedBeforeStoring) {
  std::string full = makeStream("s1", "one");
  std::string first = negotiate("cl", "key");
  ASSERT_EQ(send(first, full).status, 200) << server_->log();
  // s2 never reached the server; s3 is made from it.
  (void)makeStream("s2", "two", "pool/src@s1");
  std::string orphan = makeStream("s3", "three", "pool/src@s2");

  auto told = negotiation({{"incremental", true}, {"base_guid", guidOf("pool/src@s2")}, {"full_estimated_size", 50}});
  EXPECT_EQ(told["status"], 200);
  EXPECT_EQ(told["success"], true);
  EXPECT_EQ(told["full_required"], true);
  EXPECT_NE(told["full_required_reason"].get<std::string>().find("holds no snapshot"), std::string::npos) << told;
  // The key handed out is the full's: a dataset of its own.
  std::string fullKey = told["storage_key"];
  EXPECT_NE(fullKey.find("/chain_"), std::string::npos) << fullKey;

  // A client that does not know the key sends the incremental anyway.
  std::string key = negotiate("cl", "key", true);
  auto res = send(key, orphan);
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body.rfind("Full backup required: ", 0), 0u) << res.body;
  EXPECT_FALSE(exists(serverZfsRoot(), key));
  EXPECT_EQ(records(), 1u);

  // The full from the same snapshot goes into its new dataset, beside the old chain.
  std::string whole = makeStream("s4", "four");
  ASSERT_EQ(send(fullKey, whole).status, 200) << server_->log();
  EXPECT_TRUE(exists(serverZfsRoot(), first));
  EXPECT_TRUE(exists(serverZfsRoot(), fullKey));
  EXPECT_EQ(records(), 2u);
}

TEST_F(ChainsApiTest, ALocalIncrementalMustExtendTheNewestSnapshotOfItsDataset) {
  ASSERT_EQ(send(negotiate("cl", "key"), makeStream("s1", "one")).status, 200);
  std::string k2 = negotiate("cl", "key", true);
  ASSERT_EQ(send(k2, makeStream("s2", "two", "pool/src@s1")).status, 200) << server_->log();
  // From s1 again (the client lost its newest bookmark): receiving it would
  // have to roll s2 away.
  std::string back = makeStream("s3", "three", "pool/src@s1");
  auto told = negotiation({{"incremental", true}, {"base_guid", guidOf("pool/src@s1")}});
  EXPECT_EQ(told["full_required"], true) << told;
  auto res = send(negotiate("cl", "key", true), back);
  EXPECT_EQ(res.status, 409) << res.body;
  EXPECT_TRUE(exists(serverZfsRoot(), k2));
  EXPECT_EQ(records(), 2u);
}

TEST_F(ChainsApiTest, QuotaCountsWhatRetentionFreesAndRefusesOnlyWhatCannotFit) {
  ClientConfig c = *db().GetClient("cl").value();
  std::string full = makeStream("s1", std::string(20000, 'a'));
  c.MaxSizeBytes = static_cast<int64_t>(full.size()) + 100;
  ASSERT_TRUE(db().SaveClient(c).ok());
  ASSERT_EQ(send(negotiate("cl", "key"), full).status, 200);
  std::string incr = makeStream("s2", std::string(20000, 'b'), "pool/src@s1");
  // Usage plus this incremental exceed the quota, but once it is stored the
  // older snapshot may go (each local snapshot restores by itself).
  auto ok = negotiation({{"incremental", true}, {"base_guid", guidOf("pool/src@s1")},
                         {"estimated_size", static_cast<int64_t>(incr.size())}});
  EXPECT_EQ(ok["success"], true) << ok;
  EXPECT_FALSE(ok.contains("full_required")) << ok;
  ASSERT_EQ(send(ok["storage_key"], incr).status, 200) << server_->log();
  EXPECT_TRUE(server_->waitForLog("Rotated out snapshot: "));
  EXPECT_EQ(records(), 1u);
  // A stream larger than the quota itself never fits.
  auto refused = negotiation({{"estimated_size", c.MaxSizeBytes + 1}});
  EXPECT_EQ(refused["status"], 403);
  EXPECT_EQ(refused["message"].get<std::string>().rfind("Quota exceeded: using ", 0), 0u) << refused;
}

TEST_F(ChainsApiTest, AChainAtItsLengthLimitIsReplacedByAFull) {
  server_.reset();
  startServer({{"MAX_CHAIN_LENGTH", "1"}});
  ASSERT_EQ(send(negotiate("cl", "key"), makeStream("s1", "one")).status, 200);
  auto first = negotiation({{"incremental", true}, {"base_guid", guidOf("pool/src@s1")}});
  EXPECT_FALSE(first.contains("full_required")) << first;
  ASSERT_EQ(send(first["storage_key"], makeStream("s2", "two", "pool/src@s1")).status, 200) << server_->log();
  auto second = negotiation({{"incremental", true}, {"base_guid", guidOf("pool/src@s2")}});
  EXPECT_EQ(second["full_required"], true) << second;
  EXPECT_NE(second["full_required_reason"].get<std::string>().find("length limit of 1"), std::string::npos) << second;
}

TEST_F(ChainsApiTest, OnlyThisCatalogueLeftoversPastTheFloorAreRemoved) {
  server_.reset();
  startServer({{"LEFTOVER_MIN_AGE", "3s"}, {"SWEEP_INTERVAL", "1s"}});
  std::string first = negotiate("cl", "key");
  ASSERT_EQ(send(first, makeStream("s1", "one")).status, 200) << server_->log();
  // A stream stored whole whose record was never written (the server
  // stopped in between): it carries this catalogue's record.
  auto second = negotiation({{"incremental", true}, {"base_guid", guidOf("pool/src@s1")}});
  std::string leftover = second["storage_key"];
  ASSERT_EQ(send(leftover, makeStream("s2", "two", "pool/src@s1")).status, 200) << server_->log();
  ASSERT_TRUE(db().DeleteSnapshot("cl", leftover).ok());
  std::string ds = first.substr(0, first.find('@'));
  // A snapshot someone else made in the dataset, one that says nothing of
  // itself, and one another catalogue wrote.
  std::string foreign = ds + "@manual";
  std::string silent = ds + "@cl_2020-01-01_00:00:00";
  std::string other = ds + "@cl_2020-01-01_00:00:01";
  for (const auto& name : {foreign, silent, other}) ASSERT_EQ(runZfs(serverZfsRoot(), {"snapshot", name}), 0);
  ASSERT_EQ(runZfs(serverZfsRoot(), {"set", "floe:catalogue=0123456789abcdef0123456789abcdef", "floe:client=cl",
                                     "floe:generation=1", "floe:snapshot=" + other, other}),
            0);
  server_.reset();
  startServer({{"LEFTOVER_MIN_AGE", "3s"}, {"SWEEP_INTERVAL", "1s"}});
  // Young: kept and said so; past the floor: removed.
  EXPECT_TRUE(server_->waitForLog("Sweep: kept unrecorded snapshot " + leftover + " of client cl (younger than the floor)"))
      << server_->log();
  EXPECT_TRUE(exists(serverZfsRoot(), leftover));
  EXPECT_TRUE(server_->waitForLog("Sweep: removed unrecorded snapshot " + leftover + " of client cl"))
      << server_->log();
  EXPECT_FALSE(exists(serverZfsRoot(), leftover));
  EXPECT_TRUE(server_->waitForLog("Sweep: kept unrecorded snapshot " + silent + " of client cl (not self-describing)"));
  EXPECT_TRUE(server_->waitForLog("Sweep: kept unrecorded snapshot " + other + " of client cl (written by another catalogue)"));
  for (const auto& name : {foreign, silent, other, first}) EXPECT_TRUE(exists(serverZfsRoot(), name)) << name;
}

// The sweep runs beside uploads: while one of the client's uploads holds its
// lock, a leftover past the floor is kept for the next pass (the sweep does
// not wait, however long the upload takes), and it goes once the upload is
// done.
TEST_F(ChainsApiTest, TheSweepNeitherWaitsForNorRemovesUnderAnUploadInProgress) {
  server_.reset();
  startServer({{"LEFTOVER_MIN_AGE", "1s"}, {"SWEEP_INTERVAL", "1s"}});
  ASSERT_EQ(send(negotiate("cl", "key"), makeStream("s1", "one")).status, 200) << server_->log();
  auto second = negotiation({{"incremental", true}, {"base_guid", guidOf("pool/src@s1")}});
  std::string leftover = second["storage_key"];
  ASSERT_EQ(send(leftover, makeStream("s2", "two", "pool/src@s1")).status, 200) << server_->log();
  ASSERT_TRUE(db().DeleteSnapshot("cl", leftover).ok());

  // Another upload of the client, its body half sent and held.
  std::string key = negotiate("cl", "key");
  std::string body = makeStream("s3", "three");
  std::string port = url("").substr(url("").rfind(':') + 1);
  port = port.substr(0, port.find('/'));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  std::string head = "POST /upload-stream/cl HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: key\r\nX-Storage-Key: " + key +
                     "\r\nX-Dataset-Name: pool/src\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::string first = head + body.substr(0, body.size() / 2);
  ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));

  EXPECT_TRUE(server_->waitForLog("Sweep: kept unrecorded snapshot " + leftover +
                                      " of client cl for now (an upload of the client is in progress)",
                                  std::chrono::seconds(15)))
      << server_->log();
  EXPECT_TRUE(exists(serverZfsRoot(), leftover));
  size_t done = server_->log().rfind("Sweep: done");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_NE(server_->log().rfind("Sweep: done"), done) << "the sweep waited for the upload";

  std::string rest = body.substr(body.size() / 2);
  ASSERT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  char reply[512] = {};
  ssize_t n = ::read(fd, reply, sizeof reply - 1);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(reply, static_cast<size_t>(n)).rfind("HTTP/1.1 200", 0), 0u) << reply << server_->log();
  EXPECT_TRUE(server_->waitForLog("Sweep: removed unrecorded snapshot " + leftover + " of client cl",
                                  std::chrono::seconds(15)))
      << server_->log();
  EXPECT_TRUE(exists(serverZfsRoot(), key));
}

}  // namespace
}  // namespace floe::testing
