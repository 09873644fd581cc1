// Start-up of the real floekeep: settings, the start lines, seeding, fatal
// start-up failures, /health and the route table.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <filesystem>
#include <regex>

#include "common/json.h"
#include "common/crypto.h"
#include "server/core/config.h"
#include "support/harness.h"
#include "support/s3server.h"

namespace floe {
namespace {

using namespace floe::testing;
using namespace std::chrono_literals;

// Holds a loopback port so that floekeep cannot bind it.
class PortBlocker {
 public:
  // Both bind and listen must succeed for bound_ to be true. Listening matters on Linux: a socket
  // that is merely bound may still let another one with SO_REUSEADDR take the port, while a
  // listening one does not.
  explicit PortBlocker(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 1) == 0;
  }
  // The port is free again from here on, so a blocker has to outlive the process it is meant to
  // stop.
  ~PortBlocker() { close(fd_); }
  // False when someone else holds the port already (which blocks it just as well).
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// The lines of a log with the date and time prefix checked and removed.
std::vector<std::string> logLines(const std::string& log) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    // A last line without a newline still counts, while a final newline adds no empty entry:
    // "a\nb" gives two lines and "a\n" gives one.
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    std::smatch m;
    // A line without the prefix fails the test but is still kept unchanged in the result, so the
    // indexes used by the callers do not shift.
    EXPECT_TRUE(std::regex_search(line, m, prefix)) << "line without time prefix: " << line;
    out.push_back(std::regex_replace(line, prefix, ""));
    start = end + 1;
  }
  return out;
}

// Starts floekeep without waiting for it to serve, which suits starts that are expected to fail.
// The caller waits for the exit and reads stderr. Settings come from env alone, since every known
// setting that env leaves out is removed from the inherited environment.
std::unique_ptr<Process> startRaw(const std::string& dir, std::map<std::string, std::string> env,
                                  std::vector<std::string> unset = {}) {
  ProcessOptions po;
  po.argv = {FLOEKEEP_BIN};
  po.cwd = dir;
  po.env = std::move(env);
  // Assigned after env is moved in, so it replaces a PATH given by the caller.
  po.env["PATH"] = pathWithStandinZfs();
  po.unsetEnv = std::move(unset);
  for (const char* name : {"S3_ENABLED", "S3_ACCESS_KEY", "S3_SECRET_KEY", "S3_ENDPOINT", "S3_BUCKET", "S3_USE_SSL",
                           "S3_CA_FILE", "S3_REGION", "DATABASE_PATH", "PORT", "DEFAULT_ADMIN_PASSWORD", "DEFAULT_CLIENT_API_KEY"}) {
    // With only PORT in env, the other eleven names are unset; a value exported in the developer's
    // shell would otherwise change the expected log lines.
    if (!po.env.count(name)) po.unsetEnv.push_back(name);
  }
  return std::make_unique<Process>(po);
}

// Returns every row as text, so numbers are compared as strings such as "24". Failures to open or
// prepare are reported to the running test and give an empty result, so a check for emptiness
// cannot pass unnoticed on a broken query.
std::vector<std::vector<std::string>> query(const std::string& dbPath, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::vector<std::string>> rows;
  // Read-only mode without the create flag: a missing database is an error here and not a new
  // empty file.
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it has to be closed too;
    // closing a null one does nothing.
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << dbPath;
    return rows;
  }
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // After a failed prepare s is still null, so the loop is skipped, and finalizing null does
  // nothing.
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      auto* t = sqlite3_column_text(s, i);
      // The text belongs to SQLite and lasts only until the next step, so it is copied now. SQL
      // NULL becomes the word "NULL", which looks the same as a column holding that text.
      row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    rows.push_back(row);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rows;
}

// ---- settings ----

// Sets and clears variables for one in-process LoadConfig, in an empty folder.
class ConfigEnv {
 public:
  // The order matters: old values are saved and cleared first, and only then are vars set, so
  // LoadConfig sees nothing but what the test gave. The environment and the current folder belong
  // to the whole process, so these changes last until the destructor.
  ConfigEnv(const std::map<std::string, std::string>& vars, const std::string& envFile = "") {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      // A variable that was set but empty is saved as well, and so comes back as empty and not as
      // unset.
      if (v) saved_[name] = v;
      unsetenv(name);
    }
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
    old_ = std::filesystem::current_path();
    if (!envFile.empty()) writeFile(dir_.file(".env"), envFile);
    std::filesystem::current_path(dir_.path());
  }
  ~ConfigEnv() {
    // Members are destroyed after this body, so the process has left the temporary folder before
    // dir_ goes away.
    std::filesystem::current_path(old_);
    // Clearing every name first removes what the test set; a name that is not in saved_ was unset
    // before and stays so.
    for (const char* name : kNames) unsetenv(name);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  // A variable passed in vars must be listed here, or it would stay set after the test. The list
  // holds the same twelve names as startRaw, and a new setting belongs in both.
  static constexpr const char* kNames[] = {"S3_ENABLED", "S3_ACCESS_KEY", "S3_SECRET_KEY", "S3_ENDPOINT",
                                           "S3_BUCKET", "S3_USE_SSL", "S3_CA_FILE", "S3_REGION",
                                           "DATABASE_PATH", "PORT",
                                           "DEFAULT_ADMIN_PASSWORD", "DEFAULT_CLIENT_API_KEY"};

 private:
  TempDir dir_;
  std::filesystem::path old_;
  std::map<std::string, std::string> saved_;
};

