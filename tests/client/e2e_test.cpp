// floesend against the real floekeep (local ZFS storage through the stand-in
// zfs): backups, refusals, a send that fails part-way, and restoring what the
// server kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>
#include <nlohmann/json.hpp>

#include "client/urls.h"
#include "common/crypto.h"
#include "common/strings.h"

#include "flow_support.h"
#include "support/s3server.h"

namespace floe::testing {
namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// floekeep with an administrator, and a way to register clients.
class Keeper {
 public:
  // Runs one statement on the server's database file (sqlite3 tool).
  void sql(const std::string& statement) {
    ProcessOptions o;
    o.argv = {"/usr/bin/sqlite3", "-cmd", ".timeout 5000", server_.workDir() + "/zfs-backup.db", statement};
    Process p(o);
    EXPECT_EQ(p.wait().value_or(-1), 0) << p.stderrText();
  }

  explicit Keeper(std::map<std::string, std::string> env = {}) : server_(options(std::move(env))) {
    // The pool the local backend receives into.
    runZfs({"standin-pool", "backup"});
    HttpResponse login = httpPost(server_.url("/admin/login"), R"({"username":"admin","password":"demo-admin-pw"})",
                                  {"Content-Type: application/json"});
    std::string c = login.header("set-cookie");
    cookie_ = c.substr(0, c.find(';'));
    EXPECT_EQ(cookie_.rfind("admin_token=", 0), 0u) << login.body;
  }

  void addClient(const std::string& id, const std::string& key, const std::string& storage = "local",
                 int64_t quota = int64_t{10} << 30) {
    nlohmann::json body = {{"client_id", id},          {"api_key", key},         {"max_size_bytes", quota},
                           {"dataset", "backup/" + id}, {"storage_type", storage}, {"enabled", true}};
    HttpResponse r = httpPost(server_.url("/admin/client/create"), body.dump(), {"Cookie: " + cookie_});
    EXPECT_EQ(r.status, 200) << r.body;
  }

  nlohmann::json status(const std::string& id, const std::string& key) {
    HttpResponse r = httpGet(server_.url("/status?client_id=" + id + "&api_key=" + key));
    return nlohmann::json::parse(r.body);
  }

  std::string download(const std::string& id, const std::string& key, const std::string& snapshotID) {
    HttpResponse r =
        httpGet(server_.url("/download?client_id=" + id + "&api_key=" + key + "&snapshot_id=" + client::queryEscape(snapshotID)));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }

  CommandRun runZfs(const std::vector<std::string>& args) {
    return runStandinZfs(server_.workDir() + "/zfs-root", args);
  }

  std::string url(const std::string& path = "") const { return server_.url(path); }
  const std::string& cookie() const { return cookie_; }
  std::string log() const { return server_.log(); }

 private:
  static ServerOptions options(std::map<std::string, std::string> env) {
    ServerOptions o;
    o.env = std::move(env);
    o.env["DEFAULT_ADMIN_PASSWORD"] = "demo-admin-pw";
    return o;
  }
  FloekeepServer server_;
  std::string cookie_;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    keeper.addClient("c1", "key-one");
    machine.createDataset("tank/data", 2000000);
  }
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    extra.emplace("SERVER_URL", keeper.url());
    extra.emplace("CLIENT_ID", "c1");
    extra.emplace("API_KEY", "key-one");
    return extra;
  }
  Keeper keeper;
  ClientMachine machine;
};

