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
class Keeper {
 public:
  explicit Keeper(S3Server* s3 = nullptr, std::map<std::string, std::string> env = {})
      : server_(options(s3, std::move(env))) {
    runZfs({"standin-pool", "backup"});
    HttpResponse login = httpPost(server_.url("/admin/login"), R"({"username":"admin","password":"restore-admin-pw"})",
                                  {"Content-Type: application/json"});
    std::string c = login.header("set-cookie");
    cookie_ = c.substr(0, c.find(';'));
  }

  void addClient(const std::string& id, const std::string& key, const std::string& storage) {
    nlohmann::json body = {{"client_id", id},          {"api_key", key},         {"max_size_bytes", int64_t{10} << 30},
                           {"dataset", "backup/" + id}, {"storage_type", storage}, {"enabled", true}};
    HttpResponse r = httpPost(server_.url("/admin/client/create"), body.dump(), {"Cookie: " + cookie_});
    EXPECT_EQ(r.status, 200) << r.body;
  }

  CommandRun runZfs(const std::vector<std::string>& args) {
    return runStandinZfs(server_.workDir() + "/zfs-root", args);
  }

  std::string url(const std::string& path = "") const { return server_.url(path); }
  const std::string& workDir() const { return server_.workDir(); }
  std::string log() const { return server_.log(); }
  // Runs one statement on the server's database file (sqlite3 tool).
  void sql(const std::string& statement) {
    ProcessOptions o;
    o.argv = {"/usr/bin/sqlite3", "-cmd", ".timeout 5000", server_.workDir() + "/zfs-backup.db", statement};
    Process p(o);
    EXPECT_EQ(p.wait().value_or(-1), 0) << p.stderrText();
  }
  const std::string& cookie() const { return cookie_; }

 private:
  static ServerOptions options(S3Server* s3, std::map<std::string, std::string> env) {
    ServerOptions o;
    o.env = std::move(env);
    o.env["DEFAULT_ADMIN_PASSWORD"] = "restore-admin-pw";
    if (s3) {
      o.env["S3_ENABLED"] = "true";
      o.env["S3_ACCESS_KEY"] = s3->accessKey();
      o.env["S3_SECRET_KEY"] = s3->secretKey();
      o.env["S3_ENDPOINT"] = s3->endpoint();
      o.env["S3_USE_SSL"] = "false";
      o.env["S3_BUCKET"] = "restore-test";
    }
    return o;
  }
  FloekeepServer server_;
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
  explicit Bucket(const S3Server& s3);
  ~Bucket();
  std::string get(const std::string& key);
  void put(const std::string& key, const std::string& bytes);
  void remove(const std::string& key);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace floe::testing
