// Backups over many runs with the real floesend and floekeep, on both storage
// backends, through the faults that used to lose backups: quota pressure,
// lost bookmarks, a rollback, a run killed before its bookmark, two runs in
// one second, a record that cannot be saved and a store that is down. After
// every step every snapshot the server lists must restore through /download
// to exactly what the client had, nothing may be stored without a record, and
// backups must go on.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "client/flow_support.h"
#include "client/urls.h"
#include "scenario/tcp_proxy.h"
#include "server/storage/s3_client.h"
#include "server/storage/s3_listing.h"
#include "support/pgserver.h"
#include "support/s3server.h"

namespace floe::testing {
namespace {

const char kClient[] = "c1";
const char kKey[] = "key-one";
const char kBucket[] = "floe-chains";

// What a run sent, as floesend reported it; the oracle for restores.
struct Sent {
  int machine = 0;
  std::string snapshot;  // the client's DATASET@NAME
  std::string digest;    // its content when it was sent
  std::string baseKey;   // "" for a full stream
};

enum class Op {
  kBackup,
  kLoseAllBookmarks,
  kLoseNewestBookmark,
  kRollback,
  kKillAfterRecord,
  kTwoRunsInOneSecond,
  kRecordSaveFails,
  kStoreDown,
};

struct Step {
  const char* name;
  Op op;
};

struct BackendParam {
  const char* name;
  bool s3;
  bool postgres = false;  // the catalogue on PostgreSQL rather than in a SQLite file
};
void PrintTo(const BackendParam& p, std::ostream* os) { *os << p.name; }

class ChainScenario : public ::testing::TestWithParam<BackendParam> {
 protected:
  void SetUp() override {
    std::map<std::string, std::string> env = {{"DEFAULT_ADMIN_PASSWORD", "scenario-pw"}};
    // The server's zfs goes through a switch, so the local store can be "down".
    std::string dir = wrapDir_.path();
    writeFile(dir + "/zfs", "#!/bin/sh\nif [ -e " + dir + "/down ]; then\n"
                            "  echo \"cannot open '$2': pool I/O is currently suspended\" >&2; exit 1\nfi\n"
                            "exec \"" + std::string(FAKE_ZFS_DIR) + "/zfs\" \"$@\"\n");
    std::filesystem::permissions(dir + "/zfs", std::filesystem::perms::owner_all);
    env["PATH"] = dir + ":" + pathWithStandinZfs();
    if (GetParam().s3) {
      store_ = std::make_unique<S3Server>();
      proxy_ = std::make_unique<TcpProxy>(store_->port());
      env.insert({{"S3_ENABLED", "true"},
                  {"S3_ACCESS_KEY", store_->accessKey()},
                  {"S3_SECRET_KEY", store_->secretKey()},
                  {"S3_ENDPOINT", proxy_->endpoint()},
                  {"S3_USE_SSL", "false"},
                  {"S3_BUCKET", kBucket}});
    }
    if (GetParam().postgres) {
      catalogueURL_ = PgServer::shared().freshDatabase("scenario");
      env["DATABASE_URL"] = catalogueURL_;
    }
    ServerOptions o;
    o.env = env;
    o.workDir = work_.path();
    ASSERT_EQ(serverZfs({"standin-pool", "backup"}).status, 0);
    server_ = std::make_unique<FloekeepServer>(o);
    HttpResponse login = httpPost(server_->url("/admin/login"), R"({"username":"admin","password":"scenario-pw"})",
                                  {"Content-Type: application/json"});
    std::string c = login.header("set-cookie");
    cookie_ = c.substr(0, c.find(';'));
    // Room for a full and about five daily incrementals.
    nlohmann::json body = {{"client_id", kClient}, {"api_key", kKey},
                           {"max_size_bytes", kQuota}, {"dataset", "backup/c1"},
                           {"storage_type", GetParam().s3 ? "s3" : "local"}, {"enabled", true}};
    HttpResponse r = httpPost(server_->url("/admin/client/create"), body.dump(), {"Cookie: " + cookie_});
    ASSERT_EQ(r.status, 200) << r.body;
    machines_.push_back(std::make_unique<ClientMachine>());
    machines_[0]->createDataset("tank/data", 12000, 1);
  }

  static constexpr int64_t kQuota = 28000;

