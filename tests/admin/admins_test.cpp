// Administrator account endpoints.
#include <regex>
#include <thread>

#include "admin/fixture.h"
#include "common/crypto.h"

namespace floe::admintest {
namespace {

using AdminsTest = AdminApiTest;

const std::string kCreated = R"({"message":"Admin created successfully","success":true})";
// Also the reply for an id that matches no account, so tests have to look at the table to tell
// whether a row went.
const std::string kDeleted = R"({"message":"Admin deleted successfully","success":true})";
const std::string kChanged = R"({"message":"Password changed successfully","success":true})";

TEST_F(AdminsTest, ListShowsAccountsWithoutHashes) {
  expectJSON(call("POST", "/admin/admin/create", R"({"username":"zed","password":"p","role":"auditor"})"), kCreated,
             "create");
  // Fixed times let the reply be compared exactly: the stored "2024-03-01 13:05:09" has to come
  // back as "2024-03-01T13:05:09Z". The seeded admin's times vary by run, so only their shape is
  // matched.
  sql("UPDATE admins SET created_at = '2024-03-01 13:05:09', updated_at = '2024-03-02 13:05:09' WHERE username = 'zed'");
  auto res = call("GET", "/admin/admins");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "application/json");
  std::regex shape(
      R"(\[\{"id":1,"username":"admin","role":"admin","created_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","updated_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\},)"
      R"(\{"id":2,"username":"zed","role":"auditor","created_at":"2024-03-01T13:05:09Z","updated_at":"2024-03-02T13:05:09Z"\}\]\n)");
  // regex_match has to cover the whole body, so an extra field, another order of accounts or a
  // missing final newline fails as well.
  EXPECT_TRUE(std::regex_match(res.body, shape)) << res.body;
  EXPECT_EQ(res.body.find(hashAPIKey("p")), std::string::npos);
}

TEST_F(AdminsTest, CreateRules) {
  // The method is checked before the body: PUT carries usable fields and still gets 405. A
  // username of the wrong JSON type is a malformed body, while an empty or absent field gets the
  // "required" reply.
  struct Case {
    const char* method;
    std::string body;
    long status;
    const char* reply;
  } failures[] = {
      {"GET", "", 405, "Method not allowed"},
      {"PUT", R"({"username":"x","password":"y"})", 405, "Method not allowed"},
      {"POST", "", 400, "Invalid request body"},
      {"POST", R"({"username":["x"],"password":"y"})", 400, "Invalid request body"},
      {"POST", R"({"username":"x","password":""})", 400, "username and password required"},
      {"POST", R"({"password":"y"})", 400, "username and password required"},
      {"POST", R"({"username":"admin","password":"other"})", 500,
       "Failed to create admin (username may already exist)"},
  };
  for (const auto& c : failures) expectPlain(call(c.method, "/admin/admin/create", c.body), c.status, c.reply, c.body);
  // Checked once after all the refusals: none may leave a row behind, and the duplicate "admin"
  // request must not have replaced the existing hash with that of "other".
  EXPECT_EQ(rows("SELECT username, password_hash FROM admins"),
            (std::vector<std::vector<std::string>>{{"admin", hashAPIKey(kAdminPassword)}}));

  // Field names match in any letter case, and an omitted role is stored as "admin", as the row
  // check below shows.
  expectJSON(call("POST", "/admin/admin/create", R"({"Username":"norole","PASSWORD":"p1"})"), kCreated, "no role");
  // Usernames are case-sensitive, so "Admin" can exist beside "admin"; the role is stored as
  // given, not checked against a list.
  expectJSON(call("POST", "/admin/admin/create", R"({"username":"Admin","password":"p2","role":"free text"})"),
             kCreated, "case differs");
  EXPECT_EQ(rows("SELECT username, password_hash, role FROM admins ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"admin", hashAPIKey(kAdminPassword), "admin"},
                                                   {"norole", hashAPIKey("p1"), "admin"},
                                                   {"Admin", hashAPIKey("p2"), "free text"}}));
  EXPECT_FALSE(login("norole", "p1").empty());
}

