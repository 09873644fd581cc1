// Two floekeep servers on one PostgreSQL catalogue and one bucket behave as
// one: a session made on one is valid on the other, a key handed out by one
// is taken by the other and never twice, one client's runs go through both
// in turn and never stream one dataset twice at once, a server killed in
// the middle of an upload leaves the other serving that client, the sweep's
// and verification's leases are held by exactly one of them and taken over
// when it dies; after all of it every listed snapshot restores exactly with
// `floesend restore` and `floekeep catalogue check` is clean.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/strings.h"
#include "restore/restore_support.h"
#include "support/pgserver.h"

namespace floe::testing {
namespace {

using namespace std::chrono_literals;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class TwoServers : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = PgServer::shared().freshDatabase("two");
    bucket_ = "two-servers-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    // The client's zfs, slowed down for `zfs send` while the flag file
    // exists: an upload that lasts long enough to meet another.
    const std::string dir = slowZfs_.path();
    writeFile(dir + "/zfs",
              "#!/bin/sh\n"
              "if [ \"$1\" = send ] && [ -e " +
                  dir +
                  "/slow ]; then\n"
                  "  case \" $* \" in *\" -n\"*) exec \"" FAKE_ZFS_DIR
                  "/zfs\" \"$@\" ;; esac\n"
                  "  \"" FAKE_ZFS_DIR
                  "/zfs\" \"$@\" | python3 -c 'import sys, time\n"
                  "r, w = sys.stdin.buffer, sys.stdout.buffer\n"
                  "while True:\n"
                  "    b = r.read(65536)\n"
                  "    if not b: break\n"
                  "    w.write(b); w.flush(); time.sleep(0.25)'\n"
                  "  exit $?\n"
                  "fi\n"
                  "exec \"" FAKE_ZFS_DIR "/zfs\" \"$@\"\n");
    std::filesystem::permissions(dir + "/zfs", std::filesystem::perms::owner_all);
    machine_.createDataset("tank/data", 300000);
  }

  // Server `name` on the catalogue and the bucket.
  std::unique_ptr<Keeper> server(const std::string& name, std::map<std::string, std::string> env = {}) {
    env["DATABASE_URL"] = url_;
    env["INSTANCE_ID"] = name;
    env["S3_BUCKET"] = bucket_;
    env["LEASE_TIME"] = "3s";
    dirs_.push_back(std::make_unique<TempDir>());
    return std::make_unique<Keeper>(&store_, env, dirs_.back()->path());
  }

  std::map<std::string, std::string> clientEnv(Keeper& k) {
    // The snapshots stay on the client: each restore is compared with its own.
    return {{"SERVER_URL", k.url()},
            {"CLIENT_ID", "c1"},
            {"API_KEY", "key-one"},
            {"COMPRESS", "false"},
            {"KEEP_LOCAL_SNAPSHOTS", "100"}};
  }

  // One backup through `k` after changing the data: its exit status, and
  // the snapshot made (noted in record order when it was stored).
  CommandRun backup(Keeper& k, int day, bool slow = false, size_t bytes = 40000) {
    machine_.writeData("tank/data", "day" + std::to_string(day) + ".bin", bytes, 100 + day);
    CommandRun r = machine_.floesend({"snap"}, clientEnv(k), slow ? slowZfs_.path() : "");
    if (r.status == 0) made_.push_back(lastLineAfter(r.out, "✓ Created local snapshot: "));
    return r;
  }
  void setSlow(bool slow) {
    if (slow) {
      writeFile(slowZfs_.file("slow"), "");
    } else {
      std::filesystem::remove(slowZfs_.file("slow"));
    }
  }