  CommandRun serverZfs(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt) {
    return runStandinZfs(work_.path() + "/zfs-root", args, input);
  }

  std::map<std::string, std::string> env() {
    // The rollback goes back to an older snapshot: the client keeps them.
    return {{"SERVER_URL", server_->url()}, {"CLIENT_ID", kClient}, {"API_KEY", kKey}, {"KEEP_LOCAL_SNAPSHOTS", "1000"}};
  }

  // A day's change: one file rewritten, so the dataset keeps its size.
  void change(int machine) {
    machines_[machine]->writeData("tank/data", "day.bin", 3000, static_cast<unsigned>(100 + day_++));
  }

  // Reads what the run reported into the oracle; true when it recorded a stream.
  void note(int machine, const CommandRun& r) {
    std::string snap = lastLineAfter(r.out, "✓ Created local snapshot: ");
    std::string key = lastLineAfter(r.out, "  Storage key: ");
    if (r.out.find("quota can only be met by replacing the chain") != std::string::npos) ++replacedForQuota_;
    if (snap.empty() || key.empty()) return;
    ClientMachine& m = *machines_[machine];
    Sent s;
    s.machine = machine;
    s.snapshot = snap;
    // A failed run that stored nothing has destroyed its snapshot; its key
    // must never be listed, so it needs no digest.
    CommandRun d = m.zfs({"standin-digest", snap});
    if (d.status != 0) {
      EXPECT_NE(r.status, 0) << "a successful run lost its snapshot: " << d.err;
    }
    s.digest = d.out.substr(0, d.out.find('\n'));
    // The base the stream that reached the server was made from.
    bool full = r.out.find("→ No previous backup found") != std::string::npos ||
                r.out.find("FULL backup (") != std::string::npos ||
                r.out.find("Sending the whole snapshot instead") != std::string::npos;
    if (!full) {
      std::string bm = lastLineAfter(r.out, "→ Found previous backup, doing INCREMENTAL from ");
      bm = bm.substr(0, bm.size() - 3);  // "..."
      std::string baseSnap = bm;
      baseSnap[baseSnap.find('#')] = '@';
      for (const auto& [k, v] : sent_)
        if (v.machine == machine && v.snapshot == baseSnap) s.baseKey = k;
      EXPECT_FALSE(s.baseKey.empty()) << "no stored stream of the base " << bm;
    }
    sent_[key] = s;
  }

  CommandRun backup(int machine = 0, const std::string& path = "") {
    change(machine);
    CommandRun r = machines_[machine]->floesend({"snap"}, env(), path);
    note(machine, r);
    return r;
  }

  nlohmann::json listed() {
    HttpResponse r = httpGet(server_->url(std::string("/status?client_id=") + kClient + "&api_key=" + kKey));
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = nlohmann::json::parse(r.body);
    return j["snapshots"].is_null() ? nlohmann::json::array() : j["snapshots"];
  }

  // Every listed snapshot restores to the client's content of its time, on
  // a machine of its own: local snapshots from their one stream,
  // object-store ones from their chain, whose streams must all be listed.
  void checkRestores(const std::string& step) {
    SCOPED_TRACE(step);
    auto snaps = listed();
    std::set<std::string> keys;
    for (const auto& s : snaps) keys.insert(s["snapshot_id"].get<std::string>());
    for (const auto& s : snaps) {
      std::string key = s["snapshot_id"];
      auto it = sent_.find(key);
      ASSERT_NE(it, sent_.end()) << "listed snapshot " << key << " was not reported sent by any run";
      std::vector<std::string> chain = {key};
      if (GetParam().s3) {
        while (!sent_[chain.back()].baseKey.empty()) {
          std::string base = sent_[chain.back()].baseKey;
          ASSERT_TRUE(keys.count(base)) << key << " is listed but the stream it needs, " << base << ", is not";
          chain.push_back(base);
        }
        std::reverse(chain.begin(), chain.end());
      }
      // Restored the way a user restores: `floesend restore ID TARGET`, the
      // server's plan, each stream decoded by floesend and received in turn.
      std::string target = "tank/r" + std::to_string(restores_++);
      CommandRun rr = restorer_.floesend({"restore", key, target}, env());
      ASSERT_EQ(rr.status, 0) << "restoring " << key << " failed: " << rr.out << server_->log();
      std::string list = restorer_.zfsOk({"list", "-H", "-t", "snapshot", "-o", "name", "-r", target});
      std::string last = list.substr(0, list.size() - 1);
      last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
      std::string d = restorer_.zfsOk({"standin-digest", last});
      EXPECT_EQ(d.substr(0, d.find('\n')), it->second.digest) << key << " restores to other content";
    }
    checkNothingUnrecorded(keys);
  }

