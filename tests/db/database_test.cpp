// The catalogue on both engines, SQLite on real temp files and PostgreSQL on
// a real server (a database per test): schema, seeding, every record
// operation, the row-mapping rules (via rows written with raw SQL), cascades
// and concurrent writers. What only one engine has (SQLite's files and
// journal modes) is tested on that one.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/json.h"
#include "server/api/records.h"
#include "common/timefmt.h"
#include "common/crypto.h"
#include "server/db/database.h"
#include "support/harness.h"
#include "support/pgserver.h"

namespace floe {
namespace {

using floe::testing::TempDir;
using namespace std::chrono_literals;

enum class Engine { kSqlite, kPostgres };

std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::kSqlite ? "SQLite" : "PostgreSQL";
}

// A store on a fresh file or database, plus a raw connection for writing
// rows the program itself would never write.
class DbTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (pg()) {
      location_ = floe::testing::PgServer::shared().freshDatabase("db");
    } else {
      location_ = dir_.file("test.db");
    }
    auto d = NewDatabase(location_);
    ASSERT_TRUE(d.ok()) << d.error().message();
    db_ = std::move(d).value();
    if (!pg()) {
      ASSERT_EQ(sqlite3_open(location_.c_str(), &raw_), SQLITE_OK);
      sqlite3_busy_timeout(raw_, 5000);
    }
  }
  void TearDown() override {
    if (raw_) sqlite3_close(raw_);
    if (db_) {
      EXPECT_TRUE(db_->Close().ok());
    }
  }

  bool pg() const { return GetParam() == Engine::kPostgres; }
  // The engine's own form of a statement where the two differ.
  std::string either(const std::string& sqlite, const std::string& postgres) const { return pg() ? postgres : sqlite; }

  void exec(const std::string& sql) {
    if (pg()) {
      try {
        floe::testing::pgExec(location_, sql);
      } catch (const std::exception& e) {
        FAIL() << e.what();
      }
      return;
    }
    char* err = nullptr;
    int rc = sqlite3_exec(raw_, sql.c_str(), nullptr, nullptr, &err);
    ASSERT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << sql;
  }
  std::string scalar(const std::string& sql) {
    if (pg()) return floe::testing::pgScalar(location_, sql);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    std::string out = "<none>";
    if (sqlite3_step(s) == SQLITE_ROW) {
      auto* t = sqlite3_column_text(s, 0);
      out = t ? reinterpret_cast<const char*>(t) : "<null>";
    }
    sqlite3_finalize(s);
    return out;
  }

  // The key is derived from the id, so a test can recompute the stored value: client("c") holds
  // hashAPIKey("key-c"). Without a second argument the client has no rotation policy.
  static ClientConfig client(const std::string& id, std::optional<RotationPolicy> p = std::nullopt) {
    ClientConfig c;
    c.ClientID = id;
    c.APIKey = hashAPIKey("key-" + id);
    c.MaxSizeBytes = 1000;
    c.Dataset = "tank/" + id;
    c.Enabled = true;
    c.StorageType = "s3";
    c.RotationPolicy = p;
    return c;
  }
  // The default time is taken anew at each call. StorageKey joins the two ids, so ("c", "s1")
  // gives "c/s1", and fields not set here keep the struct's defaults.
  static SnapshotMetadata snapshot(const std::string& clientID, const std::string& id, int64_t size,
                                   SysTime at = now()) {
    SnapshotMetadata m;
    m.ClientID = clientID;
    m.SnapshotID = id;
    m.Timestamp = toLocal(at);
    m.SizeBytes = size;
    m.DatasetName = "pool/data";
    m.StorageKey = clientID + "/" + id;
    m.StorageType = "s3";
    return m;
  }

  TempDir dir_;
  std::string location_;
  std::unique_ptr<Database> db_;
  sqlite3* raw_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Engines, DbTest, ::testing::Values(Engine::kSqlite, Engine::kPostgres), engineName);

// ---- opening ----

TEST(NewDatabaseTest, CreatesSchemaOnceAndKeepsRowsOnReopen) {
  TempDir dir;
  std::string path = dir.file("x.db");
  {
    auto d = NewDatabase(path);
    ASSERT_TRUE(d.ok()) << d.error().message();
    ASSERT_TRUE((*d)->CreateAdmin("root", "h", "admin").ok());
  }
  auto d = NewDatabase(path);
  ASSERT_TRUE(d.ok()) << d.error().message();
  auto a = (*d)->GetAdminByUsername("root");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->has_value());

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  std::set<std::string> names;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(raw, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'", -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) names.insert(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  sqlite3_finalize(s);
  sqlite3_close(raw);
  EXPECT_EQ(names, (std::set<std::string>{"admins", "admin_sessions", "clients", "snapshots", "catalogue",
                                          "resumable_uploads",
                                          "idx_snapshots_client_id", "idx_snapshots_timestamp",
                                          "idx_snapshots_state", "idx_snapshots_storage_key", "idx_snapshots_figures",
                                          "idx_admin_sessions_token"}));
}