TEST(LoadConfigTest, DefaultsWithNothingSet) {
  ConfigEnv env({});
  Config c = LoadConfig();
  EXPECT_FALSE(c.S3Enabled);  // no keys
  EXPECT_EQ(c.S3Endpoint, "s3.amazonaws.com");
  EXPECT_EQ(c.S3BucketName, "zfs-snapshots");
  EXPECT_TRUE(c.S3UseSSL);
  EXPECT_EQ(c.S3CAFile, "");
  EXPECT_EQ(c.S3Region, "");
  EXPECT_EQ(c.DatabasePath, "zfs-backup.db");
  EXPECT_EQ(c.Port, "8080");
  EXPECT_EQ(c.DefaultAdminPassword, "");
  EXPECT_EQ(c.DefaultClientAPIKey, "");
}

// S3 needs both keys, and S3_ENABLED must be unset, empty or exactly "true": with both keys
// present, "TRUE" and "1" turn it off while "" leaves it on. S3_USE_SSL works the other way round,
// as only the exact text "false" turns TLS off and "0" or "no" leave it on.
TEST(LoadConfigTest, TruthValuesAreExactTexts) {
  const std::map<std::string, std::string> keys = {{"S3_ACCESS_KEY", "ak"}, {"S3_SECRET_KEY", "sk"}};
  struct Case {
    std::map<std::string, std::string> vars;
    bool s3, ssl;
  } cases[] = {
      {keys, true, true},
      {{{"S3_ENABLED", "true"}, {"S3_ACCESS_KEY", "ak"}}, false, true},
      {{{"S3_ENABLED", "true"}, {"S3_SECRET_KEY", "sk"}}, false, true},
      {{{"S3_ENABLED", "TRUE"}, {"S3_ACCESS_KEY", "ak"}, {"S3_SECRET_KEY", "sk"}}, false, true},
      {{{"S3_ENABLED", "1"}, {"S3_ACCESS_KEY", "ak"}, {"S3_SECRET_KEY", "sk"}}, false, true},
      {{{"S3_ENABLED", ""}, {"S3_ACCESS_KEY", "ak"}, {"S3_SECRET_KEY", "sk"}}, true, true},
      {{{"S3_USE_SSL", "FALSE"}}, false, true},
      {{{"S3_USE_SSL", "0"}}, false, true},
      {{{"S3_USE_SSL", "no"}}, false, true},
      {{{"S3_USE_SSL", "false"}}, false, false},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so the variables of one row are gone before the next is set.
    ConfigEnv env(c.vars);
    Config got = LoadConfig();
    // The rows have no names, so the failure message lists the variables that were set.
    std::string label;
    for (const auto& [k, v] : c.vars) label += k + "=" + v + " ";
    EXPECT_EQ(got.S3Enabled, c.s3) << label;
    EXPECT_EQ(got.S3UseSSL, c.ssl) << label;
  }
}

TEST(LoadConfigTest, ValuesUnchangedAndEnvFileBelowRealEnvironment) {
  {
    // PORT is given in both places with different values, and 7000 from the real environment must
    // win over 9090 from the file. The spaces around the bucket name must survive, since real
    // variables are not trimmed.
    ConfigEnv env({{"PORT", "7000"}, {"S3_BUCKET", " spaced "}, {"DATABASE_PATH", "data/x.db"}},
                  "PORT = \"9090\"\nDEFAULT_ADMIN_PASSWORD=from-file\nS3_CA_FILE=/etc/ca.pem\nS3_REGION=eu-test-1\n");
    Config c = LoadConfig();
    EXPECT_EQ(c.S3CAFile, "/etc/ca.pem");
    EXPECT_EQ(c.S3Region, "eu-test-1");
    EXPECT_EQ(c.Port, "7000");
    EXPECT_EQ(c.S3BucketName, " spaced ");
    EXPECT_EQ(c.DatabasePath, "data/x.db");
    EXPECT_EQ(c.DefaultAdminPassword, "from-file");
  }
  {
    // An empty real variable does not hide the file's value. The file's line also shows that the
    // spaces around the equals sign and the quotes are dropped, leaving 9090.
    ConfigEnv env({{"PORT", ""}}, "PORT = \"9090\"\n");
    EXPECT_EQ(LoadConfig().Port, "9090");
  }
}