TEST_F(AdminsTest, DeleteIdParsingAndRules) {
  // Together with the seeded account this fills ids 1 to 13, so u5 has id 5. The cases below rely
  // on these literal ids, which the MAX(id) check guards.
  for (int i = 2; i <= 13; ++i) {
    ASSERT_EQ(call("POST", "/admin/admin/create",
                   R"({"username":"u)" + std::to_string(i) + R"(","password":"p"})").status,
              200);
  }
  ASSERT_EQ(scalar("SELECT MAX(id) FROM admins"), "13");
  // Opened before the deletions so that the end of the test can show what happens to a live
  // session when its account is removed.
  std::string other = login("u5", "p");
  ASSERT_FALSE(other.empty());

  // The id is read as a leading integer after URL decoding: "%20+1abc" becomes two spaces and
  // "1abc", hence 1, the caller's own id, while "%2B3" becomes "+3", hence 3. Text without digits,
  // a negative number and one too large for 64 bits all succeed without removing anything.
  struct Case {
    const char* method;
    const char* query;
    long status;
    std::string reply;
    const char* gone;  // id removed afterwards, or nullptr
  } cases[] = {
      {"GET", "?id=2", 405, "Method not allowed", nullptr},
      {"POST", "", 400, "id required", nullptr},
      {"POST", "?id=", 400, "id required", nullptr},
      {"POST", "?id=1", 400, "Cannot delete yourself", nullptr},
      {"DELETE", "?id=%20+1abc", 400, "Cannot delete yourself", nullptr},
      {"DELETE", "?id=12abc", 200, kDeleted, "12"},
      {"POST", "?id=abc", 200, kDeleted, nullptr},
      {"POST", "?id=-3", 200, kDeleted, nullptr},
      {"POST", "?id=99999999999999999999", 200, kDeleted, nullptr},
      {"POST", "?id=%2B3", 200, kDeleted, "3"},
      {"POST", "?id=5", 200, kDeleted, "5"},
  };
  // Comparing the total after every case also catches a wrong row being deleted: it stays 13
  // through the refusals, drops to 12 with "12abc", and ends at 10 after ids 3 and 5.
  int remaining = 13;
  for (const auto& c : cases) {
    auto res = call(c.method, std::string("/admin/admin/delete") + c.query);
    if (c.status == 200) {
      expectJSON(res, c.reply, c.query);
    } else {
      expectPlain(res, c.status, c.reply, c.query);
    }
    if (c.gone) {
      --remaining;
      EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM admins WHERE id = ") + c.gone), "0") << c.query;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM admins"), std::to_string(remaining)) << c.query;
  }
  // The id in a body is not read; the deleted account's sessions are gone.
  expectPlain(call("POST", "/admin/admin/delete", R"({"id":2})"), 400, "id required", "body id");
  expectJSON(call("GET", "/admin/check", "", other), R"({"authenticated":false})", "deleted admin's session");
  // The session rows themselves must be gone, not merely refused at the check above.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM admin_sessions WHERE admin_id = 5"), "0");
}