// A file made before the chain columns existed: it opens, gains them, its
// rows read back without guids, and new rows keep theirs.
TEST(NewDatabaseTest, OlderFileGainsTheChainColumnsAndKeepsItsRows) {
  TempDir dir;
  std::string path = dir.file("old.db");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  const char* oldSchema =
      "CREATE TABLE clients (client_id TEXT PRIMARY KEY, api_key TEXT NOT NULL, max_size_bytes INTEGER NOT NULL"
      " DEFAULT 0, dataset TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, storage_type TEXT NOT NULL DEFAULT 's3',"
      " keep_hourly INTEGER DEFAULT 24, keep_daily INTEGER DEFAULT 7, keep_weekly INTEGER DEFAULT 4,"
      " keep_monthly INTEGER DEFAULT 12, created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
      " updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
      "CREATE TABLE snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, client_id TEXT NOT NULL,"
      " snapshot_id TEXT NOT NULL, timestamp DATETIME NOT NULL, size_bytes INTEGER NOT NULL DEFAULT 0,"
      " dataset_name TEXT NOT NULL, storage_key TEXT NOT NULL, storage_type TEXT NOT NULL,"
      " compressed INTEGER NOT NULL DEFAULT 0, incremental INTEGER NOT NULL DEFAULT 0, base_snapshot TEXT,"
      " created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
      " FOREIGN KEY (client_id) REFERENCES clients(client_id) ON DELETE CASCADE, UNIQUE(client_id, snapshot_id));"
      "INSERT INTO clients (client_id, api_key, dataset) VALUES ('c', 'h', 'tank/c');"
      "INSERT INTO snapshots (client_id, snapshot_id, timestamp, size_bytes, dataset_name, storage_key,"
      " storage_type, incremental) VALUES ('c', 'c/old.zfs', '2024-03-01 13:05:09', 7, 'tank/data', 'c/old.zfs',"
      " 's3', 1);";
  ASSERT_EQ(sqlite3_exec(raw, oldSchema, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);

  for (int start = 0; start < 2; ++start) {  // and again on a file that has them
    auto d = NewDatabase(path);
    ASSERT_TRUE(d.ok()) << d.error().message();
    auto rows = (*d)->GetSnapshotsByClient("c");
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_GE(rows->size(), 1u);
    const SnapshotMetadata& old = rows->back();
    EXPECT_EQ(old.SnapshotID, "c/old.zfs");
    EXPECT_TRUE(old.Incremental);
    EXPECT_FALSE(old.ToGuid.has_value());
    EXPECT_FALSE(old.FromGuid.has_value());
    EXPECT_EQ(old.ToName, "");
    EXPECT_GT(old.RowID, 0);
    if (start == 0) {
      SnapshotMetadata m = old;
      m.SnapshotID = m.StorageKey = "c/new.zfs";
      m.Timestamp = toLocal(now());
      m.ToGuid = 0xFEDCBA9876543210ull;  // above the signed range
      m.FromGuid = 0;
      m.ToName = "tank/data@backup_1";
      ASSERT_TRUE((*d)->SaveSnapshot(m).ok());
    }
    auto fresh = (*d)->GetSnapshotByID("c", "c/new.zfs");
    ASSERT_TRUE(fresh.ok() && fresh->has_value());
    EXPECT_EQ((*fresh)->ToGuid, 0xFEDCBA9876543210ull);
    EXPECT_EQ((*fresh)->FromGuid, 0u);
    EXPECT_EQ((*fresh)->ToName, "tank/data@backup_1");
    EXPECT_GT((*fresh)->RowID, old.RowID);
  }
}

// SQLite can create a missing file but not the folders above it. The exact message pins the step
// at which the failed open comes to light: enabling foreign keys, before any table is made.
TEST(NewDatabaseTest, MissingFolderFailsAtForeignKeyStep) {
  TempDir dir;
  auto d = NewDatabase(dir.file("no/such/dir/x.db"));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "failed to enable foreign keys: unable to open database file");
}

TEST(NewDatabaseTest, BrokenSchemaReportsTheFailingStep) {
  TempDir dir;
  std::string path = dir.file("x.db");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  // A view of that name makes the index statement on the table fail.
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t(a); CREATE VIEW snapshots AS SELECT a FROM t", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  auto d = NewDatabase(path);
  ASSERT_FALSE(d.ok());
  // rfind with start position 0 is a prefix test. The SQLite detail after the prefix is left open,
  // while the two outer steps named in it are fixed.
  EXPECT_EQ(d.error().message().rfind("failed to initialize tables: failed to create index: ", 0), 0u)
      << d.error().message();
}

TEST_P(DbTest, ForeignKeysHoldOnEveryPooledConnection) {
  // Many threads at once force several connections; each must cascade.
  ASSERT_TRUE(db_->SaveClient(client("c")).ok());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (!db_->SaveSnapshot(snapshot("c", "s" + std::to_string(t) + "-" + std::to_string(i), 1)).ok()) ++failures;
        // A snapshot of an unknown client must be refused on whichever connection runs it.
        if (db_->SaveSnapshot(snapshot("ghost", "g" + std::to_string(t) + "-" + std::to_string(i), 1)).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*db_->GetTotalSnapshotCount(), 80);
}

// ---- seeding and cleaning ----

TEST_P(DbTest, DefaultClientSeededOnlyIntoEmptyTable) {
  ASSERT_TRUE(db_->CreateDefaultClient("").ok());
  EXPECT_TRUE(db_->GetAllClients()->empty());

  ASSERT_TRUE(db_->CreateDefaultClient("secret").ok());
  auto c = db_->GetClient("client1");
  ASSERT_TRUE(c.ok() && c->has_value());
  const ClientConfig& got = **c;
  EXPECT_EQ(got.APIKey, hashAPIKey("secret"));
  EXPECT_EQ(got.MaxSizeBytes, 107374182400);
  EXPECT_EQ(got.Dataset, "backup/client1");
  EXPECT_TRUE(got.Enabled);
  EXPECT_EQ(got.StorageType, "s3");
  ASSERT_TRUE(got.RotationPolicy);
  EXPECT_EQ(got.RotationPolicy->KeepHourly, 24);
  EXPECT_EQ(got.RotationPolicy->KeepDaily, 7);
  EXPECT_EQ(got.RotationPolicy->KeepWeekly, 4);
  EXPECT_EQ(got.RotationPolicy->KeepMonthly, 12);

  // A later start with another key changes nothing.
  ASSERT_TRUE(db_->CreateDefaultClient("other").ok());
  EXPECT_EQ((*db_->GetClient("client1"))->APIKey, hashAPIKey("secret"));
  EXPECT_EQ(db_->GetAllClients()->size(), 1u);
}

TEST_P(DbTest, DefaultAdminSeededOnlyIntoEmptyTable) {
  ASSERT_TRUE(db_->CreateDefaultAdmin("").ok());
  EXPECT_TRUE(db_->GetAllAdmins()->empty());
  ASSERT_TRUE(db_->CreateDefaultAdmin("pw").ok());
  auto a = db_->GetAdminByUsername("admin");
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ((*a)->PasswordHash, hashAPIKey("pw"));
  EXPECT_EQ((*a)->Role, "admin");
  ASSERT_TRUE(db_->CreateDefaultAdmin("pw2").ok());
  EXPECT_EQ((*db_->GetAdminByUsername("admin"))->PasswordHash, hashAPIKey("pw"));
}

