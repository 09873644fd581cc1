// /metrics of the real floekeep after real uploads, successful and failed:
// who may scrape, what the figures say, and promtool's verdict on the text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>

#include "client/flow_support.h"
#include "server/monitoring/monitoring.h"

namespace floe::testing {
namespace {

// floekeep with a pool for the local backend and one local client c1.
class Keeper {
 public:
  // The order matters: the server starts in the initializer list, the pool is made in its work
  // directory, and the login supplies the cookie that creating the client needs. The checks are
  // EXPECT because the fatal ASSERT forms return from the function and cannot be used in a
  // constructor.
  explicit Keeper(std::map<std::string, std::string> env) : server_(options(std::move(env))) {
    EXPECT_EQ(runStandinZfs(server_.workDir() + "/zfs-root", {"standin-pool", "backup"}).status, 0);
    HttpResponse login = httpPost(server_.url("/admin/login"), R"({"username":"admin","password":"pw"})",
                                  {"Content-Type: application/json"});
    std::string c = login.header("set-cookie");
    // Keeps the name=value part; the attributes after the semicolon are not sent back by a client.
    cookie_ = c.substr(0, c.find(';'));
    // The tests rely on these values: the key has to match the API_KEY they send, and the quota
    // reappears in the quota gauge.
    nlohmann::json body = {{"client_id", "c1"},          {"api_key", "key-one"},  {"max_size_bytes", 100000000},
                           {"dataset", "backup/c1"}, {"storage_type", "local"}, {"enabled", true}};
    EXPECT_EQ(httpPost(server_.url("/admin/client/create"), body.dump(), {"Cookie: " + cookie_}).status, 200);
  }
  std::string url(const std::string& path = "") const { return server_.url(path); }
  std::string log() const { return server_.log(); }
  // Replaces c1's settings in place (its snapshots stay) with a new quota.
  void setQuota(int64_t bytes) {
    // The whole record is sent again with the same key and dataset, so the quota is the one thing
    // that changes.
    nlohmann::json body = {{"client_id", "c1"},          {"api_key", "key-one"},  {"max_size_bytes", bytes},
                           {"dataset", "backup/c1"}, {"storage_type", "local"}, {"enabled", true}};
    EXPECT_EQ(httpPost(server_.url("/admin/client/create"), body.dump(), {"Cookie: " + cookie_}).status, 200);
  }

 private:
  static ServerOptions options(std::map<std::string, std::string> env) {
    ServerOptions o;
    o.env = std::move(env);
    // Set after the caller's environment, so it wins over an entry of the same name and matches
    // the password in the login above.
    o.env["DEFAULT_ADMIN_PASSWORD"] = "pw";
    return o;
  }
  FloekeepServer server_;
  std::string cookie_;
};

// The value of the one sample line `series` (name with labels), or NaN.
double sample(const std::string& text, const std::string& series) {
  // The leading newline and trailing space tie the match to a whole series at the start of a line,
  // so a longer name cannot match. Those two characters are the 2 added below to reach the value.
  size_t at = text.find("\n" + series + " ");
  // NaN compares unequal to everything, so an EXPECT_EQ on a missing series fails instead of
  // passing for 0.
  if (at == std::string::npos) return std::nan("");
  return std::strtod(text.c_str() + at + series.size() + 2, nullptr);
}

// promtool's exit status and what it printed, or nullopt without promtool.
std::optional<std::pair<int, std::string>> promtoolCheck(const std::string& scrape) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) return std::nullopt;
  TempDir dir;
  writeFile(dir.file("scrape.txt"), scrape);
  std::string cmd = "promtool check metrics < " + dir.file("scrape.txt") + " > " + dir.file("out.txt") + " 2>&1";
  int rc = std::system(cmd.c_str());
  // std::system returns a wait status, from which the exit code has to be extracted. The output is
  // read while dir still exists, as its files go with it.
  return std::make_pair(WEXITSTATUS(rc), readFile(dir.file("out.txt")));
}