// ---- start lines and start-up failures ----

TEST(StartupTest, StartLinesWithDefaultsThenListenFailure) {
  // With nothing set the server wants port 8080; holding that port keeps the
  // test from ever serving on it, and shows the lines come before binding.
  PortBlocker blocker(8080);
  TempDir dir;
  // An empty map makes startRaw clear all the settings, so the port and the database name are the
  // built-in ones.
  auto p = startRaw(dir.path(), {});
  // The result is empty when the process is still running after 20 seconds, which here would mean
  // that it got the port.
  auto status = p->wait(20s);
  ASSERT_TRUE(status.has_value()) << "floekeep kept running on the default port";
  EXPECT_EQ(*status, 1);
  auto lines = logLines(p->stderrText());
  // Exactly five lines also rules out seeding messages, which would come between the S3 line and
  // the start line.
  ASSERT_EQ(lines.size(), 5u) << p->stderrText();
  EXPECT_EQ(lines[0], "S3 backend disabled, using local ZFS storage only");
  EXPECT_EQ(lines[1], "ZFS Snapshot Server starting on port 8080");
  EXPECT_EQ(lines[2], "Database: zfs-backup.db");
  EXPECT_EQ(lines[3], "S3 enabled: false");
  // The last line is checked only for the port and the reason, which leaves the rest of its
  // wording open.
  EXPECT_NE(lines[4].find("8080"), std::string::npos) << lines[4];
  EXPECT_NE(lines[4].find("address already in use"), std::string::npos) << lines[4];
  // The database was opened (and created) before listening.
  EXPECT_TRUE(std::filesystem::exists(dir.file("zfs-backup.db")));
  EXPECT_TRUE(query(dir.file("zfs-backup.db"), "SELECT * FROM clients").empty());
  EXPECT_TRUE(query(dir.file("zfs-backup.db"), "SELECT * FROM admins").empty());
}

// Each row breaks one thing and gets a free port, so a port conflict is not what stops it. An
// endpoint with a scheme is refused while the client is being created; the unreachable one is well
// formed and fails only when it is contacted.
TEST(StartupTest, FatalStartupFailures) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string lastLine;  // exact, or a prefix when `prefix`
    bool prefix;
    // False in all the rows: the S3 backend is set up before the database is opened, so a failure
    // there must leave no file behind.
    bool dbCreated;
  } cases[] = {
      {"missing database folder",
       {{"DATABASE_PATH", "no/such/folder/x.db"}, {"PORT", std::to_string(freePort())}},
       "Failed to initialize server: failed to initialize database: failed to enable foreign keys: unable to open "
       "database file",
       false, false},
      {"S3 endpoint with a scheme",
       {{"S3_ACCESS_KEY", "ak"}, {"S3_SECRET_KEY", "sk"}, {"S3_ENDPOINT", "https://127.0.0.1:1"},
        {"PORT", std::to_string(freePort())}},
       "Failed to initialize S3 backend: failed to create S3 client: ", true, false},
      {"S3 store unreachable",
       {{"S3_ENABLED", "true"}, {"S3_ACCESS_KEY", "ak"}, {"S3_SECRET_KEY", "sk"}, {"S3_ENDPOINT", "127.0.0.1:1"},
        {"S3_USE_SSL", "false"}, {"PORT", std::to_string(freePort())}},
       "Failed to initialize S3 backend: ", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto p = startRaw(dir.path(), c.env);
    auto status = p->wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    auto lines = logLines(p->stderrText());
    ASSERT_FALSE(lines.empty());
    if (c.prefix) {
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      // The rest of the message is left open.
      EXPECT_EQ(lines.back().rfind(c.lastLine, 0), 0u) << lines.back();
    } else {
      EXPECT_EQ(lines.back(), c.lastLine);
    }
    // Nothing after the failure: no start lines, and no database when S3 failed first.
    for (const auto& l : lines) EXPECT_EQ(l.find("starting on port"), std::string::npos);
    EXPECT_EQ(std::filesystem::exists(dir.file("zfs-backup.db")), c.dbCreated);
  }
}