// Restores TZ when a test changes the server's local zone.
class ZoneGuard {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. tzset
  // then makes the C library take up the new zone.
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // TZ belongs to the whole process, so without this the changed zone would leak into later tests.
  // A variable that was not set before is removed rather than set to an empty text.
  ~ZoneGuard() {
    if (old_) setenv("TZ", old_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> old_;
};

TEST_P(DbTest, CleanExpiredSessionsComparesInstantsWhateverTheZone) {
  ZoneGuard zone("EST5");  // five hours behind UTC
  ASSERT_TRUE(db_->CreateAdmin("a", "h", "admin").ok());
  int64_t id = (*db_->GetAdminByUsername("a"))->ID;
  ASSERT_TRUE(db_->CreateSession(id, "future", now() + 1h).ok());
  ASSERT_TRUE(db_->CreateSession(id, "past", now() - 1min).ok());
  // Rows written in other zones: as texts these sort the wrong way round.
  auto write = [&](const std::string& token, SysTime at, int offset, const char* zoneName) {
    ZonedTime z{at, offset, zoneName};
    exec("INSERT INTO admin_sessions (admin_id, token, expires_at) VALUES (" + std::to_string(id) + ", '" +
         hashAPIKey(token) + "', '" + formatDbTime(z) + "')");
  };
  write("future-tokyo", now() + 1h, 9 * 3600, "JST");
  write("past-hawaii", now() - 1min, -10 * 3600, "HST");
  // CURRENT_TIMESTAMP form, UTC without zone: an hour ago.
  exec("INSERT INTO admin_sessions (admin_id, token, expires_at) VALUES (" + std::to_string(id) + ", '" +
       hashAPIKey("past-utc") + "', " +
       either("datetime('now', '-1 hour')",
              "to_char(now() AT TIME ZONE 'UTC' - interval '1 hour', 'YYYY-MM-DD HH24:MI:SS')") +
       ")");

  ASSERT_TRUE(db_->CleanExpiredSessions().ok());
  for (const char* kept : {"future", "future-tokyo"}) {
    auto s = db_->GetSessionByToken(kept);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_TRUE(s->has_value()) << kept;
  }
  for (const char* gone : {"past", "past-hawaii", "past-utc"}) {
    auto s = db_->GetSessionByToken(gone);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_FALSE(s->has_value()) << gone;
  }
}

// ---- clients ----

TEST_P(DbTest, ClientRoundTripsWithAndWithoutPolicy) {
  struct Case {
    const char* id;
    std::optional<RotationPolicy> policy;
  } cases[] = {
      {"none", std::nullopt},
      {"zeros", RotationPolicy{0, 0, 0, 0}},
      {"values", RotationPolicy{1, 2, 3, -4}},
  };
  for (const auto& c : cases) ASSERT_TRUE(db_->SaveClient(client(c.id, c.policy)).ok());
  for (const auto& c : cases) {
    auto got = db_->GetClient(c.id);
    ASSERT_TRUE(got.ok() && got->has_value()) << c.id;
    EXPECT_EQ((*got)->ClientID, c.id);
    EXPECT_EQ((*got)->APIKey, hashAPIKey(std::string("key-") + c.id));
    EXPECT_EQ((*got)->Dataset, std::string("tank/") + c.id);
    EXPECT_EQ((*got)->RotationPolicy.has_value(), c.policy.has_value()) << c.id;
    if (c.policy) {
      EXPECT_EQ((*got)->RotationPolicy->KeepHourly, c.policy->KeepHourly);
      EXPECT_EQ((*got)->RotationPolicy->KeepMonthly, c.policy->KeepMonthly);
    }
  }
  EXPECT_EQ(db_->GetAllClients()->size(), 3u);
  auto missing = db_->GetClient("nobody");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST_P(DbTest, ClientRowMapping) {
  exec("INSERT INTO clients (client_id, api_key, max_size_bytes, dataset, enabled, storage_type,"
       " keep_hourly, keep_daily, keep_weekly, keep_monthly) VALUES"
       " ('daily', 'h', 5, 'd', 1, 'local', NULL, 3, NULL, NULL),"
       " ('nullpol', 'h', 5, 'd', 1, 's3', NULL, NULL, NULL, NULL),"
       " ('two', 'h', 5, 'd', 2, 's3', 24, 7, 4, 12),"
       " ('zero', 'h', 5, 'd', 0, 's3', 24, 7, 4, 12)");
  auto daily = *db_->GetClient("daily");
  ASSERT_TRUE(daily && daily->RotationPolicy);
  EXPECT_EQ(daily->RotationPolicy->KeepHourly, 0);
  EXPECT_EQ(daily->RotationPolicy->KeepDaily, 3);
  EXPECT_EQ(daily->RotationPolicy->KeepWeekly, 0);
  EXPECT_EQ(daily->RotationPolicy->KeepMonthly, 0);
  EXPECT_EQ(daily->StorageType, "local");
  EXPECT_FALSE((*db_->GetClient("nullpol"))->RotationPolicy);
  EXPECT_TRUE(daily->Enabled);
  EXPECT_FALSE((*db_->GetClient("two"))->Enabled);
  EXPECT_FALSE((*db_->GetClient("zero"))->Enabled);
}

TEST_P(DbTest, UnmappableClientRowFailsTheWholeRead) {
  if (pg()) GTEST_SKIP() << "PostgreSQL's typed columns refuse such a row when it is written";
  ASSERT_TRUE(db_->SaveClient(client("good")).ok());
  exec("INSERT INTO clients (client_id, api_key, max_size_bytes, dataset) VALUES ('bad', 'h', 'lots', 'd')");
  EXPECT_FALSE(db_->GetAllClients().ok());
  EXPECT_FALSE(db_->GetClient("bad").ok());
  EXPECT_TRUE(db_->GetClient("good").ok());
}

TEST_P(DbTest, SaveClientUpdatesInPlaceKeepingCreatedAtAndSnapshots) {
  ASSERT_TRUE(db_->SaveClient(client("c", RotationPolicy{1, 1, 1, 1})).ok());
  ASSERT_TRUE(db_->SaveSnapshot(snapshot("c", "s1", 100)).ok());
  ASSERT_TRUE(db_->SaveSnapshot(snapshot("c", "s2", 50)).ok());
  exec("UPDATE clients SET created_at = '2000-01-01 00:00:00', updated_at = '2000-01-01 00:00:00'");

  ClientConfig changed = client("c");  // no policy now
  changed.APIKey = hashAPIKey("new");
  changed.Enabled = false;
  changed.MaxSizeBytes = 7;
  ASSERT_TRUE(db_->SaveClient(changed).ok());

  auto got = **db_->GetClient("c");
  EXPECT_EQ(got.APIKey, hashAPIKey("new"));
  EXPECT_FALSE(got.Enabled);
  EXPECT_EQ(got.MaxSizeBytes, 7);
  EXPECT_FALSE(got.RotationPolicy);
  EXPECT_EQ(scalar("SELECT created_at FROM clients WHERE client_id = 'c'"), "2000-01-01 00:00:00");
  EXPECT_NE(scalar("SELECT updated_at FROM clients WHERE client_id = 'c'"), "2000-01-01 00:00:00");
  EXPECT_EQ(db_->GetSnapshotsByClient("c")->size(), 2u);
  EXPECT_EQ(*db_->GetClientUsage("c"), 150);
}

TEST_P(DbTest, ValuesAreBoundNotSpliced) {
  std::string id = "x'); DROP TABLE clients; --";
  ASSERT_TRUE(db_->SaveClient(client(id)).ok());
  ASSERT_TRUE(db_->SaveSnapshot(snapshot(id, "it's", 1)).ok());
  EXPECT_EQ((*db_->GetClient(id))->ClientID, id);
  EXPECT_TRUE(db_->GetSnapshotByID(id, "it's")->has_value());
  EXPECT_EQ(db_->GetAllClients()->size(), 1u);
}

// The listing's filter values are bound too: a value with SQL in it matches
// only a row holding that very text.
TEST_P(DbTest, ListingFiltersAreBoundNotSpliced) {
  const std::string id = "x' OR '1'='1";
  ASSERT_TRUE(db_->SaveClient(client(id)).ok());
  ASSERT_TRUE(db_->SaveClient(client("other")).ok());
  ASSERT_TRUE(db_->SaveSnapshot(snapshot(id, "mine", 1)).ok());
  ASSERT_TRUE(db_->SaveSnapshot(snapshot("other", "theirs", 2)).ok());
  auto page = db_->GetSnapshotsPage({id, ""}, std::nullopt, 10);
  ASSERT_TRUE(page.ok()) << page.error().message();
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].SnapshotID, "mine");
  EXPECT_EQ(*db_->CountSnapshots({id, ""}), 1);
  EXPECT_EQ(*db_->CountSnapshots({"", "' OR 1=1 --"}), 0);
  EXPECT_EQ(*db_->CountSnapshots({}), 2);
  EXPECT_EQ((*db_->GetClientFiguresOf(id))->UsedBytes, 1);
  EXPECT_FALSE(db_->GetClientFiguresOf("nobody")->has_value());
  EXPECT_EQ(*db_->GetClientCount(), 2);
}

TEST_P(DbTest, DeleteClientCascadesToSnapshots) {
  ASSERT_TRUE(db_->SaveClient(client("a")).ok());
  ASSERT_TRUE(db_->SaveClient(client("b")).ok());
  ASSERT_TRUE(db_->SaveSnapshot(snapshot("a", "1", 1)).ok());
  ASSERT_TRUE(db_->SaveSnapshot(snapshot("a", "2", 1)).ok());
  ASSERT_TRUE(db_->SaveSnapshot(snapshot("b", "1", 1)).ok());
  ASSERT_TRUE(db_->DeleteClient("a").ok());
  ASSERT_TRUE(db_->DeleteClient("never-there").ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM snapshots WHERE client_id = 'a'"), "0");
  EXPECT_EQ(*db_->GetTotalSnapshotCount(), 1);
  EXPECT_FALSE(db_->GetClient("a")->has_value());
}

// ---- snapshots ----

TEST_P(DbTest, SnapshotRoundTripAndConstraints) {
  ASSERT_TRUE(db_->SaveClient(client("c")).ok());
  SnapshotMetadata m = snapshot("c", "backup_1", 1234);
  m.Compressed = true;
  m.Incremental = true;
  m.BaseSnapshot = "backup_0";
  m.StorageType = "local";
  ASSERT_TRUE(db_->SaveSnapshot(m).ok());

  auto got = db_->GetSnapshotByID("c", "backup_1");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->SizeBytes, 1234);
  EXPECT_TRUE((*got)->Compressed);
  EXPECT_TRUE((*got)->Incremental);
  EXPECT_EQ((*got)->BaseSnapshot, "backup_0");
  EXPECT_EQ((*got)->StorageKey, "c/backup_1");
  EXPECT_EQ((*got)->StorageType, "local");
  EXPECT_EQ((*got)->DatasetName, "pool/data");
  EXPECT_EQ((*got)->Timestamp.instant, m.Timestamp.instant);

  SnapshotMetadata dup = m;
  dup.SizeBytes = 1;
  auto st = db_->SaveSnapshot(dup);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find(either("UNIQUE constraint failed", "duplicate key value violates unique constraint")),
            std::string::npos)
      << st.error().message();
  EXPECT_EQ((**db_->GetSnapshotByID("c", "backup_1")).SizeBytes, 1234);