TEST_F(AdminsTest, PasswordChange) {
  ASSERT_EQ(call("POST", "/admin/admin/create", R"({"username":"second","password":"old"})").status, 200);
  // This session predates the password change and is used afterwards to show that it survives.
  std::string secondSession = login("second", "old");
  ASSERT_FALSE(secondSession.empty());
  // The id has to be a plain JSON integer: "2", 2.0 and 2e0 are refused as malformed even though
  // they denote 2. A body that parses but lacks a password gets its own message.
  struct Case {
    const char* method;
    std::string body;
    long status;
    const char* reply;
  } failures[] = {
      {"GET", "", 405, "Method not allowed"},
      {"PUT", R"({"id":2,"password":"x"})", 405, "Method not allowed"},
      {"POST", R"({"id":"2","password":"x"})", 400, "Invalid request body"},
      {"POST", R"({"id":2.0,"password":"x"})", 400, "Invalid request body"},
      {"POST", R"({"id":2e0,"password":"x"})", 400, "Invalid request body"},
      {"POST", "", 400, "Invalid request body"},
      {"POST", R"({"id":2})", 400, "Password required"},
  };
  for (const auto& c : failures) {
    expectPlain(call(c.method, "/admin/admin/password", c.body), c.status, c.reply, c.body);
  }

  expectJSON(call("POST", "/admin/admin/password", R"({"id":2,"password":"new"})"), kChanged, "other's");
  // Both logins are needed: the first shows the old password stopped working, the second that the
  // new one was stored.
  EXPECT_TRUE(login("second", "old").empty());
  EXPECT_FALSE(login("second", "new").empty());
  // Open sessions stay valid: the target's and the caller's.
  expectJSON(call("GET", "/admin/check", "", secondSession),
             R"({"authenticated":true,"role":"admin","username":"second"})", "target's session");
  expectJSON(call("POST", "/admin/admin/password", R"({"ID":1,"password":"mine"})"), kChanged, "own");
  // Uses the caller's session from before its own password change, which must still be accepted.
  EXPECT_EQ(call("GET", "/admin/stats").status, 200);
  EXPECT_FALSE(login("admin", "mine").empty());

  expectJSON(call("POST", "/admin/admin/password", R"({"id":77,"password":"x"})"), kChanged, "no such id");
  // The success reply for id 77 says nothing about a match, so the table is searched to prove that
  // no account received the new hash.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM admins WHERE password_hash = '" + hashAPIKey("x") + "'"), "0");
}

// Races two sessions, each deleting the other's account, over several rounds because the
// interleaving differs from run to run. Whichever order wins, the replies must be orderly and the
// server must keep answering.
TEST_F(AdminsTest, TwoAdminsDeletingEachOtherAtOnce) {
  for (int round = 0; round < 5; ++round) {
    // A new name each round avoids a clash with a peer that survived an earlier one.
    std::string name = "peer" + std::to_string(round);
    ASSERT_EQ(call("POST", "/admin/admin/create", R"({"username":")" + name + R"(","password":"p"})").status, 200);
    std::string peer = login(name, "p");
    std::string peerID = scalar("SELECT id FROM admins WHERE username = '" + name + "'");
    // Looked up every round, since an admin account recreated below gets a new row and its id need
    // not be 1.
    std::string ownID = scalar("SELECT id FROM admins WHERE username = 'admin'");
    // Each thread writes only its own variable, and both are read after the joins, so no lock is
    // needed.
    long a = 0, b = 0;
    std::thread t1([&] { a = call("POST", "/admin/admin/delete?id=" + peerID).status; });
    std::thread t2([&] { b = call("POST", "/admin/admin/delete?id=" + ownID, "", peer).status; });
    t1.join();
    t2.join();
    // Each answer is a success or, when the other deletion came first, 401.
    EXPECT_TRUE(a == 200 || a == 401) << a;
    EXPECT_TRUE(b == 200 || b == 401) << b;
    EXPECT_EQ(floe::testing::httpGet(server_->url("/health")).status, 200);
    // True when the peer's request succeeded. Otherwise the seeded account and its session are
    // still usable and carry over to the next round.
    if (scalar("SELECT COUNT(*) FROM admins WHERE username = 'admin'") == "0") {
      // Recreate the seeded account for the next round, as a restart would.
      sql("INSERT INTO admins (username, password_hash) VALUES ('admin', '" + hashAPIKey(kAdminPassword) + "')");
      // The old cookie belonged to the deleted account, so without a new login the next round's
      // create request would be refused.
      cookie_ = login("admin", kAdminPassword);
    }
  }
}

}  // namespace
}  // namespace floe::admintest