TEST_F(EndToEnd, FullThenIncrementalAndRestoreFromTheServer) {
  CommandRun r = machine.floesend({"snap"}, env());
  ASSERT_EQ(r.status, 0) << r.out << keeper.log();
  EXPECT_NE(r.out.find("  Method: zfs-receive\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n✓ Full backup completed!\n"), std::string::npos);

  machine.writeData("tank/data", "later.bin", 500000, 9);
  r = machine.floesend({"snap"}, env());
  ASSERT_EQ(r.status, 0) << r.out << keeper.log();
  EXPECT_NE(r.out.find("\n✓ Incremental backup completed!\n"), std::string::npos);
  std::string snap2 = lastLineAfter(r.out, "✓ Created local snapshot: ");

  r = machine.floesend({"status"}, env());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\n=== Server Status ===\nStorage Type: local\nTotal Snapshots: 2\nUsed: 0.00 GB / 10.00 GB ("),
            std::string::npos)
      << r.out;

  nlohmann::json st = keeper.status("c1", "key-one");
  ASSERT_EQ(st["snapshots"].size(), 2u);
  EXPECT_EQ(st["snapshots"][0]["incremental"], true);
  EXPECT_EQ(st["snapshots"][0]["compressed"], true);
  EXPECT_EQ(st["snapshots"][0]["base_snapshot"], machine.bookmarks("tank/data").at(0));
  // The server's newest snapshot, sent back whole, restores the dataset as it
  // was at the second backup.
  r = machine.floesend({"restore", "latest", "tank/restored"}, env());
  ASSERT_EQ(r.status, 0) << r.out << keeper.log();
  EXPECT_EQ(trimmed(machine.zfsOk({"standin-digest", "tank/restored"})),
            trimmed(machine.zfsOk({"standin-digest", snap2})));
}

// A history longer than one page of the list: `floesend list` reads it page
// by page and shows every record once, newest first, as table and as JSON.
TEST_F(EndToEnd, ListReadsALongHistoryPageByPage) {
  ASSERT_EQ(machine.floesend({"snap"}, env()).status, 0) << keeper.log();
  // 12,000 more records of the same dataset, straight into the catalogue.
  keeper.sql(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
      "INSERT INTO snapshots (client_id, snapshot_id, timestamp, size_bytes, dataset_name, storage_key, storage_type,"
      " compressed, incremental) SELECT 'c1', 'backup/c1@old-' || printf('%05d', i),"
      " '2026-01-01 00:00:00.000000000 +0000 UTC', 1, 'tank/data', 'backup/c1@old-' || printf('%05d', i), 'local', 0, 0"
      " FROM n");
  CommandRun table = machine.floesend({"list"}, env());
  ASSERT_EQ(table.status, 0) << table.out;
  EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 12001 + 2) << table.out.substr(0, 400);
  EXPECT_NE(table.out.find("backup/c1@old-00001 "), std::string::npos);
  EXPECT_EQ(table.out.find("backup/c1@old-12000 "), table.out.rfind("backup/c1@old-12000 "));
  CommandRun js = machine.floesend({"list", "--json"}, env());
  ASSERT_EQ(js.status, 0) << js.out.substr(0, 400);
  auto j = nlohmann::json::parse(js.out, nullptr, false);
  ASSERT_TRUE(j.is_object());
  ASSERT_EQ(j["snapshots"].size(), 12001u);
  EXPECT_EQ(j["snapshots"][0]["snapshot_id"], "backup/c1@old-12000");  // newest first: the last inserted
  EXPECT_FALSE(j.contains("next_cursor"));
}

