// /ready: 200 only while the database answers a query and every store in
// use answers a cheap request, 503 naming what does not, and back once it
// does again; /health keeps its reply throughout.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/api_fixture.h"
#include "support/s3server.h"

namespace floe::testing {
namespace {

using namespace std::chrono_literals;

class ReadinessTest : public ApiTest {
 protected:
  // Polls /ready until its status is `status` and its body holds `part`
  // (results are kept a few seconds); the last reply.
  HttpResponse readyWhen(long status, const std::string& part = "") {
    HttpResponse res;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      res = httpGet(url("/ready"));
      if (res.status == status && res.body.find(part) != std::string::npos) break;
      std::this_thread::sleep_for(200ms);
    }
    return res;
  }
};

TEST_F(ReadinessTest, FollowsTheDatabaseAndTheStores) {
  S3Server s3;
  startServer({{"S3_ENABLED", "true"},
               {"S3_ENDPOINT", s3.endpoint()},
               {"S3_ACCESS_KEY", s3.accessKey()},
               {"S3_SECRET_KEY", s3.secretKey()},
               {"S3_USE_SSL", "false"},
               {"S3_BUCKET", uniqueBucket("ready")}});
  addClient("remote", "key", 1 << 30, "s3");
  addClient("pooled", "key", 1 << 30, "local");
  // The local pools count once a client is kept there.
  auto ready = readyWhen(200, "\"local\"");
  ASSERT_EQ(ready.status, 200) << ready.body << server_->log();
  EXPECT_EQ(nlohmann::json::parse(ready.body),
            nlohmann::json::parse(R"({"status":"ready","checks":{"database":"ok","s3":"ok","local":"ok"}})"));

  struct Fault {
    const char* part;
    std::function<void()> make, mend;
  };
  const std::string dbFile = work_.file("zfs-backup.db");
  const Fault faults[] = {
      // Permissions do not stop root: the file is replaced by a folder.
      {"database",
       [&] {
         std::filesystem::rename(dbFile, dbFile + ".away");
         std::filesystem::create_directory(dbFile);
       },
       [&] {
         std::filesystem::remove(dbFile);
         std::filesystem::rename(dbFile + ".away", dbFile);
       }},
      {"s3", [&] { s3.stopGateway(); }, [&] { s3.startGateway(); }},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.part);
    f.make();
    auto down = readyWhen(503);
    EXPECT_EQ(down.status, 503) << down.body;
    auto j = nlohmann::json::parse(down.body, nullptr, false);
    EXPECT_EQ(j["status"], "not ready") << down.body;
    EXPECT_EQ(j["failing"], nlohmann::json::array({f.part})) << down.body;
    EXPECT_EQ(j["checks"][f.part], "failing") << down.body;
    EXPECT_EQ(httpGet(url("/health")).status, 200);
    f.mend();
    auto back = readyWhen(200);
    EXPECT_EQ(back.status, 200) << back.body << server_->log();
    EXPECT_NE(server_->log().find(std::string("Readiness: ") + f.part + " failing: "), std::string::npos)
        << server_->log();
    EXPECT_NE(server_->log().find(std::string("Readiness: ") + f.part + " answers again"), std::string::npos);
  }
}

}  // namespace
}  // namespace floe::testing