TEST(StartupTest, PortInUseLogsStartLinesThenTheError) {
  int port = freePort();
  PortBlocker blocker(port);
  // Without this check a port lost to another process between freePort and the blocker would go
  // unseen.
  ASSERT_TRUE(blocker.bound());
  TempDir dir;
  // The test makes no folder named db, yet start-up has to get past opening the database, because
  // the start lines are expected. The log must still show the path with its dots.
  auto p = startRaw(dir.path(), {{"PORT", std::to_string(port)}, {"DATABASE_PATH", "db/../state.db"}});
  auto status = p->wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  auto lines = logLines(p->stderrText());
  // The same five lines as on the default port, the fifth being the failure to listen.
  ASSERT_EQ(lines.size(), 5u) << p->stderrText();
  EXPECT_EQ(lines[1], "ZFS Snapshot Server starting on port " + std::to_string(port));
  EXPECT_EQ(lines[2], "Database: db/../state.db");  // printed as configured
  EXPECT_EQ(lines[3], "S3 enabled: false");
}

// ---- seeding ----

TEST(StartupTest, SeedsOnFirstStartOnly) {
  TempDir dir;
  ServerOptions opts;
  opts.workDir = dir.path();
  opts.envFile = "DEFAULT_ADMIN_PASSWORD=first-pw\nDEFAULT_CLIENT_API_KEY=first-key\n";
  {
    FloekeepServer s(opts);
    auto lines = logLines(s.log());
    ASSERT_GE(lines.size(), 6u) << s.log();
    EXPECT_EQ(lines[0], "S3 backend disabled, using local ZFS storage only");
    EXPECT_EQ(lines[1], "No clients found, creating default client 'client1'");
    EXPECT_EQ(lines[2], "No admins found, creating default admin 'admin'");
    // The harness lets the system pick the port; the bound one is logged.
    EXPECT_EQ(lines[3], "ZFS Snapshot Server starting on port 0");
    EXPECT_NE(s.log().find("Listening on port " + std::to_string(s.port()) + "\n"), std::string::npos) << s.log();
    // Without S3 the seeded client stores on the local pool, and says so.
    EXPECT_NE(s.log().find("Client 'client1' was seeded with storage type local\n"), std::string::npos) << s.log();
  }
  std::string db = dir.file("zfs-backup.db");
  auto clients = query(db,
                       "SELECT client_id, api_key, max_size_bytes, dataset, enabled, storage_type, keep_hourly,"
                       " keep_daily, keep_weekly, keep_monthly FROM clients");
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0], (std::vector<std::string>{"client1", hashAPIKey("first-key"), "107374182400",
                                                  "backup/client1", "1", "local", "24", "7", "4", "12"}));
  auto admins = query(db, "SELECT username, password_hash, role FROM admins");
  ASSERT_EQ(admins.size(), 1u);
  EXPECT_EQ(admins[0], (std::vector<std::string>{"admin", hashAPIKey("first-pw"), "admin"}));

  // Second start, other seeding values: nothing changes, nothing is logged.
  opts.envFile = "DEFAULT_ADMIN_PASSWORD=second-pw\nDEFAULT_CLIENT_API_KEY=second-key\n";
  {
    FloekeepServer s(opts);
    EXPECT_EQ(s.log().find("No clients found"), std::string::npos);
    EXPECT_EQ(s.log().find("No admins found"), std::string::npos);
  }
  EXPECT_EQ(query(db, "SELECT api_key FROM clients")[0][0], hashAPIKey("first-key"));
  EXPECT_EQ(query(db, "SELECT password_hash FROM admins")[0][0], hashAPIKey("first-pw"));
}