// What a newcomer runs into, each saying its HTTP status and the server's
// reason (or, with no server at all, why it could not be reached).
TEST_F(EndToEnd, EveryRefusalNamesItsStatusAndReason) {
  keeper.addClient("tiny", "key-tiny", "local", 10);
  keeper.addClient("remote", "key-remote", "s3");
  const std::string down = "http://127.0.0.1:" + std::to_string(freePort());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;  // the end of the output
  } cases[] = {
      {"wrong key", {"snap"}, {{"API_KEY", "wrong"}},
       "Error: failed to send snapshot: upload not authorized: 401 Unauthorized: Authentication failed\n"},
      {"unknown client", {"snap"}, {{"CLIENT_ID", "nobody"}},
       "Error: failed to send snapshot: upload not authorized: 401 Unauthorized: Authentication failed\n"},
      {"quota exceeded", {"snap"}, {{"CLIENT_ID", "tiny"}, {"API_KEY", "key-tiny"}},
       "Error: failed to send snapshot: upload not authorized: 403 Forbidden: Quota exceeded: using 0/10 bytes\n"},
      {"S3 not configured on the server", {"snap"}, {{"CLIENT_ID", "remote"}, {"API_KEY", "key-remote"}},
       "Error: failed to send snapshot: upload not authorized: 500 Internal Server Error: S3 storage requested but "
       "S3 backend is not configured on server\n"},
      {"busy, after the retries", {"snap"}, {{"RETRY_MAX_TIME", "2s"}, {"RETRY_MAX_WAIT", "500ms"}},
       "Error: failed to send snapshot: upload not authorized: 503 Service Unavailable: Too many uploads in progress, "
       "retry later\n"},
      {"server down", {"snap"}, {{"SERVER_URL", down}, {"RETRY_MAX_TIME", "0"}}, "Couldn't connect to server\n"},
      // Not the backup API at all: the console answers with HTML.
      {"not the backup API", {"snap"}, {{"SERVER_URL", keeper.url("/admin")}},
       "Error: failed to send snapshot: failed to decode response: invalid character '<' looking for beginning of "
       "value\n"},
      {"status, wrong key", {"status"}, {{"API_KEY", "wrong"}}, "Error: status check failed: 401 Unauthorized: Authentication failed\n"},
      {"list, wrong key", {"list"}, {{"API_KEY", "wrong"}},
       "Error: failed to list snapshots: 401 Unauthorized: Unauthorized\n"},
      {"restore, wrong key", {"restore", "tank/r"}, {{"API_KEY", "wrong"}},
       "Error: restore failed: failed to get the restore plan: 401 Unauthorized: Unauthorized\n"},
      {"restore, nothing stored yet", {"restore", "tank/r"}, {},
       "Error: restore failed: failed to get the restore plan: 404 Not Found: No snapshots yet\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool busy = std::string(c.name).rfind("busy", 0) == 0;
    std::unique_ptr<Keeper> oneSlot;
    std::map<std::string, std::string> e = env(c.env);
    // Busy: the only upload slot is held by another client's negotiation.
    if (busy) {
      oneSlot = std::make_unique<Keeper>(std::map<std::string, std::string>{{"MAX_UPLOADS", "1"}});
      oneSlot->addClient("c1", "key-one");
      oneSlot->addClient("other", "key-other");
      nlohmann::json req = {{"client_id", "other"}, {"api_key", "key-other"}, {"dataset_name", "tank/x"},
                            {"compressed", false},  {"estimated_size", 1000},  {"incremental", false}};
      ASSERT_EQ(httpPost(oneSlot->url("/upload"), req.dump(), {"Content-Type: application/json"}).status, 200);
      e["SERVER_URL"] = oneSlot->url();
    }
    CommandRun r = machine.floesend(c.args, e);
    EXPECT_EQ(r.status, 1);
    ASSERT_GE(r.out.size(), c.error.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - c.error.size()), c.error) << r.out;
    if (busy) {
      EXPECT_NE(r.out.find("→ Server busy (503: Too many uploads in progress, retry later); retrying in "),
                std::string::npos)
          << r.out;
    }
    if (std::string(c.name) == "server down") {
      EXPECT_NE(r.out.find("Error: failed to send snapshot: failed to request upload: Post \"" + down + "/upload\": "),
                std::string::npos)
          << r.out;
    }
    EXPECT_TRUE(machine.bookmarks("tank/data").empty());
  }
}