  auto orphan = db_->SaveSnapshot(snapshot("ghost", "x", 1));
  ASSERT_FALSE(orphan.ok());
  EXPECT_NE(orphan.error().message().find(either("FOREIGN KEY constraint failed", "violates foreign key constraint")),
            std::string::npos)
      << orphan.error().message();

  EXPECT_FALSE(db_->GetSnapshotByID("c", "nope")->has_value());
  ASSERT_TRUE(db_->DeleteSnapshot("c", "nope").ok());
  ASSERT_TRUE(db_->DeleteSnapshot("c", "backup_1").ok());
  EXPECT_FALSE(db_->GetSnapshotByID("c", "backup_1")->has_value());
}

TEST_P(DbTest, SnapshotRowMapping) {
  ASSERT_TRUE(db_->SaveClient(client("c")).ok());
  exec("INSERT INTO snapshots (client_id, snapshot_id, timestamp, size_bytes, dataset_name, storage_key,"
       " storage_type, compressed, incremental, base_snapshot) VALUES"
       " ('c', 'nullbase', '2024-03-01 13:05:09', 1, 'd', 'k', 's3', 2, 1, NULL)");
  auto s = **db_->GetSnapshotByID("c", "nullbase");
  EXPECT_EQ(s.BaseSnapshot, "");
  EXPECT_FALSE(s.Compressed);
  EXPECT_TRUE(s.Incremental);

  exec("INSERT INTO snapshots (client_id, snapshot_id, timestamp, size_bytes, dataset_name, storage_key,"
       " storage_type) VALUES ('c', 'badtime', 'yesterday', 1, 'd', 'k', 's3')");
  EXPECT_FALSE(db_->GetSnapshotsByClient("c").ok());
  EXPECT_FALSE(db_->GetAllSnapshots().ok());
  EXPECT_FALSE(db_->GetOldestSnapshots("c", 10).ok());
  EXPECT_FALSE(db_->GetSnapshotByID("c", "badtime").ok());
  // Reads that do not map rows are unaffected.
  EXPECT_EQ(*db_->GetClientUsage("c"), 2);
}

