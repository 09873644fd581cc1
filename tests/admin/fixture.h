// A running floekeep with the seeded administrator logged in, and direct
// access to its database file for setting up and checking rows.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "support/harness.h"

namespace floe::admintest {

using floe::testing::FloekeepServer;
using floe::testing::HttpRequest;
using floe::testing::HttpResponse;

// Some login tests write this password out in their JSON bodies, so changing it here means
// changing it there as well.
inline constexpr const char* kAdminPassword = "seed-pw";

class AdminApiTest : public ::testing::Test {
 protected:
  // A derived fixture that needs other server settings overrides this and calls start() itself
  // with its environment.
  void SetUp() override { start({}); }

  void start(std::map<std::string, std::string> env) {
    floe::testing::ServerOptions opts;
    opts.env = std::move(env);
    // Set after the caller's environment is taken over, so it wins over an entry of the same name
    // and the login below works.
    opts.env["DEFAULT_ADMIN_PASSWORD"] = kAdminPassword;
    server_ = std::make_unique<FloekeepServer>(opts);
    cookie_ = login("admin", kAdminPassword);
    // A fatal failure during SetUp makes GoogleTest skip the test body, so no test runs without a
    // session.
    ASSERT_FALSE(cookie_.empty());
  }

  // The session cookie's value after a successful login, or "".
  std::string login(const std::string& user, const std::string& password) {
    // Name and password are pasted into the JSON without escaping, so they must not contain quotes
    // or backslashes.
    auto res = floe::testing::httpPost(server_->url("/admin/login"),
                                       R"({"username":")" + user + R"(","password":")" + password + R"("})");
    // The status alone doesn't prove a login, since wrong credentials are also answered with 200.
    // In that case the cookie is missing and the prefix check below returns "".
    if (res.status != 200) return "";
    std::string set = res.header("set-cookie");
    const std::string prefix = "admin_token=";
    if (set.rfind(prefix, 0) != 0) return "";
    // The token is 64 characters long; the cut drops the cookie attributes that follow it, such as
    // "; Path=/".
    return set.substr(prefix.size(), 64);
  }

  // The text "<own>" stands for cookie_, because a default argument can't refer to a non-static
  // member. An empty token means that no Cookie header is sent, and any other text is sent as it
  // is.
  HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& token = "<own>") {
    HttpRequest r;
    r.method = method;
    r.url = server_->url(path);
    r.body = body;
    std::string t = token == "<own>" ? cookie_ : token;
    if (!t.empty()) r.headers.push_back("Cookie: admin_token=" + t);
    return floe::testing::http(r);
  }
  HttpResponse anon(const std::string& method, const std::string& path, const std::string& body = "") {
    return call(method, path, body, "");
  }