TEST(StartupTest, StartupDropsExpiredSessions) {
  TempDir dir;
  ServerOptions opts;
  opts.workDir = dir.path();
  // Seeding an admin gives the sessions inserted below an account to belong to, under admin_id 1.
  opts.env["DEFAULT_ADMIN_PASSWORD"] = "pw";
  { FloekeepServer s(opts); }
  // The first start has already created the tables, so the rows can be put in directly while no
  // server object exists.
  std::string db = dir.file("zfs-backup.db");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  // One session expired long ago and one lies far in the future, so the outcome does not depend on
  // the clock of the machine. The times are written as text with an offset and a zone name, and
  // start-up has to be able to compare them in that form.
  ASSERT_EQ(sqlite3_exec(raw,
                         "INSERT INTO admin_sessions (admin_id, token, expires_at) VALUES"
                         " (1, 'old', '2001-01-01 00:00:00 +0000 UTC'),"
                         " (1, 'new', '2200-01-01 00:00:00 +0000 UTC')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  { FloekeepServer s(opts); }
  auto rows = query(db, "SELECT token FROM admin_sessions");
  // Exactly one row: dropping both sessions would be as wrong as keeping both.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "new");
}

// With no default password or key configured, the server must start with empty tables and must not
// invent credentials of its own.
TEST(StartupTest, NoSeedingWithoutSettings) {
  FloekeepServer s;
  EXPECT_EQ(s.log().find("No clients found"), std::string::npos);
  EXPECT_EQ(s.log().find("No admins found"), std::string::npos);
  EXPECT_TRUE(query(s.workDir() + "/zfs-backup.db", "SELECT * FROM clients").empty());
  EXPECT_TRUE(query(s.workDir() + "/zfs-backup.db", "SELECT * FROM admins").empty());
}

// ---- serving ----

class ServingTest : public ::testing::Test {
 protected:
  // One server is shared by the whole suite to save a start for each test, so the tests must not
  // leave changes in it that another would notice. One that needs other settings starts its own.
  static void SetUpTestSuite() { server_ = new FloekeepServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static FloekeepServer* server_;
};
FloekeepServer* ServingTest::server_ = nullptr;

TEST_F(ServingTest, HealthAnswersEveryMethod) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    HttpRequest req;
    req.method = method;
    req.url = server_->url("/health");
    auto res = http(req);
    ASSERT_EQ(res.status, 200) << method << " " << res.error;
    EXPECT_EQ(res.header("content-type"), "application/json") << method;
    ASSERT_FALSE(res.body.empty());
    EXPECT_EQ(res.body.back(), '\n');
    // Text that is not JSON throws here, which GoogleTest reports as a failure of this test.
    auto v = nlohmann::json::parse(res.body);
    ASSERT_TRUE(v.is_object());
    // Exactly two fields, so one added to the answer has to be added here as well.
    ASSERT_EQ(v.size(), 2u) << res.body;
    EXPECT_EQ(v["status"], "healthy");
    std::string t = v["time"];
    // RFC 3339 with up to nine fraction digits and no trailing zero in them.
    EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))")))
        << t;
  }
}

TEST_F(ServingTest, HealthTimeIsLocalWithOffset) {
  ServerOptions opts;
  // POSIX zone strings count hours west of Greenwich as positive, so EST5 is UTC-05:00. No
  // daylight saving part is given, so the offset is the same all year. A separate server is needed
  // because TZ applies to a whole process.
  opts.env["TZ"] = "EST5";
  FloekeepServer s(opts);
  auto v = nlohmann::json::parse(httpGet(s.url("/health")).body);
  std::string t = v["time"];
  // The last six characters are the offset; a time given in UTC would end in Z and fail.
  EXPECT_EQ(t.substr(t.size() - 6), "-05:00") << t;
}

TEST_F(ServingTest, EveryRouteReachesItsHandler) {
  // A path that reached no handler would answer the multiplexer's 404 text.
  const char* paths[] = {"/upload", "/upload-stream/c", "/status", "/rotate", "/download", "/health",
                         "/rotation-policy", "/client/change-password", "/admin/login", "/admin/logout",
                         "/admin/check", "/admin/clients", "/admin/client", "/admin/client/create",
                         "/admin/client/update", "/admin/client/delete", "/admin/client/reset-password",
                         "/admin/client/set-password", "/admin/snapshots", "/admin/snapshot/delete",
                         "/admin/stats", "/admin/admins", "/admin/admin/create", "/admin/admin/delete",
                         "/admin/admin/password", "/admin/static/login.js", "/admin/", "/admin/client/other"};
  for (const char* p : paths) {
    auto res = httpGet(server_->url(p));
    // Any real status will do, since many handlers may refuse a GET or ask for a session. Only a
    // missing answer or the multiplexer's own text counts as a failure.
    EXPECT_NE(res.status, 0) << p;
    EXPECT_NE(res.body, "404 page not found\n") << p;
  }
  // The administration API answers 401 without a session, even the added route.
  auto res = httpPost(server_->url("/admin/client/set-password"), "{}");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, "Unauthorized\n");
}

// A path registered with a trailing slash redirects the form without it, as /admin shows. The
// reverse does not hold: /upload is registered without one, so /upload/ is not found. Dots are
// resolved by a redirect to the shorter path and not served in place.
TEST_F(ServingTest, MultiplexerRedirectsAndNotFound) {
  struct Case {
    const char* path;
    long status;
    // Null where no redirect is expected; a null body likewise means that the body is not checked.
    const char* location;
    const char* body;
  } cases[] = {
      {"/admin", 301, "/admin/", nullptr},
      {"/upload-stream", 301, "/upload-stream/", nullptr},
      {"/upload-stream/../status", 301, "/status", nullptr},
      {"/nothing-here", 404, nullptr, "404 page not found\n"},
      {"/upload/", 404, nullptr, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    // These rows need a client that returns the 301 without following it and sends the dots in the
    // path as written.
    auto res = httpGet(server_->url(c.path));
    EXPECT_EQ(res.status, c.status) << c.path;
    if (c.location) {
      EXPECT_EQ(res.header("location"), c.location) << c.path;
    }
    if (c.body) {
      EXPECT_EQ(res.body, c.body) << c.path;
    }
  }
}

}  // namespace
}  // namespace floe