TEST_P(DbTest, StoredTimesReadBackByTheReadingRules) {
  ASSERT_TRUE(db_->SaveClient(client("c")).ok());
  struct Case {
    const char* stored;
    const char* utc;  // expected instant as RFC 3339 in UTC
    const char* json; // as written back in JSON (its own offset)
  } cases[] = {
      {"2024-03-01 14:05:09.25 +0100 CET m=+12.5", "2024-03-01T13:05:09.25Z", "2024-03-01T14:05:09.25+01:00"},
      {"2024-03-01 14:05:09.25 +0100 CET", "2024-03-01T13:05:09.25Z", "2024-03-01T14:05:09.25+01:00"},
      {"2024-03-01 13:05:09", "2024-03-01T13:05:09Z", "2024-03-01T13:05:09Z"},
      {"2024-03-01T13:05:09Z", "2024-03-01T13:05:09Z", "2024-03-01T13:05:09Z"},
      {"2024-03-01 08:05:09-05:00", "2024-03-01T13:05:09Z", "2024-03-01T08:05:09-05:00"},
      {"2024-03-01 13:05", "2024-03-01T13:05:00Z", "2024-03-01T13:05:00Z"},
      {"2024-03-01", "2024-03-01T00:00:00Z", "2024-03-01T00:00:00Z"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "t" + std::to_string(n++);
    exec("INSERT INTO snapshots (client_id, snapshot_id, timestamp, size_bytes, dataset_name, storage_key,"
         " storage_type) VALUES ('c', '" + id + "', '" + c.stored + "', 1, 'd', 'k', 's3')");
    auto got = db_->GetSnapshotByID("c", id);
    ASSERT_TRUE(got.ok()) << c.stored << ": " << got.error().message();
    ZonedTime utc{(*got)->Timestamp.instant, 0, "UTC"};
    EXPECT_EQ(formatRFC3339(utc), c.utc) << c.stored;
    EXPECT_EQ(formatRFC3339((*got)->Timestamp), c.json) << c.stored;
  }
}

TEST_P(DbTest, SnapshotListsOrderAndLimit) {
  ASSERT_TRUE(db_->SaveClient(client("c")).ok());
  ASSERT_TRUE(db_->SaveClient(client("d")).ok());
  SysTime base = now() - 1000h;
  // Recorded in the order of their names, with times all over the place (a
  // clock stepped back, the repeated hour of a DST change): "newest" and
  // "oldest" are the record order, never the recorded time.
  for (int i = 0; i < 150; ++i) {
    int k = (i * 37) % 150;
    ASSERT_TRUE(db_->SaveSnapshot(snapshot("c", "s" + std::to_string(i), 10, base + std::chrono::hours(k))).ok());
  }
  ASSERT_TRUE(db_->SaveSnapshot(snapshot("d", "only", 5, base + 500h)).ok());

  auto oldest = db_->GetOldestSnapshots("c", 100);
  ASSERT_TRUE(oldest.ok());
  ASSERT_EQ(oldest->size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ((*oldest)[i].SnapshotID, "s" + std::to_string(i));

  auto byClient = db_->GetSnapshotsByClient("c");
  ASSERT_EQ(byClient->size(), 150u);
  EXPECT_EQ(byClient->front().SnapshotID, "s149");
  EXPECT_EQ(byClient->back().SnapshotID, "s0");

  auto all = db_->GetAllSnapshots();
  ASSERT_EQ(all->size(), 151u);
  EXPECT_EQ(all->front().SnapshotID, "only");

  EXPECT_TRUE(db_->GetSnapshotsByClient("nobody")->empty());
  EXPECT_TRUE(db_->GetOldestSnapshots("nobody", 5)->empty());
  EXPECT_EQ(*db_->GetClientUsage("c"), 1500);
  EXPECT_EQ(*db_->GetTotalStorageUsed(), 1505);
  EXPECT_EQ(*db_->GetTotalSnapshotCount(), 151);
}

// Pages newest first by row id, filtered by client and dataset (each "" for
// all), and the keys of a listing that records name, deleting ones too.
TEST_P(DbTest, PagesCountsAndRecordedKeys) {
  ASSERT_TRUE(db_->SaveClient(client("c")).ok());
  ASSERT_TRUE(db_->SaveClient(client("d")).ok());
  for (int i = 0; i < 7; ++i) {
    SnapshotMetadata m = snapshot(i % 2 ? "d" : "c", "s" + std::to_string(i), 1);
    m.DatasetName = i < 4 ? "pool/a" : "pool/b";
    ASSERT_TRUE(db_->SaveSnapshot(m).ok());
  }
  ASSERT_TRUE(db_->MarkSnapshotDeleting("c", "s6").ok());
  auto ids = [](const Result<std::vector<SnapshotMetadata>>& rows) {
    std::string out;
    for (const auto& r : *rows) out += r.SnapshotID + " ";
    return out;
  };
  struct Case {
    const char* client;
    const char* dataset;
    int page;
    const char* want;
    int64_t total;
  } cases[] = {
      {"", "", 10, "s5 s4 s3 s2 s1 s0 ", 6}, {"c", "", 10, "s4 s2 s0 ", 3}, {"", "pool/b", 10, "s5 s4 ", 2},
      {"d", "pool/a", 10, "s3 s1 ", 2},      {"", "", 2, "s5 s4 ", 6},      {"nobody", "", 10, "", 0},
  };
  for (const auto& c : cases) {
    auto page = db_->GetSnapshotsPage(c.client, c.dataset, 0, c.page);
    ASSERT_TRUE(page.ok()) << page.error().message();
    EXPECT_EQ(ids(page), c.want) << c.client << "/" << c.dataset;
    EXPECT_EQ(*db_->CountSnapshots(c.client, c.dataset), c.total) << c.client << "/" << c.dataset;
  }
  // The next page starts below the last row id of the one before.
  auto first = db_->GetSnapshotsPage("", "", 0, 4);
  auto rest = db_->GetSnapshotsPage("", "", first->back().RowID, 4);
  EXPECT_EQ(ids(rest), "s1 s0 ");

  std::vector<std::string> keys = {"c/s0", "c/s6", "c/never", "d/s1"};
  for (int i = 0; i < 1200; ++i) keys.push_back("x/" + std::to_string(i));  // past one batch of parameters
  auto known = db_->RecordedKeys(keys);
  ASSERT_TRUE(known.ok()) << known.error().message();
  EXPECT_EQ(std::set<std::string>(known->begin(), known->end()), (std::set<std::string>{"c/s0", "c/s6", "d/s1"}));
  EXPECT_TRUE(db_->RecordedKeys({})->empty());
}

TEST_P(DbTest, TotalsOnEmptyTablesAreZero) {
  EXPECT_EQ(*db_->GetClientUsage("nobody"), 0);
  EXPECT_EQ(*db_->GetTotalStorageUsed(), 0);
  EXPECT_EQ(*db_->GetTotalSnapshotCount(), 0);
  EXPECT_TRUE(db_->GetAllSnapshots()->empty());
  EXPECT_TRUE(db_->GetAllClients()->empty());
}

TEST_P(DbTest, ConcurrentWritersWaitInsteadOfFailing) {
  ASSERT_TRUE(db_->SaveClient(client("c")).ok());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto st = db_->SaveSnapshot(snapshot("c", std::to_string(t) + "." + std::to_string(i), 1));
        if (!st.ok()) ++failures;
        ClientConfig c = client("c");
        c.MaxSizeBytes = t * 100 + i;
        if (!db_->SaveClient(c).ok()) ++failures;
        if (!db_->GetClientUsage("c").ok()) ++failures;
      }
    });
  }
  // A second store on the same file, as a second process would be.
  auto other = NewDatabase(location_);
  ASSERT_TRUE(other.ok());
  for (int i = 0; i < 20; ++i) {
    if (!(*other)->SaveSnapshot(snapshot("c", "other." + std::to_string(i), 1)).ok()) ++failures;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*db_->GetTotalSnapshotCount(), 260);
}