TEST_F(EndToEnd, AnIdThePoolCannotHoldIsRefusedAtNegotiation) {
  // A local client's snapshots are named after its id; an id with a "/"
  // (written straight into the catalogue: the console refuses it) would be
  // handed keys it then fails to store under, so the negotiation says why.
  keeper.sql("INSERT INTO clients (client_id, api_key, max_size_bytes, dataset, enabled, storage_type)"
             " VALUES ('team/one', '" + hashAPIKey("key-team") + "', 1073741824, 'backup/team', 1, 'local')");
  CommandRun r = machine.floesend({"snap"}, env({{"CLIENT_ID", "team/one"}, {"API_KEY", "key-team"}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("→ Upload authorized\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Client cannot be stored: the client id cannot name a ZFS snapshot: invalid character '/' in name"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(machine.bookmarks("tank/data").empty());
}

TEST_F(EndToEnd, SendFailingPartWayIsNotStored) {
  CommandRun r = machine.floesend({"snap"}, env());
  ASSERT_EQ(r.status, 0) << r.out << keeper.log();
  std::string bm1 = machine.bookmarks("tank/data").at(0);

  machine.writeData("tank/data", "big.bin", 3000000, 4);
  for (const char* compress : {"true", "false"}) {
    SCOPED_TRACE(compress);
    r = machine.floesend({"snap"}, env({{"COMPRESS", compress}}), machine.failingSendWrapper(1000000));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.substr(r.out.rfind("Error: ")),
              "Error: failed to send incremental: zfs send failed: exit status 1\n");
    EXPECT_EQ(machine.bookmarks("tank/data"), std::vector<std::string>{bm1});
    // Nothing recorded, nothing stored.
    EXPECT_EQ(keeper.status("c1", "key-one")["total_snapshots"], 1);
    std::string kept = keeper.runZfs({"list", "-t", "snapshot", "-H", "-o", "name", "backup/c1"}).out;
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 1) << kept;
  }

  r = machine.floesend({"snap"}, env());
  ASSERT_EQ(r.status, 0) << r.out << keeper.log();
  EXPECT_NE(r.out.find("doing INCREMENTAL from " + bm1 + "...\n"), std::string::npos) << r.out;
  std::string snap = lastLineAfter(r.out, "✓ Created local snapshot: ");
  EXPECT_EQ(keeper.status("c1", "key-one")["total_snapshots"], 2);
  r = machine.floesend({"restore", "latest", "tank/restored"}, env());
  ASSERT_EQ(r.status, 0) << r.out << keeper.log();
  EXPECT_EQ(trimmed(machine.zfsOk({"standin-digest", "tank/restored"})),
            trimmed(machine.zfsOk({"standin-digest", snap})));
}

// This program's own snapshots of the dataset, oldest first.
std::vector<std::string> ownSnapshots(ClientMachine& m) {
  std::string out = m.zfsOk({"list", "-H", "-o", "name", "-t", "snapshot", "-s", "createtxg", "-d", "1", "tank/data"});
  std::vector<std::string> names;
  for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    std::string n = out.substr(pos, nl - pos);
    if (n.rfind("tank/data@backup_2", 0) == 0) names.push_back(n);
  }
  return names;
}

// After each confirmed upload and its bookmark the run destroys its older
// snapshots but the newest KEEP_LOCAL_SNAPSHOTS (--keep-local), in one
// zfs destroy; a run that stored nothing destroys its own; bookmarks and
// other tools' snapshots always stay.
TEST_F(EndToEnd, PruningKeepsTheNewestOwnSnapshotsAndNothingElse) {
  machine.zfsOk({"snapshot", "tank/data@manual"});
  machine.zfsOk({"snapshot", "tank/data@backup_weekly"});
  machine.createDataset("tank/data/child", 1000);
  machine.zfsOk({"snapshot", "tank/data/child@backup_2000-01-01_00:00:00"});
  std::string log = machine.cwd() + "/destroys.log";
  std::string logging = machine.zfsWrapper("logging-zfs",
                                           "if [ \"$1\" = destroy ]; then echo \"$@\" >> " + log + "; fi\n");
  struct Step {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    size_t kept;  // own snapshots after the run
  } steps[] = {
      {"first run", {"snap"}, {}, 1},
      {"second run: the first goes", {"snap"}, {}, 1},
      {"--keep-local 3", {"snap", "--keep-local", "3"}, {}, 2},
      {"KEEP_LOCAL_SNAPSHOTS=3", {"snap"}, {{"KEEP_LOCAL_SNAPSHOTS", "3"}}, 3},
      {"back to one: three go at once", {"snap"}, {}, 1},
      {"none kept: the bookmark is the base", {"snap", "--keep-local", "0"}, {}, 0},
      {"incremental from the bookmark alone", {"snap"}, {}, 1},
  };
  size_t run = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    std::filesystem::remove(log);
    machine.writeData("tank/data", "run" + std::to_string(run) + ".bin", 20000, 60 + run);
    std::vector<std::string> before = ownSnapshots(machine);
    CommandRun r = machine.floesend(st.args, env(st.env), logging);
    ASSERT_EQ(r.status, 0) << r.out << keeper.log();
    if (run++ > 0) {
      EXPECT_NE(r.out.find("doing INCREMENTAL from"), std::string::npos) << r.out;
    }
    std::string made = lastLineAfter(r.out, "✓ Created local snapshot: ");
    std::vector<std::string> own = ownSnapshots(machine);
    EXPECT_EQ(own.size(), st.kept) << r.out;
    if (st.kept > 0) {
      EXPECT_EQ(own.back(), made);
    }
    // What went, went in one command.
    size_t gone = before.size() + 1 - own.size();
    std::string destroys = readFile(log);
    if (gone == 0) {
      EXPECT_EQ(destroys, "") << r.out;
    } else {
      std::string names;
      for (size_t i = 0; i < gone; ++i) {
        std::string n = i < before.size() ? before[i] : made;
        names += (names.empty() ? "tank/data@" : ",") + n.substr(n.find('@') + 1);
      }
      EXPECT_EQ(destroys, "destroy " + names + "\n") << r.out;
      EXPECT_NE(r.out.find(strf("✓ Destroyed %zu older local snapshot", gone)), std::string::npos) << r.out;
    }
  }
  EXPECT_EQ(machine.bookmarks("tank/data").size(), run);
  for (const char* other :
       {"tank/data@manual", "tank/data@backup_weekly", "tank/data/child@backup_2000-01-01_00:00:00"}) {
    EXPECT_EQ(machine.zfs({"get", "guid", other}).status, 0) << other << " was destroyed";
  }

  // Failed runs that stored nothing take their snapshot with them.
  std::vector<std::string> kept = ownSnapshots(machine);
  struct Failure {
    const char* name;
    std::map<std::string, std::string> env;
    std::string path;
  } failures[] = {
      {"refused negotiation", {{"API_KEY", "wrong"}}, ""},
      {"send failing part-way", {}, machine.failingSendWrapper(20000)},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    machine.writeData("tank/data", std::string("fail-") + f.name, 300000, 70);
    CommandRun r = machine.floesend({"snap"}, env(f.env), f.path);
    EXPECT_EQ(r.status, 1) << r.out;
    std::string made = lastLineAfter(r.out, "✓ Created local snapshot: ");
    EXPECT_NE(r.out.find("→ Destroyed " + made + " (nothing of it was stored)\n"), std::string::npos) << r.out;
    EXPECT_EQ(ownSnapshots(machine), kept);
  }
}