TEST(Metrics, ScrapeAfterUploadsAndFailures) {
  // With a token and no listen address, /metrics is served on the main port and asks for the
  // token.
  Keeper keeper(std::map<std::string, std::string>{{"METRICS_TOKEN", "scrape-secret"}});
  ClientMachine machine;
  machine.createDataset("tank/data", 300000);
  std::map<std::string, std::string> env = {{"SERVER_URL", keeper.url()}, {"CLIENT_ID", "c1"}, {"API_KEY", "key-one"}};

  ASSERT_EQ(machine.floesend({"snap"}, env).status, 0) << keeper.log();
  machine.writeData("tank/data", "more.bin", 200000, 3);
  ASSERT_EQ(machine.floesend({"snap"}, env).status, 0) << keeper.log();
  // A send cut short: the server takes part of a body and stores nothing.
  machine.writeData("tank/data", "big.bin", 2000000, 5);
  CommandRun cut = machine.floesend({"snap"}, env, machine.failingSendWrapper(500000));
  ASSERT_EQ(cut.status, 1);
  // The server has counted the failure once its receive has ended.
  for (int i = 0; i < 200 && keeper.log().find("result=failure") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  // Who may scrape.
  EXPECT_EQ(httpGet(keeper.url("/metrics")).status, 401);
  EXPECT_EQ(httpGet(keeper.url("/metrics"), {"Authorization: Bearer wrong"}).status, 401);
  EXPECT_EQ(httpGet(keeper.url("/metrics"), {"Authorization: Basic scrape-secret"}).status, 401);
  HttpResponse r = httpGet(keeper.url("/metrics"), {"Authorization: Bearer scrape-secret"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& m = r.body;

  EXPECT_EQ(sample(m, R"(floekeep_uploads_total{backend="local",result="success"})"), 2) << m;
  EXPECT_EQ(sample(m, R"(floekeep_uploads_total{backend="local",result="failure"})"), 1) << m;
  // A lower bound, because the stream adds its own overhead to the data. The first dataset alone
  // holds 300000 bytes.
  EXPECT_GT(sample(m, R"(floekeep_upload_received_bytes_total{backend="local"})"), 300000) << m;
  // Failed uploads are timed too: 2 successes + 1 failure = 3.
  EXPECT_EQ(sample(m, R"(floekeep_upload_duration_seconds_count{backend="local"})"), 3) << m;
  // The upload that was cut short leaves no snapshot behind.
  EXPECT_EQ(sample(m, R"(floekeep_client_snapshots{client="c1"})"), 2) << m;
  EXPECT_EQ(sample(m, R"(floekeep_client_quota_bytes{client="c1"})"), 100000000) << m;
  EXPECT_GT(sample(m, R"(floekeep_client_used_bytes{client="c1"})"), 0) << m;
  double last = sample(m, R"(floekeep_client_last_backup_timestamp_seconds{client="c1"})");
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The gauge holds Unix seconds, and two minutes of slack cover a slow run.
  EXPECT_NEAR(last, now, 120) << m;
  // The failed upload must have lowered the gauge as well, or it would stay at 1.
  EXPECT_EQ(sample(m, "floekeep_uploads_in_progress"), 0) << m;
  EXPECT_GE(sample(m, "floekeep_http_open_connections"), 1) << m;  // this scrape's own
  // This counts requests, not uploads, so it is higher than the two successful uploads.
  EXPECT_GE(sample(m, R"(floekeep_http_requests_total{route="/upload",code="2xx"})"), 3) << m;
  EXPECT_EQ(sample(m, R"(floekeep_http_requests_total{route="/metrics",code="4xx"})"), 3) << m;
  EXPECT_NE(m.find("# TYPE floekeep_upload_duration_seconds histogram\n"), std::string::npos);

  // The upload lines of the journal.
  static const std::regex line(
      R"(upload: client="c1" dataset="tank/data" backend=local bytes=\d+ duration=[0-9.]+s rate=[0-9.]+MiB/s result=success)");
  // The log is kept in a variable because the regex iterators point into the string. Two separate
  // calls to keeper.log() would give iterators into different temporaries.
  std::string log = keeper.log();
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()), 2) << log;
  EXPECT_NE(log.find("result=failure error=\""), std::string::npos) << log;

  // A rotation: over a tiny quota the older snapshot goes, the newest stays.
  EXPECT_TRUE(std::isnan(sample(m, R"(floekeep_rotations_total{backend="local"})"))) << m;
  // One byte is less than any snapshot uses, so the rotation has to delete what it may. Of the two
  // snapshots one goes, which gives the counts of 1 deleted and 1 left below.
  keeper.setQuota(1);
  HttpResponse rot = httpPost(keeper.url("/rotate"), R"({"client_id":"c1","api_key":"key-one"})");
  ASSERT_EQ(rot.status, 200) << rot.body;
  int64_t reclaimed = nlohmann::json::parse(rot.body)["reclaimed_bytes"];
  EXPECT_GT(reclaimed, 0);
  // The scheme is written in lower case this time, since HTTP treats its name as case-insensitive.
  std::string after = httpGet(keeper.url("/metrics"), {"Authorization: bearer scrape-secret"}).body;
  EXPECT_EQ(sample(after, R"(floekeep_rotations_total{backend="local"})"), 1) << after;
  EXPECT_EQ(sample(after, R"(floekeep_rotation_deleted_snapshots_total{backend="local"})"), 1) << after;
  // The counter has to agree with the figure in the server's answer, as this is the first rotation
  // since it started.
  EXPECT_EQ(sample(after, R"(floekeep_rotation_reclaimed_bytes_total{backend="local"})"), reclaimed) << after;
  EXPECT_EQ(sample(after, R"(floekeep_client_snapshots{client="c1"})"), 1) << after;
  EXPECT_EQ(sample(after, R"(floekeep_client_quota_bytes{client="c1"})"), 1) << after;

  auto verdict = promtoolCheck(after);
  // The skip stands last so that the checks above have run even where promtool is absent.
  if (!verdict) GTEST_SKIP() << "promtool is not installed";
  EXPECT_EQ(verdict->first, 0) << verdict->second << after;
  // promtool can print advice about names or help texts, so the output must be empty too.
  EXPECT_EQ(verdict->second, "") << after;
}

TEST(Metrics, ListenAddressForms) {
  struct Case {
    std::string value;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"127.0.0.1:9464", true, "127.0.0.1", "9464"}, {"[::1]:9464", true, "::1", "9464"},
      {":9464", true, "", "9464"},                   {"localhost:9464", true, "127.0.0.1", "9464"},
      {"9464", false, "", ""},                       {"127.0.0.1:", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string host, port;
    EXPECT_EQ(parseListenAddress(c.value, &host, &port), c.ok) << c.value;
    // Host and port are compared for accepted values alone. Brackets around an IPv6 host are
    // removed, a missing host is accepted and localhost becomes the loopback address, while a
    // value without a colon or without a port is refused.
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.value;
      EXPECT_EQ(port, c.port) << c.value;
    }
  }
}