TEST_P(DbTest, ReadersSeeTheLastCommitWhileAWriterHoldsItsLock) {
  ASSERT_TRUE(db_->SaveClient(client("c")).ok());
  ASSERT_TRUE(db_->SaveSnapshot(snapshot("c", "one", 1)).ok());
  const std::string insert =
      "INSERT INTO snapshots (client_id, snapshot_id, timestamp, size_bytes, dataset_name, storage_key, "
      "storage_type, compressed, incremental, base_snapshot) "
      "VALUES ('c', 'two', '2025-01-01T00:00:00Z', 1, 'd', 'k', 'local', 0, 0, '')";
  if (!pg()) {
    EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
    // An exclusive write transaction, as an upload's record write holds while
    // it commits: with a rollback journal every reader would wait on it.
    exec("BEGIN EXCLUSIVE");
    exec(insert);
  }
  // PostgreSQL: a writer's transaction open on another connection, with the
  // table's write lock taken.
  std::unique_ptr<floe::testing::PgSession> writer;
  if (pg()) {
    writer = std::make_unique<floe::testing::PgSession>(location_);
    writer->exec("BEGIN");
    writer->exec("LOCK TABLE snapshots IN EXCLUSIVE MODE");
    writer->exec(insert);
  }
  auto count = db_->GetTotalSnapshotCount();
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_EQ(*count, 1);
  if (pg()) {
    writer->exec("COMMIT");
  } else {
    exec("COMMIT");
  }
  EXPECT_EQ(*db_->GetTotalSnapshotCount(), 2);
}

TEST(NewDatabaseTest, OlderFileGetsTheCodecColumnAndItsRowsReadAsLz4) {
  TempDir dir;
  std::string path = dir.file("old.db");
  // The snapshots table as files written before the codec was recorded have it.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  const char* old =
      "CREATE TABLE clients (client_id TEXT PRIMARY KEY, api_key TEXT NOT NULL, max_size_bytes INTEGER NOT NULL "
      "DEFAULT 0, dataset TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, storage_type TEXT NOT NULL DEFAULT 's3', "
      "keep_hourly INTEGER DEFAULT 24, keep_daily INTEGER DEFAULT 7, keep_weekly INTEGER DEFAULT 4, keep_monthly "
      "INTEGER DEFAULT 12, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT "
      "CURRENT_TIMESTAMP);"
      "CREATE TABLE snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, client_id TEXT NOT NULL, snapshot_id TEXT NOT "
      "NULL, timestamp DATETIME NOT NULL, size_bytes INTEGER NOT NULL DEFAULT 0, dataset_name TEXT NOT NULL, "
      "storage_key TEXT NOT NULL, storage_type TEXT NOT NULL, compressed INTEGER NOT NULL DEFAULT 0, incremental "
      "INTEGER NOT NULL DEFAULT 0, base_snapshot TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, FOREIGN KEY "
      "(client_id) REFERENCES clients(client_id) ON DELETE CASCADE, UNIQUE(client_id, snapshot_id));"
      "INSERT INTO clients (client_id, api_key, dataset) VALUES ('c', 'h', 'pool/c');"
      "INSERT INTO snapshots (client_id, snapshot_id, timestamp, size_bytes, dataset_name, storage_key, "
      "storage_type, compressed, incremental, base_snapshot) VALUES "
      "('c', 'lz4-old', '2024-01-01T00:00:00Z', 1, 'd', 'c/a.zfs.lz4', 's3', 1, 0, ''),"
      "('c', 'raw-old', '2024-01-02T00:00:00Z', 1, 'd', 'c/b.zfs', 's3', 0, 0, '')";
  ASSERT_EQ(sqlite3_exec(raw, old, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);

  for (int open = 0; open < 2; ++open) {  // adding the column happens once
    auto d = NewDatabase(path);
    ASSERT_TRUE(d.ok()) << d.error().message();
    if (open == 0) {
      SnapshotMetadata z;
      z.ClientID = "c";
      z.SnapshotID = "zstd-new";
      z.Timestamp = toLocal(now());
      z.DatasetName = "d";
      z.StorageKey = "c/c.zfs.zst";
      z.StorageType = "s3";
      z.Compressed = true;
      z.Codec = "zstd";
      ASSERT_TRUE((*d)->SaveSnapshot(z).ok());
    }
    auto rows = (*d)->GetSnapshotsByClient("c");
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    std::map<std::string, std::string> codecs;
    for (const auto& r : *rows) codecs[r.SnapshotID] = r.Codec;
    EXPECT_EQ(codecs, (std::map<std::string, std::string>{{"lz4-old", "lz4"}, {"raw-old", ""}, {"zstd-new", "zstd"}}));
  }
}

TEST(NewDatabaseTest, FileWithARollbackJournalKeepsItsRowsAndSwitchesToWal) {
  TempDir dir;
  std::string path = dir.file("old.db");
  {
    auto d = NewDatabase(path);
    ASSERT_TRUE(d.ok()) << d.error().message();
    ASSERT_TRUE((*d)->CreateAdmin("root", "h", "admin").ok());
    ASSERT_TRUE((*d)->Close().ok());
  }
  // Back to the journal mode of files written before.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);

  auto d = NewDatabase(path);
  ASSERT_TRUE(d.ok()) << d.error().message();
  auto a = (*d)->GetAdminByUsername("root");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->has_value());
  ASSERT_TRUE((*d)->CreateAdmin("second", "h", "admin").ok());
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &s, nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))), "wal");
  sqlite3_finalize(s);
  sqlite3_close(raw);
}

