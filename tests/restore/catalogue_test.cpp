// The catalogue and the stores, through the real binaries on both backends:
// a fresh or an older catalogue never costs a stored backup, `floekeep
// catalogue check` says where catalogue and store differ, `catalogue
// rebuild --apply` records what the stores hold and the catalogue lacks (and
// it restores exactly), and `floekeep verify` finds damage before a restore
// does.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>
#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "restore/restore_support.h"
#include "support/pgserver.h"
#include "server/storage/s3_client.h"
#include "server/storage/s3_listing.h"

namespace floe::testing {
namespace {

struct Backend {
  const char* name;
  bool s3;
};

class Catalogue : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam().s3) store_ = std::make_unique<S3Server>();
    bucket_ = "catalogue-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    machine_.createDataset("tank/data", 300000);
  }

  // A server on `dir` (its catalogue and pool), on this test's bucket.
  std::unique_ptr<Keeper> keeper(const std::string& dir, std::map<std::string, std::string> env = {}) {
    env["S3_BUCKET"] = bucket_;
    return std::make_unique<Keeper>(store_.get(), env, dir);
  }

  std::map<std::string, std::string> clientEnv(Keeper& k) {
    // The client keeps its snapshots: restores are compared with them.
    return {{"SERVER_URL", k.url()}, {"CLIENT_ID", "c1"}, {"API_KEY", "key-one"}, {"KEEP_LOCAL_SNAPSHOTS", "100"}};
  }

  // One backup after changing the data; the client's snapshot name.
  std::string backup(Keeper& k, int day) {
    machine_.writeData("tank/data", "day" + std::to_string(day) + ".bin", 40000 + 1000 * day, 100 + day);
    CommandRun r = machine_.floesend({"snap"}, clientEnv(k));
    EXPECT_EQ(r.status, 0) << r.out << k.log();
    return lastLineAfter(r.out, "✓ Created local snapshot: ");
  }

  nlohmann::json listed(Keeper& k) {
    CommandRun r = machine_.floesend({"list", "--json"}, clientEnv(k));
    EXPECT_EQ(r.status, 0) << r.out;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    return j.is_object() ? j["snapshots"] : nlohmann::json::array();
  }

  // Restores the snapshot (an id or "latest") and gives the content's digest.
  std::string restored(Keeper& k, const std::string& snapshot) {
    std::string target = "tank/restored" + std::to_string(restores_++);
    CommandRun r = machine_.floesend({"restore", snapshot, target}, clientEnv(k));
    EXPECT_EQ(r.status, 0) << r.out << k.log();
    return digest(target);
  }
  std::string digest(const std::string& name) { return trimmed(machine_.zfsOk({"standin-digest", name})); }

  // What the store holds for the client: object names or snapshot names.
  std::set<std::string> stored(Keeper& k) {
    std::set<std::string> out;
    if (GetParam().s3) {
      auto c = s3::Client::create(store_->endpoint(), store_->accessKey(), store_->secretKey(), false);
      if (!c.ok()) return out;
      auto names = s3::listObjectKeys(**c, bucket_, "c1/");
      if (names.ok()) out.insert(names->begin(), names->end());
      return out;
    }
    std::string text = k.runZfs({"list", "-H", "-t", "snapshot", "-o", "name", "-r", "backup/c1"}).out;
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      out.insert(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }

  std::unique_ptr<S3Server> store_;
  std::string bucket_;
  ClientMachine machine_;
  int restores_ = 0;
  static inline int counter_ = 0;
};

// Settings that let the sweep remove anything the rule allows at once: only
// the identity and the generation stand between a store and a deletion.
const std::map<std::string, std::string> kEagerSweep = {{"LEFTOVER_MIN_AGE", "0"}, {"SWEEP_INTERVAL", "1s"}};

TEST_P(Catalogue, AFreshCatalogueOnTheSameStoreRemovesNothing) {
  TempDir first, second;
  auto a = keeper(first.path());
  a->addClient("c1", "key-one", GetParam().name);
  std::vector<std::string> made;
  for (int day = 1; day <= 3; ++day) made.push_back(backup(*a, day));
  std::set<std::string> before = stored(*a);
  ASSERT_EQ(before.size(), 3u);

  // A second server, started from another folder on the same pool or
  // bucket, knows the same client.
  std::map<std::string, std::string> env = kEagerSweep;
  env["ZFS_STANDIN_ROOT"] = a->zfsRoot();
  auto b = keeper(second.path(), env);
  b->addClient("c1", "key-one", GetParam().name);
  ASSERT_TRUE(b->waitForLog("(written by another catalogue)")) << b->log();
  ASSERT_TRUE(b->waitForLog("Sweep: kept unrecorded snapshot", std::chrono::seconds(3)));
  EXPECT_EQ(b->log().find("Sweep: removed"), std::string::npos) << b->log();
  b.reset();

  EXPECT_EQ(stored(*a), before);
  EXPECT_EQ(restored(*a, "latest"), digest(made.back()));
  auto list = listed(*a);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(restored(*a, list[2]["snapshot_id"]), digest(made.front()));
}