namespace floe {
namespace {

using namespace floe::testing;

TEST(StartupS3Test, CreatesAMissingBucketOnce) {
  S3Server store;
  TempDir dir;
  ServerOptions opts;
  opts.workDir = dir.path();
  opts.env = store.serverEnv("fresh-bucket");
  {
    FloekeepServer s(opts);
    auto lines = logLines(s.log());
    // Creating the bucket adds a line before the usual ones, so "S3 enabled" is the fifth, at
    // index 4.
    ASSERT_GE(lines.size(), 5u) << s.log();
    EXPECT_EQ(lines[0], "Created S3 bucket: fresh-bucket");
    EXPECT_EQ(lines[1], "Initialized S3 backend: " + store.endpoint() + "/fresh-bucket");
    EXPECT_EQ(lines[4], "S3 enabled: true");
  }
  // Started against the same store and folder: the bucket now exists, so it is used without being
  // created, while the line about the backend is still logged.
  FloekeepServer again(opts);
  EXPECT_EQ(again.log().find("Created S3 bucket"), std::string::npos);
  EXPECT_NE(again.log().find("Initialized S3 backend: " + store.endpoint() + "/fresh-bucket"), std::string::npos);
}


// Gives a server the store's credentials and leaves the endpoint, bucket and TLS choice to env.
// S3_USE_SSL is not set here and TLS is on by default, so callers that use the plain endpoint pass
// "false".
ServerOptions s3Options(const S3Server& store, const std::string& dir, std::map<std::string, std::string> env) {
  ServerOptions opts;
  opts.workDir = dir;
  opts.env = {{"S3_ENABLED", "true"}, {"S3_ACCESS_KEY", store.accessKey()}, {"S3_SECRET_KEY", store.secretKey()}};
  // Applied last, so the caller's values win over the credentials set above.
  for (auto& [k, v] : env) opts.env[k] = v;
  return opts;
}

// Runs a CLI tool and fails the test when it fails.
void runTool(std::vector<std::string> argv, const std::string& cwd) {
  ProcessOptions po;
  po.argv = std::move(argv);
  po.cwd = cwd;
  Process p(po);
  // The result is empty on a timeout, which differs from 0, so a tool that hangs fails the check
  // too. The assertion leaves only this function; the calling test goes on.
  auto st = p.wait(30s);
  ASSERT_EQ(st, 0) << po.argv[0] << ": " << p.stderrText();
}

// The gateway's TLS listener, with a certificate made for 127.0.0.1 by a CA
// of its own: trusted through S3_CA_FILE only.
TEST(StartupS3Test, TlsToThePrivateStoreNeedsItsCaFile) {
  S3Server store;
  TempDir dir;
  const std::string bucket = uniqueBucket("tls-bucket");
  {
    // The working case comes first: it shows that this endpoint and bucket are usable, so the
    // refusals below come down to the CA setting alone.
    FloekeepServer s(s3Options(store, dir.path(),
                               {{"S3_ENDPOINT", store.tlsEndpoint()}, {"S3_CA_FILE", store.caFile()},
                                {"S3_BUCKET", bucket}}));
    EXPECT_NE(s.log().find("Created S3 bucket: " + bucket + "\n"), std::string::npos) << s.log();
    EXPECT_NE(s.log().find("Initialized S3 backend: " + store.tlsEndpoint() + "/" + bucket), std::string::npos);
  }
  // Another CA, made here, and the system's: both refuse the certificate at start-up.
  TempDir other;
  // Makes a valid self-signed certificate with an unencrypted key. The file can be read and
  // parsed, so the refusal is about trust and not about a broken file.
  runTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1",
           "-subj", "/CN=another CA", "-keyout", "other.key", "-out", "other.pem"},
          other.path());
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string lastLine;  // a prefix
  } cases[] = {
      {"a CA that did not sign it",
       {{"S3_CA_FILE", other.file("other.pem")}},
       "Failed to initialize S3 backend: failed to check bucket: GET https://" + store.tlsEndpoint() + "/" + bucket +
           "?location=: SSL certificate problem: "},
      {"the system's CAs",
       {},
       "Failed to initialize S3 backend: failed to check bucket: GET https://" + store.tlsEndpoint() + "/" + bucket +
           "?location=: SSL certificate problem: "},
      {"a CA file that is not there",
       {{"S3_CA_FILE", other.file("missing.pem")}},
       "Failed to initialize S3 backend: failed to create S3 client: cannot read the CA file \"" +
           other.file("missing.pem") + "\": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    // S3_USE_SSL is left out, so startRaw unsets it and the default, TLS on, applies. S3_CA_FILE
    // is left out too: the row for the system's CAs adds nothing, which is what makes it use them.
    std::map<std::string, std::string> env = {{"S3_ENABLED", "true"},
                                              {"S3_ACCESS_KEY", store.accessKey()},
                                              {"S3_SECRET_KEY", store.secretKey()},
                                              {"S3_ENDPOINT", store.tlsEndpoint()},
                                              {"S3_BUCKET", bucket},
                                              {"PORT", std::to_string(freePort())}};
    // A row's own variables are laid over the common ones.
    for (const auto& [k, v] : c.env) env[k] = v;
    auto p = startRaw(work.path(), env);
    auto status = p->wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    auto lines = logLines(p->stderrText());
    ASSERT_FALSE(lines.empty());
    // Only the start is compared, since the text after "SSL certificate problem: " depends on the
    // TLS library and on the kind of mistrust.
    EXPECT_EQ(lines.back().rfind(c.lastLine, 0), 0u) << lines.back();
  }
}