// Tables made before the later columns (as an older server made them on
// PostgreSQL) gain them at the next start, and their rows stay readable.
TEST(PostgresSchemaTest, OlderTablesGainTheLaterColumnsAndKeepTheirRows) {
  std::string url = floe::testing::PgServer::shared().freshDatabase("old");
  floe::testing::pgExec(url,
                        "CREATE TABLE clients (client_id TEXT PRIMARY KEY, api_key TEXT NOT NULL, max_size_bytes BIGINT"
                        " NOT NULL DEFAULT 0, dataset TEXT NOT NULL, enabled BIGINT NOT NULL DEFAULT 1, storage_type"
                        " TEXT NOT NULL DEFAULT 's3', keep_hourly BIGINT DEFAULT 24, keep_daily BIGINT DEFAULT 7,"
                        " keep_weekly BIGINT DEFAULT 4, keep_monthly BIGINT DEFAULT 12, created_at TEXT, updated_at TEXT);"
                        "CREATE TABLE snapshots (id BIGSERIAL PRIMARY KEY, client_id TEXT NOT NULL REFERENCES"
                        " clients(client_id) ON DELETE CASCADE, snapshot_id TEXT NOT NULL, timestamp TEXT NOT NULL,"
                        " size_bytes BIGINT NOT NULL DEFAULT 0, dataset_name TEXT NOT NULL, storage_key TEXT NOT NULL,"
                        " storage_type TEXT NOT NULL, compressed BIGINT NOT NULL DEFAULT 0, incremental BIGINT NOT NULL"
                        " DEFAULT 0, base_snapshot TEXT, created_at TEXT, UNIQUE(client_id, snapshot_id));"
                        "INSERT INTO clients (client_id, api_key, dataset) VALUES ('c', 'h', 'tank/c');"
                        "INSERT INTO snapshots (client_id, snapshot_id, timestamp, size_bytes, dataset_name,"
                        " storage_key, storage_type, compressed) VALUES ('c', 'old', '2024-03-01 13:05:09', 7, 'd',"
                        " 'c/old.zfs.lz4', 's3', 1)");
  for (int start = 0; start < 2; ++start) {
    auto d = NewDatabase(url);
    ASSERT_TRUE(d.ok()) << d.error().message();
    auto old = (*d)->GetSnapshotByID("c", "old");
    ASSERT_TRUE(old.ok()) << old.error().message();
    ASSERT_TRUE(old->has_value());
    EXPECT_EQ((*old)->Codec, "lz4");
    EXPECT_FALSE((*old)->ToGuid.has_value());
    EXPECT_EQ((*old)->VerifyResult, "");
    auto c = (*d)->GetClient("c");
    ASSERT_TRUE(c.ok() && c->has_value());
    EXPECT_EQ((*c)->RotationPolicy->KeepLast, 0);
    EXPECT_FALSE((*c)->MinRetentionSeconds.has_value());
  }
  EXPECT_EQ(floe::testing::pgScalar(url, "SELECT data_type FROM information_schema.columns"
                                         " WHERE table_name = 'snapshots' AND column_name = 'estimated_size'"),
            "bigint");
}

TEST(PostgresSchemaTest, AnUnreachableServerFailsAtConnecting) {
  int port = floe::testing::freePort();
  auto d = NewDatabase("postgresql://floe:x@127.0.0.1:" + std::to_string(port) + "/floe?connect_timeout=2");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message().rfind("failed to connect: ", 0), 0u) << d.error().message();
}

// ---- JSON forms ----

TEST_P(DbTest, JsonFormsLeaveOutAbsentParts) {
  ClientConfig c = client("c");
  EXPECT_EQ(json::encode(toJSON(c)),
            "{\"client_id\":\"c\",\"api_key\":\"" + hashAPIKey("key-c") +
                "\",\"max_size_bytes\":1000,\"dataset\":\"tank/c\",\"enabled\":true,\"storage_type\":\"s3\"}\n");
  c.RotationPolicy = RotationPolicy{1, 2, 3, 4};
  EXPECT_NE(json::encode(toJSON(c)).find(
                ",\"rotation_policy\":{\"keep_hourly\":1,\"keep_daily\":2,\"keep_weekly\":3,\"keep_monthly\":4}}"),
            std::string::npos);

  SnapshotMetadata s;
  s.ClientID = "c";
  s.SnapshotID = "s";
  s.Timestamp = ZonedTime{SysTime(std::chrono::seconds(1709298309)) + std::chrono::milliseconds(250), 3600, "CET"};
  s.SizeBytes = 9;
  s.DatasetName = "p/d";
  s.StorageKey = "c/s";
  s.StorageType = "s3";
  EXPECT_EQ(json::encode(toJSON(s)),
            "{\"client_id\":\"c\",\"snapshot_id\":\"s\",\"timestamp\":\"2024-03-01T14:05:09.25+01:00\","
            "\"size_bytes\":9,\"dataset_name\":\"p/d\",\"storage_key\":\"c/s\",\"storage_type\":\"s3\","
            "\"compressed\":false,\"incremental\":false}\n");
  s.BaseSnapshot = "b";
  EXPECT_NE(json::encode(toJSON(s)).find(",\"incremental\":false,\"base_snapshot\":\"b\"}"), std::string::npos);
}

