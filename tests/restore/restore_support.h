// A floekeep server with registered clients and a client machine running the
// real floesend, for restores on either backend; a relay that cuts replies
// short; direct access to the stored objects through the store's own API.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "client/flow_support.h"
#include "support/harness.h"
#include "support/s3server.h"
#include "support/terminal.h"

namespace floe::testing {

inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// floekeep with an administrator; the S3 backend when a store is given.
// `workDir` (a folder the test owns) keeps the catalogue and the server's
// pool over a restart; `env` may name another pool (ZFS_STANDIN_ROOT) or
// bucket (S3_BUCKET) to share one with another server.
class Keeper {
 public:
  explicit Keeper(S3Server* s3 = nullptr, std::map<std::string, std::string> env = {}, std::string workDir = "")
      : options_(options(s3, std::move(env), std::move(workDir))) {
    start();
    if (runZfs({"list", "-H", "backup"}).status != 0) runZfs({"standin-pool", "backup"});
  }

  void start() {
    server_ = std::make_unique<FloekeepServer>(options_);
    HttpResponse login = httpPost(server_->url("/admin/login"), R"({"username":"admin","password":"restore-admin-pw"})",
                                  {"Content-Type: application/json"});
    std::string c = login.header("set-cookie");
    cookie_ = c.substr(0, c.find(';'));
  }
  void stop() { server_.reset(); }
  bool running() const { return server_ != nullptr; }
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return server_->waitForLog(text, timeout);
  }
  const std::string& workDir() const { return server_ ? server_->workDir() : options_.workDir; }
  std::string zfsRoot() const {
    auto it = options_.env.find("ZFS_STANDIN_ROOT");
    return it != options_.env.end() ? it->second : workDir() + "/zfs-root";
  }

  // `floekeep ARGS` (one of its tools) in the server's folder with its settings.
  CommandRun floekeep(const std::vector<std::string>& args) {
    ProcessOptions o;
    o.argv = {FLOEKEEP_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = workDir();
    o.env = options_.env;
    o.env["PATH"] = pathWithStandinZfs();
    if (!o.env.count("ZFS_STANDIN_ROOT")) o.env["ZFS_STANDIN_ROOT"] = workDir() + "/zfs-root";
    Process p(o);
    CommandRun r;
    r.status = p.wait(std::chrono::seconds(120)).value_or(-1);
    r.out = p.stdoutText();
    r.err = p.stderrText();
    return r;
  }

  void addClient(const std::string& id, const std::string& key, const std::string& storage) {
    nlohmann::json body = {{"client_id", id},          {"api_key", key},         {"max_size_bytes", int64_t{10} << 30},
                           {"dataset", "backup/" + id}, {"storage_type", storage}, {"enabled", true}};
    HttpResponse r = httpPost(server_->url("/admin/client/create"), body.dump(), {"Cookie: " + cookie_});
    EXPECT_EQ(r.status, 200) << r.body;
  }

  CommandRun runZfs(const std::vector<std::string>& args) { return runStandinZfs(zfsRoot(), args); }

  std::string url(const std::string& path = "") const { return server_->url(path); }
  std::string log() const { return server_ ? server_->log() : std::string(); }
  // Runs one statement on the server's database file (sqlite3 tool).
  void sql(const std::string& statement) {
    ProcessOptions o;
    o.argv = {"/usr/bin/sqlite3", "-cmd", ".timeout 5000", workDir() + "/zfs-backup.db", statement};
    Process p(o);
    EXPECT_EQ(p.wait().value_or(-1), 0) << p.stderrText();
  }
  const std::string& cookie() const { return cookie_; }

 private:
  static ServerOptions options(S3Server* s3, std::map<std::string, std::string> env, std::string workDir) {
    ServerOptions o;
    o.workDir = std::move(workDir);
    std::string bucket = env.count("S3_BUCKET") ? env["S3_BUCKET"] : "restore-test";
    o.env = std::move(env);
    o.env["DEFAULT_ADMIN_PASSWORD"] = "restore-admin-pw";
    if (s3) {
      o.env["S3_ENABLED"] = "true";
      o.env["S3_ACCESS_KEY"] = s3->accessKey();
      o.env["S3_SECRET_KEY"] = s3->secretKey();
      o.env["S3_ENDPOINT"] = s3->endpoint();
      o.env["S3_USE_SSL"] = "false";
      o.env["S3_BUCKET"] = bucket;
    }
    return o;
  }
  ServerOptions options_;
  std::unique_ptr<FloekeepServer> server_;
  std::string cookie_;
};

// A loopback relay in front of the server that ends every connection after
// passing `limit` bytes of the server's replies on it: a download cut short.
class CuttingRelay {
 public:
  CuttingRelay(int targetPort, size_t limit);
  ~CuttingRelay();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve();
  int listenFd_ = -1;
  int port_ = 0;
  int targetPort_;
  size_t limit_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Objects of the bucket through the store's S3 API (not its files).
class Bucket {
 public:
  explicit Bucket(const S3Server& s3, const std::string& bucket = "restore-test");
  ~Bucket();
  std::string get(const std::string& key);
  void put(const std::string& key, const std::string& bytes);
  void remove(const std::string& key);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace floe::testing