  // Every listed snapshot restores, through the servers in turn, to what
  // the client had; and the catalogue matches the bucket.
  void checkEverything(std::vector<Keeper*> servers) {
    CommandRun listed = machine_.floesend({"list", "--json"}, clientEnv(*servers[0]));
    ASSERT_EQ(listed.status, 0) << listed.out;
    auto rows = nlohmann::json::parse(listed.out)["snapshots"];
    ASSERT_EQ(rows.size(), made_.size()) << rows.dump();
    for (size_t i = 0; i < rows.size(); ++i) {
      Keeper& via = *servers[i % servers.size()];
      const std::string id = rows[i]["snapshot_id"];
      const std::string target = "tank/restored" + std::to_string(restores_++);
      CommandRun r = machine_.floesend({"restore", id, target}, clientEnv(via));
      ASSERT_EQ(r.status, 0) << r.out << via.log();
      EXPECT_EQ(machine_.zfsOk({"standin-digest", target}),
                machine_.zfsOk({"standin-digest", made_[rows.size() - 1 - i]}))
          << id;
    }
    CommandRun check = servers[0]->floekeep({"catalogue", "check"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }

  S3Server store_;
  std::string url_, bucket_;
  TempDir slowZfs_;
  ClientMachine machine_;
  std::vector<std::unique_ptr<TempDir>> dirs_;
  std::vector<std::string> made_;  // the client's snapshots stored, oldest first
  int restores_ = 0;
  static inline int counter_ = 0;
};

TEST_F(TwoServers, OneClientThroughBothInTurnAndAtOnce) {
  auto a = server("a");
  auto b = server("b");
  a->addClient("c1", "key-one", "s3");

  // A session made on one is valid on the other, and ended there, on both.
  HttpResponse clients = httpGet(b->url("/admin/clients"), {"Cookie: " + a->cookie()});
  EXPECT_EQ(clients.status, 200) << clients.body;
  EXPECT_NE(clients.body.find("\"c1\""), std::string::npos) << clients.body;

  // Runs of the client through both in turn: one chain.
  ASSERT_EQ(backup(*a, 1).status, 0);
  ASSERT_EQ(backup(*b, 2).status, 0);
  ASSERT_EQ(backup(*a, 3).status, 0);

  // The same dataset from a second machine through the other server while
  // a slow upload of it is in progress: never two at once.
  setSlow(true);
  auto slow = std::async(std::launch::async, [&] { return backup(*a, 4, /*slow=*/true, 2'500'000); });
  std::this_thread::sleep_for(2500ms);  // the slow stream is under way
  ClientMachine other;
  other.createDataset("tank/data", 100000, 7);
  CommandRun meanwhile = other.floesend({"snap"}, clientEnv(*b));
  EXPECT_NE(meanwhile.status, 0) << meanwhile.out;
  EXPECT_NE(meanwhile.out.find("already in progress"), std::string::npos) << meanwhile.out << b->log();
  CommandRun slowRun = slow.get();
  ASSERT_EQ(slowRun.status, 0) << slowRun.out << a->log();
  setSlow(false);
  ASSERT_EQ(backup(*b, 5).status, 0);

  // A key handed out by one is taken by the other, once.
  machine_.zfsOk({"create", "tank/raw"});
  machine_.writeData("tank/raw", "f.bin", 50000, 9);
  machine_.zfsOk({"snapshot", "tank/raw@one"});
  const std::string stream = machine_.zfsOk({"send", "tank/raw@one"});
  HttpResponse neg = httpPost(a->url("/upload"), nlohmann::json{{"client_id", "c1"},
                                                                {"api_key", "key-one"},
                                                                {"dataset_name", "tank/raw"},
                                                                {"compressed", false},
                                                                {"estimated_size", stream.size()}}
                                                     .dump());
  ASSERT_EQ(neg.status, 200) << neg.body;
  const std::string key = nlohmann::json::parse(neg.body)["storage_key"];
  auto post = [&](Keeper& k) {
    HttpRequest r;
    r.method = "POST";
    r.url = k.url("/upload-stream/c1");
    r.body = stream;
    r.chunked = true;
    r.headers = {"X-API-Key: key-one", "X-Storage-Key: " + key, "X-Compressed: false", "X-Dataset-Name: tank/raw"};
    return http(r);
  };
  HttpResponse first = post(*b);
  EXPECT_EQ(first.status, 200) << first.body << b->log();
  HttpResponse again = post(*a);
  EXPECT_NE(again.status, 200);
  EXPECT_NE(again.body.find("storage key has already been used"), std::string::npos) << again.body;
  HttpResponse raw = httpGet(a->url("/snapshots/c1?dataset=tank%2Fraw"), {"X-API-Key: key-one"});
  ASSERT_EQ(raw.status, 200) << raw.body;
  auto rawRows = nlohmann::json::parse(raw.body)["snapshots"];
  ASSERT_EQ(rawRows.size(), 1u) << raw.body;
  CommandRun restoredRaw = machine_.floesend({"restore", rawRows[0]["snapshot_id"], "tank/raw-back"}, clientEnv(*b));
  ASSERT_EQ(restoredRaw.status, 0) << restoredRaw.out;
  EXPECT_EQ(machine_.zfsOk({"standin-digest", "tank/raw-back"}), machine_.zfsOk({"standin-digest", "tank/raw@one"}));

  // Logged out on one, the session is gone on both.
  HttpResponse out = httpPost(b->url("/admin/logout"), "", {"Cookie: " + a->cookie()});
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(httpGet(a->url("/admin/clients"), {"Cookie: " + a->cookie()}).status, 401);

  checkEverything({a.get(), b.get()});
}

TEST_F(TwoServers, AServerKilledMidUploadLeavesTheOtherServing) {
  auto a = server("a");
  auto b = server("b");
  a->addClient("c1", "key-one", "s3");
  ASSERT_EQ(backup(*b, 1).status, 0);
  setSlow(true);
  auto cut = std::async(std::launch::async, [&] { return backup(*a, 2, /*slow=*/true, 2'500'000); });
  std::this_thread::sleep_for(3s);  // the stream is under way: it holds the client's lock and slot
  a->stop();                        // SIGKILL: no goodbye to the catalogue
  CommandRun r = cut.get();
  EXPECT_NE(r.status, 0) << r.out;
  setSlow(false);
  // The dead server's lock went with its connection, its slot with its
  // heartbeat: the next run through the other one is stored.
  auto t0 = std::chrono::steady_clock::now();
  CommandRun next = backup(*b, 3);
  ASSERT_EQ(next.status, 0) << next.out << b->log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  ASSERT_EQ(backup(*b, 4).status, 0);
  checkEverything({b.get()});
}

TEST_F(TwoServers, SweepAndVerificationRunOnOneAndMoveWhenItDies) {
  const std::map<std::string, std::string> duties = {{"SWEEP_INTERVAL", "1s"}, {"VERIFY_INTERVAL", "10s"}};
  auto a = server("a", duties);
  ASSERT_TRUE(a->waitForLog("Lease: sweep taken by a", 10s)) << a->log();
  auto b = server("b", duties);
  a->addClient("c1", "key-one", "s3");
  for (int day = 1; day <= 3; ++day) ASSERT_EQ(backup(day % 2 ? *a : *b, day).status, 0);
  ASSERT_TRUE(a->waitForLog("Lease: verify taken by a", 10s)) << a->log();
  // Verification by the holder reaches every record.
  auto unverified = [&] { return pgScalar(url_, "SELECT COUNT(*) FROM snapshots WHERE verified_at IS NULL"); };
  for (auto until = std::chrono::steady_clock::now() + 20s;
       unverified() != "0" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(unverified(), "0");
  EXPECT_EQ(pgScalar(url_, "SELECT string_agg(name || '=' || holder, ',' ORDER BY name) FROM floe_leases"),
            "sweep=a,verify=a");
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(count(b->log(), "Lease: "), 0u) << b->log();
  EXPECT_EQ(count(a->log(), "Lease: sweep taken"), 1u) << a->log();

  a->stop();  // SIGKILL
  ASSERT_TRUE(b->waitForLog("Lease: sweep taken by b", 15s)) << b->log();
  ASSERT_TRUE(b->waitForLog("Lease: verify taken by b", 15s)) << b->log();
  ASSERT_EQ(backup(*b, 4).status, 0);
  for (auto until = std::chrono::steady_clock::now() + 20s;
       unverified() != "0" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(unverified(), "0") << b->log();
  EXPECT_EQ(count(b->log(), "Lease: sweep taken"), 1u) << b->log();
  checkEverything({b.get()});
}

// Local-backend clients belong to the server whose pool took their first
// backup: the other one redirects their requests there when it knows the
// owner's URL, and refuses them naming it when it does not; each server's
// own clients back up and restore through it.
TEST_F(TwoServers, LocalClientsAreServedByTheServerHoldingTheirPool) {
  auto a = server("a", {{"INSTANCE_URL", "http://backup-a.example:8080"}});
  auto b = server("b");
  a->addClient("la", "key-a", "local");
  a->addClient("lb", "key-b", "local");
  auto env = [](Keeper& k, const char* id, const char* key) {
    return std::map<std::string, std::string>{
        {"SERVER_URL", k.url()}, {"CLIENT_ID", id}, {"API_KEY", key}, {"KEEP_LOCAL_SNAPSHOTS", "100"}};
  };
  CommandRun first = machine_.floesend({"snap"}, env(*a, "la", "key-a"));
  ASSERT_EQ(first.status, 0) << first.out << a->log();
  const std::string madeA = lastLineAfter(first.out, "✓ Created local snapshot: ");
  machine_.writeData("tank/data", "b.bin", 30000, 5);
  CommandRun second = machine_.floesend({"snap"}, env(*b, "lb", "key-b"));
  ASSERT_EQ(second.status, 0) << second.out << b->log();
  const std::string madeB = lastLineAfter(second.out, "✓ Created local snapshot: ");

  auto negotiate = [](Keeper& k, const char* id, const char* key) {
    return httpPost(k.url("/upload"), nlohmann::json{{"client_id", id},
                                                     {"api_key", key},
                                                     {"dataset_name", "tank/data"},
                                                     {"compressed", false},
                                                     {"estimated_size", 1000}}
                                          .dump());
  };
  HttpResponse toB = negotiate(*b, "la", "key-a");
  EXPECT_EQ(toB.status, 307) << toB.body;
  EXPECT_EQ(toB.header("location"), "http://backup-a.example:8080/upload");
  EXPECT_NE(toB.body.find("client la keeps its backups on the local pool of server a"), std::string::npos) << toB.body;
  HttpResponse toA = negotiate(*a, "lb", "key-b");
  EXPECT_EQ(toA.status, 421) << toA.body;
  EXPECT_NE(toA.body.find("client lb keeps its backups on the local pool of server b; send its requests there"),
            std::string::npos)
      << toA.body;
  HttpResponse stream = httpPost(a->url("/upload-stream/lb"), "x",
                                 {"X-API-Key: key-b", "X-Storage-Key: backup/lb@x", "X-Dataset-Name: tank/data"});
  EXPECT_EQ(stream.status, 421) << stream.body;

  // Each restores through its own server, and the other's pool was never touched.
  CommandRun ra = machine_.floesend({"restore", "latest", "tank/back-a"}, env(*a, "la", "key-a"));
  ASSERT_EQ(ra.status, 0) << ra.out;
  EXPECT_EQ(machine_.zfsOk({"standin-digest", "tank/back-a"}), machine_.zfsOk({"standin-digest", madeA}));
  CommandRun rb = machine_.floesend({"restore", "latest", "tank/back-b"}, env(*b, "lb", "key-b"));
  ASSERT_EQ(rb.status, 0) << rb.out;
  EXPECT_EQ(machine_.zfsOk({"standin-digest", "tank/back-b"}), machine_.zfsOk({"standin-digest", madeB}));
  EXPECT_EQ(b->runZfs({"list", "-H", "backup/la"}).status, 1);
  EXPECT_EQ(a->runZfs({"list", "-H", "backup/lb"}).status, 1);
}

}  // namespace
}  // namespace floe::testing