TEST(EndToEndS3, FullThenIncrementalRestoredFromTheObjects) {
  S3Server s3;
  Keeper keeper(s3.serverEnv("floe-client-test"));
  keeper.addClient("s3 client", "k%&+ #", "s3");
  ClientMachine machine;
  machine.createDataset("tank/data", 1500000);
  std::map<std::string, std::string> env = {
      {"SERVER_URL", keeper.url() + "/"}, {"CLIENT_ID", "s3 client"}, {"API_KEY", "k%&+ #"}};
  CommandRun r = machine.floesend({"snap"}, env);
  ASSERT_EQ(r.status, 0) << r.out << keeper.log();
  EXPECT_NE(r.out.find("  Method: s3\n"), std::string::npos);
  machine.writeData("tank/data", "two.bin", 200000, 5);
  r = machine.floesend({"snap"}, env);
  ASSERT_EQ(r.status, 0) << r.out << keeper.log();
  std::string snap2 = lastLineAfter(r.out, "✓ Created local snapshot: ");
  r = machine.floesend({"status"}, env);
  EXPECT_NE(r.out.find("Storage Type: s3\nTotal Snapshots: 2\n"), std::string::npos) << r.out;

  // The objects are the LZ4 frames as sent; `floesend restore` takes the
  // chain back from them, oldest (full) first.
  nlohmann::json st = keeper.status("s3%20client", "k%25%26%2B%20%23");
  ASSERT_EQ(st["snapshots"].size(), 2u);
  for (int i : {1, 0}) {
    std::string frame = keeper.download("s3%20client", "k%25%26%2B%20%23", st["snapshots"][i]["snapshot_id"]);
    ASSERT_GE(frame.size(), 4u);
    EXPECT_EQ(frame.substr(0, 4), std::string("\x04\x22\x4d\x18", 4)) << "not an LZ4 frame";
  }
  r = machine.floesend({"restore", "latest", "tank/restored"}, env);
  ASSERT_EQ(r.status, 0) << r.out << keeper.log();
  EXPECT_EQ(trimmed(machine.zfsOk({"standin-digest", "tank/restored"})),
            trimmed(machine.zfsOk({"standin-digest", snap2})));
}

}  // namespace
}  // namespace floe::testing