  // ---- the database file ----
  std::string dbPath() const { return server_->workDir() + "/zfs-backup.db"; }

  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &db), SQLITE_OK);
    // The running server uses the same file, so a lock it holds is waited out for up to five
    // seconds before SQLite reports busy.
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    // Checked last, because ASSERT_EQ returns at once and would otherwise skip freeing the message
    // and closing the connection. It ends only this function, not the test that called it.
    ASSERT_EQ(rc, SQLITE_OK) << msg << " in " << statement;
  }

  std::vector<std::vector<std::string>> rows(const std::string& query) {
    std::vector<std::vector<std::string>> out;
    sqlite3* db = nullptr;
    if (sqlite3_open(dbPath().c_str(), &db) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open database";
      // SQLite usually hands out a handle even when opening fails, and it has to be closed too.
      sqlite3_close(db);
      return out;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* s = nullptr;
    // EXPECT is used because ASSERT works only in functions returning void. After a failed prepare
    // s stays null, the loop is skipped and the result is empty.
    EXPECT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (s && sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        auto* t = sqlite3_column_text(s, i);
        // SQL NULL becomes the text "NULL" to keep it apart from an empty string. The text is
        // copied here because SQLite's pointer doesn't survive the next step.
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  }
  std::string scalar(const std::string& query) {
    auto r = rows(query);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
  }

  // A client row and snapshot rows written straight into the file.
  void addClient(const std::string& id, const std::string& keyHash = "h", int64_t quota = 1000,
                 const std::string& storage = "s3") {
    // Without a policy, as the program writes such a client (the schema's defaults would give one).
    sql("INSERT INTO clients (client_id, api_key, max_size_bytes, dataset, enabled, storage_type, keep_hourly,"
        " keep_daily, keep_weekly, keep_monthly) VALUES ('" + id + "', '" + keyHash + "', " + std::to_string(quota) +
        ", 'tank/" + id + "', 1, '" + storage + "', NULL, NULL, NULL, NULL)");
  }
  void addSnapshot(const std::string& client, const std::string& id, int64_t size, const std::string& when,
                   const std::string& storage = "s3", const std::string& base = "") {
    // The storage key is built from client and id, so client c with id s1 gives "c/s1.zfs"; tests
    // that place objects have to use that same form. A non-empty base also marks the row as
    // incremental. Only the row is written, no stream data.
    sql("INSERT INTO snapshots (client_id, snapshot_id, timestamp, size_bytes, dataset_name, storage_key,"
        " storage_type, compressed, incremental, base_snapshot) VALUES ('" +
        client + "', '" + id + "', '" + when + "', " + std::to_string(size) + ", 'pool/data', '" + client + "/" +
        id + ".zfs', '" + storage + "', 1, " + (base.empty() ? "0" : "1") + ", '" + base + "')");
  }

  // A record with the fields the chain rules and verification read. Guids
  // chain it: fromguid 0 is a full stream.
  struct Record {
    std::string client, id;
    int64_t size = 1;
    std::string when = "2024-03-01 00:00:00 +0000 UTC";
    std::string storage = "s3";
    std::string dataset = "pool/data";
    uint64_t toguid = 0, fromguid = 0;
    std::string key = "";           // "" gives CLIENT/ID.zfs
    std::string verifiedAt = "";    // "" leaves it NULL
    std::string verifyResult = "";  // "" leaves it NULL
  };
  void addRecord(const Record& r) {
    auto q = [](const std::string& v) {
      std::string out = "'";
      for (char c : v) out += c == '\'' ? std::string("''") : std::string(1, c);
      return out + "'";
    };
    auto orNull = [&](const std::string& v) { return v.empty() ? std::string("NULL") : q(v); };
    // A record without guids (toguid 0) is chained by record order.
    auto guid = [&](uint64_t g) { return g ? q(std::to_string(g)) : std::string("NULL"); };
    sql("INSERT INTO snapshots (client_id, snapshot_id, timestamp, size_bytes, dataset_name, storage_key,"
        " storage_type, compressed, incremental, base_snapshot, toguid, fromguid, verified_at, verify_result)"
        " VALUES (" + q(r.client) + ", " + q(r.id) + ", " + q(r.when) + ", " + std::to_string(r.size) + ", " +
        q(r.dataset) + ", " + q(r.key.empty() ? r.client + "/" + r.id + ".zfs" : r.key) + ", " + q(r.storage) +
        ", 0, " + (r.fromguid != 0 ? "1" : "0") + ", NULL, " + guid(r.toguid) + ", " +
        (r.toguid ? q(std::to_string(r.fromguid)) : std::string("NULL")) + ", " + orNull(r.verifiedAt) + ", " +
        orNull(r.verifyResult) + ")");
  }

  // The stand-in zfs on the server's pools (its state under the work folder).
  int zfs(const std::vector<std::string>& args) {
    floe::testing::ProcessOptions po;
    po.argv = {std::string(FAKE_ZFS_DIR) + "/zfs"};
    po.argv.insert(po.argv.end(), args.begin(), args.end());
    po.env["ZFS_STANDIN_ROOT"] = server_->workDir() + "/zfs-root";
    floe::testing::Process p(po);
    return p.wait(std::chrono::seconds(60)).value_or(-1);
  }

  std::unique_ptr<FloekeepServer> server_;
  std::string cookie_;
};

// The plain error reply: text/plain, the message and a line feed.
inline void expectPlain(const HttpResponse& res, long status, const std::string& message, const std::string& what) {
  // These are EXPECT checks so that one wrong reply is reported and a loop over many cases still
  // runs to its end.
  EXPECT_EQ(res.status, status) << what << ": " << res.body;
  EXPECT_EQ(res.body, message + "\n") << what;
  EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8") << what;
}

// Compares the body as text and not as parsed JSON, so a change in member order or spacing fails
// the test. It accepts only status 200.
inline void expectJSON(const HttpResponse& res, const std::string& body, const std::string& what) {
  EXPECT_EQ(res.status, 200) << what << ": " << res.body;
  EXPECT_EQ(res.body, body + "\n") << what;
  EXPECT_EQ(res.header("content-type"), "application/json") << what;
}

}  // namespace floe::admintest