TEST_P(Catalogue, AnOlderCopyRemovesNothingAndIsRebuiltFromTheStore) {
  TempDir dir;
  auto k = keeper(dir.path(), kEagerSweep);
  k->addClient("c1", "key-one", GetParam().name);
  std::vector<std::string> made;
  for (int day = 1; day <= 2; ++day) made.push_back(backup(*k, day));
  // An operator's copy of the live catalogue (sqlite3's online backup).
  k->sql(".backup '" + dir.file("copy.db") + "'");
  for (int day = 3; day <= 4; ++day) made.push_back(backup(*k, day));
  auto newer = listed(*k);
  ASSERT_EQ(newer.size(), 4u);

  // The copy from before the last two backups comes back.
  k->stop();
  for (const char* f : {"zfs-backup.db-wal", "zfs-backup.db-shm"}) std::filesystem::remove(dir.file(f));
  std::filesystem::copy_file(dir.file("copy.db"), dir.file("zfs-backup.db"),
                             std::filesystem::copy_options::overwrite_existing);
  k->start();
  ASSERT_TRUE(k->waitForLog("is older than what the store holds")) << k->log();
  ASSERT_TRUE(k->waitForLog("(the catalogue is older than the store)")) << k->log();
  EXPECT_EQ(k->log().find("Sweep: removed"), std::string::npos) << k->log();
  EXPECT_EQ(stored(*k).size(), 4u);
  k->stop();

  CommandRun check = k->floekeep({"catalogue", "check"});
  EXPECT_EQ(check.status, 1) << check.out << check.err;
  for (int i : {0, 1}) {
    std::string key = newer[i]["storage_key"];
    EXPECT_NE(check.out.find("unrecorded: "), std::string::npos) << check.out;
    EXPECT_NE(check.out.find(key + " of client c1 (written by this catalogue under generation"), std::string::npos)
        << check.out;
  }
  CommandRun dry = k->floekeep({"catalogue", "rebuild"});
  EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_NE(dry.out.find("2 streams would be recorded"), std::string::npos) << dry.out;
  EXPECT_EQ(k->floekeep({"catalogue", "check"}).status, 1) << "a rebuild without --apply changed something";
  CommandRun applied = k->floekeep({"catalogue", "rebuild", "--apply"});
  EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
  CommandRun clean = k->floekeep({"catalogue", "check"});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;

  k->start();
  auto rebuilt = listed(*k);
  ASSERT_EQ(rebuilt.size(), 4u) << rebuilt.dump();
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rebuilt[i]["snapshot_id"], newer[i]["snapshot_id"]);
    EXPECT_EQ(rebuilt[i]["restorable"], true) << rebuilt[i].dump();
  }
  EXPECT_EQ(restored(*k, "latest"), digest(made[3]));
  EXPECT_EQ(restored(*k, rebuilt[1]["snapshot_id"]), digest(made[2]));
  // The chain goes on from a rebuilt record.
  made.push_back(backup(*k, 5));
  EXPECT_EQ(restored(*k, "latest"), digest(made[4]));
  EXPECT_EQ(k->log().find("Sweep: removed"), std::string::npos) << k->log();
}