namespace floe::testing {
namespace {

// zstd end to end: the client sends zstd because the server offers it, the
// record says so, and `floesend restore` gives the dataset back (on S3 from
// the object as sent, decoded by floesend; on local storage from the
// server's own send).
TEST(EndToEndZstd, BothBackendsStoreAndRestoreIt) {
  S3Server s3;
  Keeper keeper(s3.serverEnv("floe-zstd-test"));
  for (const char* storage : {"local", "s3"}) {
    SCOPED_TRACE(storage);
    std::string id = std::string("z-") + storage;
    keeper.addClient(id, "zk", storage);
    ClientMachine machine;
    machine.createDataset("tank/data", 3000000);
    std::map<std::string, std::string> env = {{"SERVER_URL", keeper.url()},
                                              {"CLIENT_ID", id},
                                              {"API_KEY", "zk"},
                                              {"COMPRESS", "zstd"},
                                              {"COMPRESS_THREADS", "2"}};
    CommandRun r = machine.floesend({"snap"}, env);
    ASSERT_EQ(r.status, 0) << r.out << keeper.log();
    EXPECT_NE(r.out.find("  Compressing with zstd (level 3)...\n"), std::string::npos) << r.out;
    machine.writeData("tank/data", "more.bin", 400000, 8);
    r = machine.floesend({"snap"}, env);
    ASSERT_EQ(r.status, 0) << r.out << keeper.log();
    std::string snap = lastLineAfter(r.out, "✓ Created local snapshot: ");

    nlohmann::json st = keeper.status(id, "zk");
    ASSERT_EQ(st["snapshots"].size(), 2u);
    for (const auto& rec : st["snapshots"]) {
      EXPECT_EQ(rec["compressed"], true);
      EXPECT_EQ(rec["codec"], "zstd");
      if (std::string(storage) == "s3") {
        std::string key = rec["storage_key"];
        EXPECT_EQ(key.substr(key.size() - 8), ".zfs.zst");
      }
    }
    r = machine.floesend({"restore", "latest", "tank/restored"}, env);
    ASSERT_EQ(r.status, 0) << r.out << keeper.log();
    EXPECT_NE(r.out.find(std::string(storage) == "s3" ? "→ 2 streams to receive" : "→ 1 stream to receive"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(trimmed(machine.zfsOk({"standin-digest", "tank/restored"})),
              trimmed(machine.zfsOk({"standin-digest", snap})));
  }
}

}  // namespace
}  // namespace floe::testing

namespace floe::testing {
namespace {

// 32 clients starting together against a server that takes 4 uploads at a
// time: the refused ones wait and try again, and every backup is stored.
// (The server's Retry-After is 30 s; RETRY_MAX_WAIT cuts the waits short so
// that the burst clears in seconds.)
TEST(EndToEndBurst, ThirtyTwoClientsAgainstFourSlotsAllSucceed) {
  constexpr int kClients = 32;
  Keeper keeper(std::map<std::string, std::string>{{"MAX_UPLOADS", "4"}});
  std::vector<std::unique_ptr<ClientMachine>> machines;
  for (int i = 0; i < kClients; ++i) {
    keeper.addClient("burst" + std::to_string(i), "key" + std::to_string(i));
    machines.push_back(std::make_unique<ClientMachine>());
    machines.back()->createDataset("tank/data", 400000, 100 + i);
  }
  std::vector<CommandRun> runs(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      runs[i] = machines[i]->floesend({"snap"}, {{"SERVER_URL", keeper.url()},
                                                 {"CLIENT_ID", "burst" + std::to_string(i)},
                                                 {"API_KEY", "key" + std::to_string(i)},
                                                 {"RETRY_MAX_WAIT", "1s"}});
    });
  }
  for (auto& t : threads) t.join();
  int retried = 0;
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runs[i].status, 0) << runs[i].out;
    EXPECT_NE(runs[i].out.find("\n✓ Full backup completed!\n"), std::string::npos) << runs[i].out;
    if (runs[i].out.find("→ Server busy (503: Too many uploads in progress, retry later); retrying in ") !=
        std::string::npos) {
      ++retried;
    }
    EXPECT_EQ(keeper.status("burst" + std::to_string(i), "key" + std::to_string(i))["total_snapshots"], 1);
  }
  EXPECT_GT(retried, 0) << "the server never refused: the burst did not test the retries";
}

}  // namespace
}  // namespace floe::testing