TEST(Metrics, OffUnlessConfiguredAndOnItsOwnAddress) {
  {
    Keeper keeper(std::map<std::string, std::string>{});
    EXPECT_EQ(httpGet(keeper.url("/metrics")).status, 404);
    // With neither setting present the route does not exist, so the answer is 404 whatever the
    // header says, and not 401.
    EXPECT_EQ(httpGet(keeper.url("/metrics"), {"Authorization: Bearer "}).status, 404);
  }
  int port = freePort();
  Keeper keeper(std::map<std::string, std::string>{{"METRICS_LISTEN", "127.0.0.1:" + std::to_string(port)}});
  std::string metricsURL = "http://127.0.0.1:" + std::to_string(port);
  HttpResponse r;
  // The separate listener may come up later than the main port, so the scrape is retried for up to
  // 5 s.
  for (int i = 0; i < 200 && r.status != 200; ++i) {
    r = httpGet(metricsURL + "/metrics");
    if (r.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(r.status, 200) << keeper.log();
  EXPECT_NE(r.body.find("floekeep_client_quota_bytes{client=\"c1\"} 100000000\n"), std::string::npos) << r.body;
  // Only metrics there, and no metrics on the main port.
  EXPECT_EQ(httpGet(metricsURL + "/status").status, 404);
  EXPECT_EQ(httpGet(metricsURL + "/admin/").status, 404);
  // Setting a listen address moves the metrics there instead of adding a second place to read
  // them.
  EXPECT_EQ(httpGet(keeper.url("/metrics")).status, 404);

  // Both settings: the separate listener asks for the token.
  int second = freePort();
  Keeper guarded(std::map<std::string, std::string>{{"METRICS_LISTEN", "localhost:" + std::to_string(second)},
                                                    {"METRICS_TOKEN", "tok"}});
  std::string guardedURL = "http://127.0.0.1:" + std::to_string(second) + "/metrics";
  HttpResponse g;
  // This waits for 401 and not 200: a request without the token is refused as soon as the listener
  // is ready, so 200 would never come.
  for (int i = 0; i < 200 && g.status != 401; ++i) {
    g = httpGet(guardedURL);
    if (g.status != 401) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(g.status, 401) << guarded.log();
  EXPECT_EQ(httpGet(guardedURL, {"Authorization: Bearer tok"}).status, 200);
  // Even the right token gets 404 here, because the main port no longer has the route.
  EXPECT_EQ(httpGet(guarded.url("/metrics"), {"Authorization: Bearer tok"}).status, 404);
}

}  // namespace
}  // namespace floe::testing