TEST_P(Catalogue, CheckReportsAStreamDeletedBehindTheServersBack) {
  TempDir dir;
  auto k = keeper(dir.path());
  k->addClient("c1", "key-one", GetParam().name);
  for (int day = 1; day <= 2; ++day) backup(*k, day);
  EXPECT_EQ(k->floekeep({"catalogue", "check"}).status, 0);
  auto list = listed(*k);
  std::string key = list[0]["storage_key"];
  if (GetParam().s3) {
    Bucket bucket(*store_, bucket_);
    bucket.remove(key);
  } else {
    ASSERT_EQ(k->runZfs({"destroy", key}).status, 0);
  }
  CommandRun check = k->floekeep({"catalogue", "check"});
  EXPECT_EQ(check.status, 1) << check.out;
  EXPECT_NE(check.out.find("missing: client c1 snapshot " + list[0]["snapshot_id"].get<std::string>()),
            std::string::npos)
      << check.out;
  // Verification finds it too, and from then on it is not offered as restorable.
  CommandRun verify = k->floekeep({"verify"});
  EXPECT_EQ(verify.status, 1) << verify.out;
  EXPECT_NE(verify.out.find(key + "): missing: "), std::string::npos) << verify.out;
  auto after = listed(*k);
  EXPECT_EQ(after[0]["restorable"], false) << after.dump();
  EXPECT_EQ(after[1]["restorable"], true) << after.dump();
}

// The same catalogue, copied from its SQLite file to PostgreSQL: a server on
// the copy knows every record as its own (same identity and generation: its
// sweep keeps and removes what the old one would), `catalogue check` is
// clean, every snapshot restores, backups go on; a second copy into the now
// filled target is refused and changes nothing.
class CataloguePostgres : public Catalogue {};