TEST(StartupS3Test, WrongSecretIsReportedAtStartup) {
  S3Server store;
  TempDir work;
  // The access key is the real one and only the secret is altered, so the store knows the account
  // and rejects the signature. The expected line carries the store's own error code.
  auto p = startRaw(work.path(), {{"S3_ENABLED", "true"},
                                  {"S3_ACCESS_KEY", store.accessKey()},
                                  {"S3_SECRET_KEY", store.secretKey() + "-not"},
                                  {"S3_ENDPOINT", store.endpoint()},
                                  {"S3_USE_SSL", "false"},
                                  {"S3_BUCKET", uniqueBucket("wrong-secret")},
                                  {"PORT", std::to_string(freePort())}});
  auto status = p->wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  auto lines = logLines(p->stderrText());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Failed to initialize S3 backend: failed to check bucket: SignatureDoesNotMatch: ", 0),
            0u)
      << lines.back();
}

// The gateway takes a signature for any region. A store that takes only its
// own region (as AWS does outside us-east-1) is this proxy in front of it:
// requests signed for us-east-1 get the refusal such a store gives, naming
// its region; everything else goes through to the gateway unchanged.
class RegionProxy {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. The
  // accept thread starts last, when fd_ and port_ are set.
  RegionProxy(int upstreamPort, std::string region) : upstream_(upstreamPort), region_(std::move(region)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  // Shutting the listener down wakes the blocked accept, and joining the acceptor first means that
  // conns_ no longer grows while it is walked. Each connection thread ends only when its peers
  // close, so the client has to be gone by then: the tests declare the server after the proxy, and
  // it is therefore destroyed first.
  ~RegionProxy() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    acceptor_.join();
    for (auto& t : conns_) t.join();
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // "METHOD /path?query signed-region" of every request head seen.
  std::vector<std::string> seen() {
    // A copy is returned under the lock, because connection threads may still be adding entries.
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      // Any accept failure ends the loop, including the one caused by the destructor.
      if (c < 0) return;
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  // send may take only part of the data, so the rest is sent again from off. MSG_NOSIGNAL turns a
  // closed peer into an error return; without it SIGPIPE could end the whole test program.
  static bool sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // One request per connection goes through the check; the answer and any
  // later bytes on the connection are passed along as they come.
  void serve(int c) {
    std::string head;
    char buf[65536];
    // The head may arrive in several pieces. The last piece may also hold the first bytes of the
    // body; they stay in head and are passed on with it.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        close(c);
        return;
      }
      head.append(buf, static_cast<size_t>(n));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    std::string region;
    size_t cred = head.find("Credential=");
    if (cred != std::string::npos) {
      // In Credential=ak/day/eu-test-1/s3/aws4_request, a is the slash after the key, b the one
      // after the day and e the one after the region, so the text between b and e is eu-test-1. If
      // a slash is missing, npos is carried through and region stays empty.
      size_t a = head.find('/', cred), b = a == std::string::npos ? a : head.find('/', a + 1);
      size_t e = b == std::string::npos ? b : head.find('/', b + 1);
      if (e != std::string::npos) region = head.substr(b + 1, e - b - 1);
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      // Cutting at the last space drops the protocol version: "GET /x?location= HTTP/1.1" signed
      // for us-east-1 is kept as "GET /x?location= us-east-1". It is recorded before the check, so
      // refused requests show up in seen() too.
      seen_.push_back(line.substr(0, line.rfind(' ')) + " " + region);
    }
    // Every region but region_ is refused, and so is a request without a signature, whose region
    // is empty.
    if (region != region_) {
      std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AuthorizationHeaderMalformed</Code>"
                         "<Message>The authorization header is malformed; the region '" + region +
                         "' is wrong; expecting '" + region_ + "'</Message><Region>" + region_ +
                         "</Region></Error>";
      // The refusal ends the connection, so a second try arrives on a new one and goes through the
      // check again.
      sendAll(c, "HTTP/1.1 400 Bad Request\r\nContent-Type: application/xml\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      close(c);
      return;
    }
    int u = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(upstream_));
    // Sends on everything read so far, body bytes included. If the upstream cannot be reached, the
    // client sees its connection close without an answer.
    if (connect(u, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !sendAll(u, head)) {
      close(u);
      close(c);
      return;
    }
    // Later requests on a kept-alive connection are signed as the first was.
    std::thread back([c, u] {
      // A buffer of its own, since buf is in use for the other direction at the same time.
      char b[65536];
      for (ssize_t n; (n = recv(u, b, sizeof b, 0)) > 0;) {
        if (!sendAll(c, std::string(b, static_cast<size_t>(n)))) break;
      }
      // Tells the client that no more answers will come, while its own sending side stays open
      // until it closes.
      shutdown(c, SHUT_WR);
    });
    for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;) {
      if (!sendAll(u, std::string(buf, static_cast<size_t>(n)))) break;
    }
    // Passes the client's end of stream upstream, so that the upstream can finish and the recv in
    // back returns.
    shutdown(u, SHUT_WR);
    back.join();
    // Both descriptors are closed only after the join, because back uses them until then.
    close(u);
    close(c);
  }

  int upstream_, fd_ = -1, port_ = 0;
  std::string region_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  // Filled by the accept thread and read by the destructor after that thread is joined, so it
  // needs no lock; mu_ guards seen_ only.
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST(StartupS3Test, StoreInAnotherRegionIsAskedAgainThere) {
  S3Server store;
  RegionProxy proxy(store.port(), "eu-test-1");
  TempDir dir;
  const std::string bucket = uniqueBucket("region-bucket");
  // Declared after store and proxy and so destroyed before them, which closes the connections the
  // proxy's threads wait on.
  FloekeepServer s(s3Options(store, dir.path(),
                             {{"S3_ENDPOINT", proxy.endpoint()}, {"S3_USE_SSL", "false"}, {"S3_BUCKET", bucket}}));
  EXPECT_NE(s.log().find("Created S3 bucket: " + bucket + "\n"), std::string::npos) << s.log();
  auto seen = proxy.seen();
  // The lookup must be seen twice: refused when signed for us-east-1, then repeated for the region
  // named in the refusal.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "GET /" + bucket + "?location= us-east-1");
  EXPECT_EQ(seen[1], "GET /" + bucket + "?location= eu-test-1");
  // Later requests must keep to the region learned. The text from the last space on is the region
  // field, such as " eu-test-1".
  for (size_t i = 2; i < seen.size(); ++i) EXPECT_EQ(seen[i].substr(seen[i].rfind(' ')), " eu-test-1") << seen[i];
}

// With S3_REGION set, the first request must already be signed for that region; one for us-east-1
// would be recorded by the proxy and fail the loop below.
TEST(StartupS3Test, FixedRegionSkipsTheLookup) {
  S3Server store;
  RegionProxy proxy(store.port(), "eu-test-1");
  TempDir dir;
  const std::string bucket = uniqueBucket("fixed-region");
  FloekeepServer s(s3Options(store, dir.path(),
                             {{"S3_ENDPOINT", proxy.endpoint()},
                              {"S3_USE_SSL", "false"},
                              {"S3_BUCKET", bucket},
                              {"S3_REGION", "eu-test-1"}}));
  EXPECT_NE(s.log().find("Created S3 bucket: " + bucket + "\n"), std::string::npos) << s.log();
  auto seen = proxy.seen();
  // Without any recorded request the loop would check nothing and the test would still pass.
  ASSERT_FALSE(seen.empty());
  for (const auto& line : seen) {
    EXPECT_EQ(line.find("?location"), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.rfind(' ')), " eu-test-1") << line;
  }
}

}  // namespace
}  // namespace floe