namespace floe::testing {
namespace {

// BANDWIDTH_LIMIT holds an upload to its rate (within 10 %, as the server
// measured its receive), and --limit-rate a restore's download: the limit is
// a token bucket, so the rate holds over the whole transfer, not per second.
TEST_F(EndToEnd, BandwidthLimitHoldsForUploadsAndRestores) {
  // 200 MiB of generated stream, uncompressed on the wire.
  machine.zfsOk({"create", "-o", "standin:synthetic=200M:9", "tank/big"});
  CommandRun r = machine.floesend({"snap"}, env({{"LOCAL_DATASET", "tank/big"}, {"COMPRESS", "false"},
                                                 {"BANDWIDTH_LIMIT", "20M"}}));
  ASSERT_EQ(r.status, 0) << r.out << keeper.log();
  std::smatch m;
  std::string log = keeper.log();
  ASSERT_TRUE(
      std::regex_search(log, m, std::regex(R"re(dataset="tank/big" backend=local bytes=(\d+) duration=([0-9.]+)s)re")))
      << log;
  double bytes = std::stod(m[1]), seconds = std::stod(m[2]);
  EXPECT_GT(bytes, 200e6);
  double rate = bytes / seconds;
  RecordProperty("upload_bytes_per_second", std::to_string(static_cast<int64_t>(rate)));
  EXPECT_GT(rate, 18e6) << bytes << " bytes in " << seconds << " s";
  EXPECT_LT(rate, 22e6) << bytes << " bytes in " << seconds << " s";

  std::string snap = lastLineAfter(r.out, "✓ Created local snapshot: ");
  ClientMachine::waitForNextSecond();  // so that the run below starts at once
  auto started = std::chrono::steady_clock::now();
  r = machine.floesend({"restore", "--limit-rate", "100M", "latest", "tank/back"},
                       env({{"LOCAL_DATASET", "tank/big"}}));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(machine.zfsOk({"standin-digest", "tank/back"}), machine.zfsOk({"standin-digest", snap}));
  RecordProperty("restore_seconds", std::to_string(took));
  EXPECT_GT(took, 0.9 * bytes / 100e6) << "the restore went faster than its limit";
}

}  // namespace
}  // namespace floe::testing