  std::set<std::string> storedNow(const char* type) {
    std::set<std::string> stored;
    if (GetParam().s3 && std::string(type) == "snapshot") {
      auto c = s3::Client::create(store_->endpoint(), store_->accessKey(), store_->secretKey(), false);
      if (!c.ok()) return stored;
      auto names = s3::listObjectKeys(**c, kBucket, std::string(kClient) + "/");
      if (names.ok()) stored.insert(names->begin(), names->end());
      return stored;
    }
    CommandRun r = serverZfs({"list", "-H", "-t", type, "-o", "name", "-r", "backup/c1"});
    size_t start = 0;
    while (start < r.out.size()) {
      size_t nl = r.out.find('\n', start);
      stored.insert(r.out.substr(start, nl - start));
      start = nl + 1;
    }
    return stored;
  }

  // What the store holds is exactly what the server lists, once the
  // deletions a rotation queued after its upload's reply have run.
  void checkNothingUnrecorded(const std::set<std::string>& keys) {
    auto settled = [&](const char* type, const std::set<std::string>& want) {
      std::set<std::string> got;
      for (int i = 0; i < 100; ++i) {
        got = storedNow(type);
        if (got == want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return got;
    };
    EXPECT_EQ(settled("snapshot", keys), keys) << "the store holds other snapshots than the server lists";
    if (!GetParam().s3) {
      // Chain datasets whose snapshots all went are gone as well (their
      // heads would hold data no record accounts for).
      std::set<std::string> places = {"backup/c1"};
      for (const auto& k : keys) places.insert(k.substr(0, k.find('@')));
      EXPECT_EQ(settled("filesystem", places), places);
    }
  }

  // A statement on the catalogue from outside the server, in the engine's own words.
  void sql(const std::string& sqlite, const std::string& postgres) {
    if (!catalogueURL_.empty()) {
      try {
        pgExec(catalogueURL_, postgres);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      return;
    }
    const std::string& statement = sqlite;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((work_.path() + "/zfs-backup.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  void setStoreDown(bool down) {
    if (GetParam().s3) {
      proxy_->setDown(down);
    } else if (down) {
      writeFile(wrapDir_.path() + "/down", "");
    } else {
      std::filesystem::remove(wrapDir_.path() + "/down");
    }
  }

  void run(const Step& step) {
    ClientMachine& a = *machines_[0];
    switch (step.op) {
      case Op::kBackup: {
        CommandRun r = backup();
        ASSERT_EQ(r.status, 0) << r.out << server_->log();
        break;
      }
      case Op::kLoseAllBookmarks:
        for (const auto& b : a.bookmarks("tank/data")) a.zfsOk({"destroy", b});
        break;
      case Op::kLoseNewestBookmark:
        a.zfsOk({"destroy", a.bookmarks("tank/data").back()});
        break;
      case Op::kRollback: {
        // Back two backups.
        auto bms = a.bookmarks("tank/data");
        ASSERT_GE(bms.size(), 3u);
        std::string target = bms[bms.size() - 3];
        target[target.find('#')] = '@';
        // (-r takes the later snapshots and their bookmarks with it.)
        a.zfsOk({"rollback", "-r", target});
        break;
      }
      case Op::kKillAfterRecord: {
        // The run dies the moment it would make its bookmark: the server has
        // recorded the snapshot, the client does not know.
        std::string dir = a.zfsWrapper("killer", "if [ \"$1\" = bookmark ]; then kill -9 $PPID; exit 1; fi\n");
        CommandRun r = backup(0, dir);
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("✓ Snapshot uploaded successfully!"), std::string::npos) << r.out;
        break;
      }
      case Op::kTwoRunsInOneSecond: {
        if (machines_.size() < 2) {
          machines_.push_back(std::make_unique<ClientMachine>());
          machines_[1]->createDataset("tank/data", 12000, 2);
        }
        ClientMachine::waitForNextSecond();
        change(0);
        change(1);
        CommandRun r0, r1;
        std::thread t([&] { r1 = machines_[1]->floesend({"snap"}, env()); });
        r0 = machines_[0]->floesend({"snap"}, env());
        t.join();
        note(0, r0);
        note(1, r1);
        ASSERT_EQ(r0.status, 0) << r0.out;
        ASSERT_EQ(r1.status, 0) << r1.out;
        EXPECT_NE(lastLineAfter(r0.out, "  Storage key: "), lastLineAfter(r1.out, "  Storage key: "));
        break;
      }
      case Op::kRecordSaveFails: {
        size_t before = listed().size();
        sql("CREATE TRIGGER refuse_snapshots BEFORE INSERT ON snapshots BEGIN SELECT RAISE(FAIL, 'disk is full'); END;",
            "CREATE FUNCTION refuse_snapshot() RETURNS trigger LANGUAGE plpgsql AS $$"
            " BEGIN RAISE EXCEPTION 'disk is full'; END $$;"
            "CREATE TRIGGER refuse_snapshots BEFORE INSERT ON snapshots FOR EACH ROW EXECUTE FUNCTION refuse_snapshot()");
        CommandRun r = backup();
        sql("DROP TRIGGER refuse_snapshots;", "DROP TRIGGER refuse_snapshots ON snapshots; DROP FUNCTION refuse_snapshot()");
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("status 500"), std::string::npos) << r.out;
        EXPECT_EQ(listed().size(), before);
        break;
      }
      case Op::kStoreDown: {
        size_t before = listed().size();
        setStoreDown(true);
        CommandRun r = backup();
        setStoreDown(false);
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_EQ(listed().size(), before);
        break;
      }
    }
  }

  TempDir work_, wrapDir_;
  std::unique_ptr<S3Server> store_;
  std::string catalogueURL_;  // "" for the SQLite file
  std::unique_ptr<TcpProxy> proxy_;
  std::unique_ptr<FloekeepServer> server_;
  std::string cookie_;
  std::vector<std::unique_ptr<ClientMachine>> machines_;
  ClientMachine restorer_;  // restores go here, never onto a backed-up machine
  int restores_ = 0;
  std::map<std::string, Sent> sent_;
  int day_ = 0;
  int replacedForQuota_ = 0;
};

TEST_P(ChainScenario, EveryListedSnapshotRestoresAndBackupsGoOn) {
  const Step steps[] = {
      {"day 1 (full)", Op::kBackup},
      {"day 2", Op::kBackup},
      {"day 3", Op::kBackup},
      {"day 4", Op::kBackup},
      {"day 5", Op::kBackup},
      {"day 6", Op::kBackup},
      {"day 7: quota pressure", Op::kBackup},
      {"day 8", Op::kBackup},
      {"all bookmarks lost", Op::kLoseAllBookmarks},
      {"backup after losing all bookmarks", Op::kBackup},
      {"day 10", Op::kBackup},
      {"newest bookmark lost", Op::kLoseNewestBookmark},
      {"backup after losing the newest bookmark", Op::kBackup},
      {"day 12", Op::kBackup},
      {"rollback", Op::kRollback},
      {"backup after the rollback", Op::kBackup},
      {"run killed after the record, before the bookmark", Op::kKillAfterRecord},
      {"backup after the killed run", Op::kBackup},
      {"two runs in one second", Op::kTwoRunsInOneSecond},
      {"backup after two runs", Op::kBackup},
      {"record save fails", Op::kRecordSaveFails},
      {"backup after the failed save", Op::kBackup},
      {"store down", Op::kStoreDown},
      {"backup after the store is back", Op::kBackup},
      {"day 20", Op::kBackup},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    run(step);
    if (HasFatalFailure()) return;
    checkRestores(step.name);
    if (HasFatalFailure()) return;
  }
  // The quota was met by rotation (in the object store by replacing the
  // chain with a new full), never by refusing for good.
  EXPECT_NE(server_->log().find("Rotated out snapshot"), std::string::npos) << server_->log();
  if (GetParam().s3) {
    EXPECT_GT(replacedForQuota_, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ChainScenario,
                         ::testing::Values(BackendParam{"local", false}, BackendParam{"s3", true},
                                           BackendParam{"local_postgresql", false, true},
                                           BackendParam{"s3_postgresql", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace floe::testing