// ---- administrators and sessions ----

TEST_P(DbTest, AdminOperations) {
  ASSERT_TRUE(db_->CreateAdmin("admin", "h1", "admin").ok());
  ASSERT_TRUE(db_->CreateAdmin("zed", "h2", "auditor").ok());
  auto dup = db_->CreateAdmin("admin", "other", "x");
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().message().find(either("UNIQUE constraint failed: admins.username",
                                              "duplicate key value violates unique constraint \"admins_username_key\"")),
            std::string::npos)
      << dup.error().message();
  EXPECT_EQ((*db_->GetAdminByUsername("admin"))->PasswordHash, "h1");
  EXPECT_FALSE(db_->GetAdminByUsername("Admin")->has_value());

  auto all = db_->GetAllAdmins();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_LT((*all)[0].ID, (*all)[1].ID);
  EXPECT_EQ((*all)[0].Username, "admin");
  EXPECT_EQ((*all)[1].PasswordHash, "h2");
  EXPECT_EQ((*all)[1].Role, "auditor");
  // CURRENT_TIMESTAMP reads back as a UTC time of about now.
  EXPECT_EQ((*all)[0].CreatedAt.offsetSeconds, 0);
  EXPECT_LT(std::chrono::abs((*all)[0].CreatedAt.instant - now()), std::chrono::minutes(1));

  int64_t zed = (*all)[1].ID;
  exec("UPDATE admins SET updated_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(db_->UpdateAdminPassword(zed, "h3").ok());
  auto z = **db_->GetAdminByID(zed);
  EXPECT_EQ(z.PasswordHash, "h3");
  EXPECT_GT(z.UpdatedAt.instant, (*all)[1].CreatedAt.instant - std::chrono::minutes(1));
  ASSERT_TRUE(db_->UpdateAdminPassword(9999, "h4").ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM admins WHERE password_hash = 'h4'"), "0");
  EXPECT_FALSE(db_->GetAdminByID(9999)->has_value());

  ASSERT_TRUE(db_->DeleteAdmin(9999).ok());
  exec("UPDATE admins SET created_at = NULL WHERE id = " + std::to_string(zed));
  EXPECT_FALSE(db_->GetAllAdmins().ok());  // a NULL time fails the read
}

TEST_P(DbTest, SessionsStoreOnlyTheTokenHash) {
  ASSERT_TRUE(db_->CreateAdmin("a", "h", "admin").ok());
  int64_t id = (*db_->GetAdminByUsername("a"))->ID;
  SysTime expires = now() + 24h;
  ASSERT_TRUE(db_->CreateSession(id, "tok-1", expires).ok());
  EXPECT_EQ(scalar("SELECT token FROM admin_sessions"), hashAPIKey("tok-1"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM admin_sessions WHERE token = 'tok-1'"), "0");

  auto s = db_->GetSessionByToken("tok-1");
  ASSERT_TRUE(s.ok() && s->has_value());
  EXPECT_EQ((*s)->AdminID, id);
  EXPECT_EQ((*s)->ExpiresAt.instant, expires);
  // The stored digest itself is not a key to the session.
  EXPECT_FALSE(db_->GetSessionByToken(hashAPIKey("tok-1"))->has_value());

  EXPECT_FALSE(db_->CreateSession(id, "tok-1", expires).ok());      // duplicate token
  EXPECT_FALSE(db_->CreateSession(id + 100, "tok-2", expires).ok()); // no such admin

  ASSERT_TRUE(db_->DeleteSession("tok-1").ok());
  ASSERT_TRUE(db_->DeleteSession("never").ok());
  EXPECT_FALSE(db_->GetSessionByToken("tok-1")->has_value());
}

TEST_P(DbTest, DeleteAdminCascadesToSessions) {
  ASSERT_TRUE(db_->CreateAdmin("a", "h", "admin").ok());
  ASSERT_TRUE(db_->CreateAdmin("b", "h", "admin").ok());
  int64_t a = (*db_->GetAdminByUsername("a"))->ID;
  int64_t b = (*db_->GetAdminByUsername("b"))->ID;
  ASSERT_TRUE(db_->CreateSession(a, "a1", now() + 1h).ok());
  ASSERT_TRUE(db_->CreateSession(a, "a2", now() + 1h).ok());
  ASSERT_TRUE(db_->CreateSession(b, "b1", now() + 1h).ok());
  ASSERT_TRUE(db_->DeleteAdmin(a).ok());
  EXPECT_FALSE(db_->GetSessionByToken("a1")->has_value());
  EXPECT_FALSE(db_->GetSessionByToken("a2")->has_value());
  EXPECT_TRUE(db_->GetSessionByToken("b1")->has_value());
}

// ---- the catalogue's identity ----

// Uploads on several servers at once each get a generation of their own:
// the count goes up once per call, whichever connection or server makes it.
TEST_P(DbTest, GenerationsAreHandedOutOnceAcrossServers) {
  auto first = db_->GetCatalogueIdentity();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->ID.size(), 32u);
  EXPECT_EQ(first->Generation, 0);
  auto other = NewDatabase(location_);  // a second server on the same catalogue
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ((*other)->GetCatalogueIdentity()->ID, first->ID);

  std::mutex mu;
  std::set<int64_t> seen;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    Database* d = t % 2 ? db_.get() : other->get();
    threads.emplace_back([&, d] {
      for (int i = 0; i < 25; ++i) {
        auto g = d->NextGeneration();
        if (!g.ok()) {
          ++failures;
          continue;
        }
        std::lock_guard<std::mutex> l(mu);
        if (!seen.insert(*g).second) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(seen.size(), 200u);
  EXPECT_EQ(*seen.begin(), 1);
  EXPECT_EQ(*seen.rbegin(), 200);
  // Raising never lowers.
  ASSERT_TRUE(db_->RaiseGeneration(150).ok());
  EXPECT_EQ(db_->GetCatalogueIdentity()->Generation, 200);
  ASSERT_TRUE(db_->RaiseGeneration(5000).ok());
  EXPECT_EQ((*other)->NextGeneration().value(), 5001);
}

TEST_P(DbTest, OperationsAfterCloseFailCleanly) {
  ASSERT_TRUE(db_->Close().ok());
  EXPECT_FALSE(db_->GetAllClients().ok());
  EXPECT_FALSE(db_->SaveClient(client("c")).ok());
  EXPECT_TRUE(db_->Close().ok());
}

}  // namespace
}  // namespace floe
