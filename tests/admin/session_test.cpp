// Login, logout, the session check and the session cookie.
#include <ctime>
#include <regex>

#include "admin/fixture.h"
#include "common/crypto.h"

namespace floe::admintest {
namespace {

using SessionTest = AdminApiTest;

TEST_F(SessionTest, LoginFailures) {
  struct Case {
    // A label for failure messages, needed because the path is the same in each case.
    const char* what;
    const char* method;
    std::string body;
    long status;
    std::string reply;
  } cases[] = {
      {"GET", "GET", "", 405, "Method not allowed"},
      {"PUT", "PUT", R"({"username":"admin","password":"seed-pw"})", 405, "Method not allowed"},
      {"empty body", "POST", "", 400, "Invalid request body"},
      {"bad JSON", "POST", "{\"username\":", 400, "Invalid request body"},
      {"wrong type", "POST", R"({"username":"admin","password":5})", 400, "Invalid request body"},
  };
  // Sent without a cookie, since login has to be reachable before any session exists.
  for (const auto& c : cases) expectPlain(anon(c.method, "/admin/login", c.body), c.status, c.reply, c.what);

  // Unknown name and wrong password: the same 200 reply, labelled as plain text.
  for (std::string body : {R"({"username":"nobody","password":"seed-pw"})", R"({"username":"admin","password":"x"})",
                           R"({"username":"Admin","password":"seed-pw"})", R"({})"}) {
    // The name "Admin" fails where "admin" would work, so user names are case-sensitive even
    // though JSON key names are not. The empty object is valid JSON and so gets the credentials
    // reply, not a 400.
    auto res = anon("POST", "/admin/login", body);
    EXPECT_EQ(res.status, 200) << body;
    EXPECT_EQ(res.body, "{\"success\":false,\"message\":\"Invalid credentials\"}\n") << body;
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8") << body;
    // A client can't tell a failed login by its status, so it has to look at the success member or
    // at the missing cookie.
    EXPECT_EQ(res.header("set-cookie"), "") << body;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM admin_sessions"), "1");  // the fixture's own
}

TEST_F(SessionTest, LoginSetsTheCookieAndStoresOnlyTheTokenHash) {
  // Key names match without regard to letter case; unknown keys are ignored.
  std::time_t before = std::time(nullptr);
  auto res = anon("POST", "/admin/login", R"({"USERNAME":"admin","Password":"seed-pw","extra":[1]})");
  // The clock is read on both sides of the request, so the moment the server computed the expiry
  // has to lie between the two values.
  std::time_t after = std::time(nullptr);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("content-type"), "application/json");

  std::smatch m;
  std::string cookie = res.header("set-cookie");
  // Captures the token and the expiry date and fixes all the rest of the cookie, including the
  // order of its attributes.
  ASSERT_TRUE(std::regex_match(
      cookie, m,
      std::regex(R"(admin_token=([0-9a-f]{64}); Path=/; Expires=([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT); HttpOnly; SameSite=Strict)")))
      << cookie;
  std::string token = m[1];
  EXPECT_EQ(res.body, "{\"success\":true,\"token\":\"" + token + "\",\"message\":\"Login successful\"}\n");

  std::tm tm{};
  std::string expires = m[2];
  ASSERT_NE(strptime(expires.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr);
  // The date is in GMT, so it is converted with timegm; mktime would read it as local time and
  // shift it by the zone's offset.
  std::time_t exp = timegm(&tm);
  // A session lasts 24 hours. The extra second on either side allows for the cookie's date holding
  // whole seconds only.
  EXPECT_GE(exp, before + 24 * 3600 - 1);
  EXPECT_LE(exp, after + 24 * 3600 + 1);

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM admin_sessions"), "2");
  // Despite its name, the token column holds the hash of the token. The plain value appears only
  // in the reply and the cookie, and the next check makes sure that it isn't stored.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM admin_sessions WHERE token = '" + hashAPIKey(token) + "'"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM admin_sessions WHERE token = '" + token + "'"), "0");

  // Each login is its own session.
  std::string second = login("admin", kAdminPassword);
  // The second login adds a session and doesn't replace the first, which brings the count to three
  // with the fixture's own.
  EXPECT_NE(second, token);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM admin_sessions"), "3");
}

TEST_F(SessionTest, CheckAnswers) {
  const std::string no = "{\"authenticated\":false}";
  // Unlike the other administration endpoints, the check answers 200 without a session too and
  // gives the result in the body.
  expectJSON(anon("GET", "/admin/check"), no, "no cookie");
  expectJSON(call("GET", "/admin/check", "", std::string(64, 'a')), no, "unknown token");
  // The stored digest is not a way in.
  std::string digest = scalar("SELECT token FROM admin_sessions");
  // Only a value whose hash is in the table opens a session, so reading the table is not enough to
  // log in.
  expectJSON(call("GET", "/admin/check", "", digest), no, "stored digest as cookie");
  for (const char* method : {"GET", "POST", "DELETE"}) {
    expectJSON(call(method, "/admin/check"), "{\"authenticated\":true,\"role\":\"admin\",\"username\":\"admin\"}",
               method);
  }
}

// The first update writes the time one hour ago as a +0900 clock reading. At 12:00 UTC it stores
// 20:00 +0900, which is 11:00 UTC. Code that ignored the zone would see a time eight hours ahead
// and accept the session, so the test fails unless the offset is applied.
TEST_F(SessionTest, ExpiredSessionIsRefusedAndRemoved) {
  // A second session is needed because the fixture's own is about to expire; it shows that only
  // the expired row is refused and removed.
  std::string other = login("admin", kAdminPassword);
  // Written the way the program writes times, in another zone, an hour ago.
  sql("UPDATE admin_sessions SET expires_at = strftime('%Y-%m-%d %H:%M:%S', 'now', '-1 hour', '+9 hours') || "
      "' +0900 JST' WHERE token = '" + hashAPIKey(cookie_) + "'");
  // And a session valid for another minute stays valid.
  sql("UPDATE admin_sessions SET expires_at = strftime('%Y-%m-%d %H:%M:%S', 'now', '+1 minute') || ' +0000 UTC'"
      " WHERE token = '" + hashAPIKey(other) + "'");

  expectJSON(call("GET", "/admin/check"), "{\"authenticated\":false}", "expired");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM admin_sessions WHERE token = '" + hashAPIKey(cookie_) + "'"), "0");
  // The check above has already removed the row, so the token is simply unknown by now. The next
  // test covers an expired row that is first presented to the API.
  expectPlain(call("GET", "/admin/clients"), 401, "Unauthorized", "expired on the API");

  expectJSON(call("GET", "/admin/check", "", other), "{\"authenticated\":true,\"role\":\"admin\",\"username\":\"admin\"}",
             "valid for a minute more");
}

TEST_F(SessionTest, ExpiredSessionPresentedToTheApiIsRemovedToo) {
  // No WHERE is needed, as the fixture's login is the only session.
  sql("UPDATE admin_sessions SET expires_at = '2001-01-01 00:00:00 +0000 UTC'");
  expectPlain(call("GET", "/admin/stats"), 401, "Unauthorized", "stats");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM admin_sessions"), "0");
}

TEST_F(SessionTest, LogoutClearsCookieAndSession) {
  const std::string reply = "{\"message\":\"Logged out successfully\",\"success\":true}";
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto res = anon(method, "/admin/logout");
    expectJSON(res, reply, method);
    // Max-Age=0 makes the browser drop the cookie at once. It is sent even when the request
    // carried none, so logging out works the same with or without a session.
    EXPECT_EQ(res.header("set-cookie"), "admin_token=; Path=/; Max-Age=0; HttpOnly") << method;
  }
  // Logging out without a cookie must not end anyone else's session, so the fixture's row is still
  // there.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM admin_sessions"), "1");

  auto res = call("POST", "/admin/logout");
  expectJSON(res, reply, "with cookie");
  EXPECT_EQ(res.header("set-cookie"), "admin_token=; Path=/; Max-Age=0; HttpOnly");
  // The row is gone from the table, so a kept copy of the cookie is useless as well.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM admin_sessions"), "0");
  expectJSON(call("GET", "/admin/check"), "{\"authenticated\":false}", "after logout");
}

TEST_F(SessionTest, SessionOfDeletedAdminIsRefused) {
  // Created through the API and not by SQL, so that the password is stored in the form the login
  // expects.
  ASSERT_EQ(call("POST", "/admin/admin/create", R"({"username":"second","password":"pw2"})").status, 200);
  std::string second = login("second", "pw2");
  ASSERT_FALSE(second.empty());
  std::string id = scalar("SELECT id FROM admins WHERE username = 'second'");
  // The row goes with the account; a stale cookie is refused.
  sql("PRAGMA foreign_keys = OFF; DELETE FROM admins WHERE id = " + id);
  expectJSON(call("GET", "/admin/check", "", second), "{\"authenticated\":false}", "check");
  expectPlain(call("GET", "/admin/admins", "", second), 401, "Unauthorized", "api");
}

}  // namespace
}  // namespace floe::admintest