TEST_P(CataloguePostgres, CopiedFromSQLiteItChecksCleanRestoresAndGoesOn) {
  TempDir first, second;
  auto k = keeper(first.path());
  k->addClient("c1", "key-one", GetParam().name);
  std::vector<std::string> made;
  for (int day = 1; day <= 2; ++day) made.push_back(backup(*k, day));
  auto before = listed(*k);
  ASSERT_EQ(before.size(), 2u);
  const std::string zfsRoot = k->zfsRoot();
  k->stop();

  const std::string url = PgServer::shared().freshDatabase("copy");
  CommandRun copied = k->floekeep({"catalogue", "copy", "--from", "sqlite:" + first.file("zfs-backup.db"), "--to", url});
  ASSERT_EQ(copied.status, 0) << copied.out << copied.err;
  EXPECT_NE(copied.out.find("Catalogue copy: 1 clients, 2 snapshots, 1 administrators"), std::string::npos) << copied.out;
  // The password of the target is never printed.
  EXPECT_EQ(copied.out.find(url), std::string::npos) << copied.out;

  std::map<std::string, std::string> env = kEagerSweep;
  env["DATABASE_URL"] = url;
  env["ZFS_STANDIN_ROOT"] = zfsRoot;
  auto p = keeper(second.path(), env);
  CommandRun check = p->floekeep({"catalogue", "check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  auto after = listed(*p);
  ASSERT_EQ(after.size(), 2u) << after.dump();
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(after[i]["snapshot_id"], before[i]["snapshot_id"]);
    EXPECT_EQ(after[i]["storage_key"], before[i]["storage_key"]);
    EXPECT_EQ(after[i]["restorable"], true);
  }
  EXPECT_EQ(restored(*p, "latest"), digest(made[1]));
  EXPECT_EQ(restored(*p, after[1]["snapshot_id"]), digest(made[0]));
  made.push_back(backup(*p, 3));
  EXPECT_EQ(restored(*p, "latest"), digest(made[2]));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the sweep runs every second
  EXPECT_EQ(p->log().find("written by another catalogue"), std::string::npos) << p->log();
  EXPECT_EQ(p->log().find("Sweep: removed"), std::string::npos) << p->log();
  check = p->floekeep({"catalogue", "check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  CommandRun again = k->floekeep({"catalogue", "copy", "--from", "sqlite:" + first.file("zfs-backup.db"), "--to", url});
  EXPECT_EQ(again.status, 1) << again.out << again.err;
  EXPECT_NE(again.out.find("the target catalogue is not empty (1 clients, 3 snapshots, 1 admins"), std::string::npos)
      << again.out;
  EXPECT_EQ(listed(*p).size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Backends, CataloguePostgres, ::testing::Values(Backend{"local", false}, Backend{"s3", true}),
                         [](const auto& info) { return std::string(info.param.name); });
// Damage the store took silently: on S3 a byte flipped in a stored object
// (written straight into the gateway, past the server), on local storage a
// snapshot replaced by another of the same name. Verification finds it, the
// metrics count it, and the restore of it and of what builds on it is refused
// rather than handed to zfs recv.
TEST_P(Catalogue, DamageInTheStoreIsFoundByVerifyAndItsRestoreRefused) {
  TempDir dir;
  auto k = keeper(dir.path(), {{"METRICS_TOKEN", "scrape"}});
  k->addClient("c1", "key-one", GetParam().name);
  for (int day = 1; day <= 3; ++day) backup(*k, day);
  auto list = listed(*k);
  ASSERT_EQ(list.size(), 3u) << list.dump();
  // The middle one (newest first): the stream the newest builds on.
  std::string key = list[1]["storage_key"];
  std::string snapshot = list[1]["snapshot_id"];
  if (GetParam().s3) {
    Bucket bucket(*store_, bucket_);
    std::string bytes = bucket.get(key);
    ASSERT_GT(bytes.size(), 1000u);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
    bucket.put(key, bytes);
  } else {
    ASSERT_EQ(k->runZfs({"destroy", key}).status, 0);
    ASSERT_EQ(k->runZfs({"snapshot", key}).status, 0);
  }
  EXPECT_EQ(k->floekeep({"verify", "--client", "c1"}).status, 1);
  CommandRun again = k->floekeep({"verify"});
  EXPECT_EQ(again.status, 1) << again.out;
  EXPECT_NE(again.out.find(key + "): damaged: "), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("Verification: 3 of 3 streams checked, 2 sound, 1 damaged or missing"), std::string::npos)
      << again.out;

  HttpResponse m = httpGet(k->url("/metrics"), {"Authorization: Bearer scrape"});
  ASSERT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("floekeep_client_damaged_snapshots{client=\"c1\"} 1\n"), std::string::npos) << m.body;

  auto after = listed(*k);
  // Newest first. On S3 the newest builds on the damaged one; locally each
  // snapshot stands alone.
  EXPECT_EQ(after[0]["restorable"], !GetParam().s3) << after.dump();
  EXPECT_EQ(after[1]["restorable"], false) << after.dump();
  EXPECT_EQ(after[2]["restorable"], true) << after.dump();
  CommandRun r = machine_.floesend({"restore", snapshot, "tank/never"}, clientEnv(*k));
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE((r.out + r.err).find("cannot be restored: "), std::string::npos) << r.out << r.err;
  EXPECT_EQ(machine_.zfs({"list", "tank/never"}).status, 1) << "a refused restore left a dataset behind";
  // What is sound still restores.
  std::string first = list[2]["snapshot_id"];
  EXPECT_FALSE(restored(*k, first).empty());
}

// Multipart uploads the sweep may abort: only under this server's clients'
// prefixes, and only once past the floor; another tool's upload in the same
// bucket is never touched, however old.
TEST_P(Catalogue, TheSweepAbortsOnlyItsOwnOldMultipartUploads) {
  if (!GetParam().s3) GTEST_SKIP() << "multipart uploads are the object store's";
  TempDir dir;
  auto k = keeper(dir.path());
  k->addClient("c1", "key-one", "s3");
  backup(*k, 1);
  auto c = s3::Client::create(store_->endpoint(), store_->accessKey(), store_->secretKey(), false);
  ASSERT_TRUE(c.ok());
  for (const char* key : {"c1/abandoned-part", "other-tool/upload-in-progress", "c1x/not-this-client"}) {
    ASSERT_TRUE((*c)->createMultipartUpload(bucket_, key, "application/octet-stream").ok()) << key;
  }
  auto open = [&] {
    std::set<std::string> keys;
    auto uploads = s3::listOpenUploads(**c, bucket_);
    EXPECT_TRUE(uploads.ok());
    if (uploads.ok()) {
      for (const auto& u : *uploads) keys.insert(u.key);
    }
    return keys;
  };
  const std::set<std::string> all = {"c1/abandoned-part", "other-tool/upload-in-progress", "c1x/not-this-client"};
  // Young: a restart's sweep keeps them all.
  k->stop();
  k->start();
  ASSERT_TRUE(k->waitForLog("Sweep: done", std::chrono::seconds(20))) << k->log();
  EXPECT_EQ(open(), all);
  // Past a floor of a second (the store's clock says when each began): only
  // the client's own goes.
  k->stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  k = keeper(dir.path(), {{"LEFTOVER_MIN_AGE", "1s"}, {"RESUME_TTL", "1s"}});
  ASSERT_TRUE(k->waitForLog("Sweep: done", std::chrono::seconds(20))) << k->log();
  EXPECT_EQ(open(), (std::set<std::string>{"other-tool/upload-in-progress", "c1x/not-this-client"})) << k->log();
  EXPECT_EQ(listed(*k).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, Catalogue, ::testing::Values(Backend{"local", false}, Backend{"s3", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace floe::testing
