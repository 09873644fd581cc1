// The page route and the static route against the real floekeep.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>

#include "common/crypto.h"
#include "server/db/database.h"
#include "support/harness.h"

namespace floe {
namespace {

using namespace floe::testing;

// Serves both as the server's initial admin password and as the one the tests log in with, so the
// two cannot drift apart.
constexpr const char* kPassword = "console-test-password";

// Checks that the marks of the login page are present and that the dashboard's grid is absent.
// Together with isDashboard, which does the reverse, this ensures that no response can count as
// both pages.
bool isLoginPage(const HttpResponse& r) {
  return r.body.find("<title>Admin Login</title>") != std::string::npos &&
         r.body.find("id=\"login-form\"") != std::string::npos &&
         r.body.find("id=\"stats-grid\"") == std::string::npos;
}

bool isDashboard(const HttpResponse& r) {
  return r.body.find("<title>ZFS Backup Admin Panel</title>") != std::string::npos &&
         r.body.find("id=\"stats-grid\"") != std::string::npos &&
         r.body.find("id=\"login-form\"") == std::string::npos;
}

// All tests share one running server and one database file, started once for the suite. Rows that
// a test adds stay there for the later ones, so each planted token and user name must be unique
// within the suite.
class ConsoleRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory has to exist before the server starts, because both its working directory and
    // its database path lie inside it.
    dir_ = new TempDir();
    ServerOptions options;
    options.workDir = dir_->path();
    options.env["DATABASE_PATH"] = dir_->file("console.db");
    options.env["DEFAULT_ADMIN_PASSWORD"] = kPassword;
    server_ = new FloekeepServer(options);
  }
  static void TearDownTestSuite() {
    // The server goes first, since it still uses files in the directory until it has ended.
    delete server_;
    delete dir_;
  }

  static std::string url(const std::string& path) { return server_->url(path); }

  // Logs in and returns the cookie header that carries the session.
  static std::string login(const std::string& username, const std::string& password) {
    // The values are pasted into the JSON as they are, so neither may contain a quote, a backslash
    // or a control character.
    auto r = httpPost(url("/admin/login"),
                      "{\"username\":\"" + username + "\",\"password\":\"" + password + "\"}",
                      {"Content-Type: application/json"});
    std::smatch m;
    std::string setCookie = r.header("set-cookie");
    // Only the token of 64 lower-case hex digits is captured. Attributes that follow it in
    // Set-Cookie are left out, as they do not belong in a request header.
    if (!std::regex_search(setCookie, m, std::regex("admin_token=([0-9a-f]{64})"))) {
      // The ASSERT macros return without a value and cannot be used in a function that returns a
      // string. The failure is recorded here and the empty result lets the caller stop.
      ADD_FAILURE() << "no session cookie: " << r.status << " " << r.body;
      return "";
    }
    return "Cookie: admin_token=" + m[1].str();
  }

  // Opens a second handle on the file the server is using, so a test can plant rows or look at
  // them while the server runs.
  static std::unique_ptr<Database> openDatabase() {
    auto db = NewDatabase(dir_->file("console.db"));
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message());
    return std::move(db).value();
  }

  static TempDir* dir_;
  static FloekeepServer* server_;
};

TempDir* ConsoleRoutes::dir_ = nullptr;
FloekeepServer* ConsoleRoutes::server_ = nullptr;

TEST_F(ConsoleRoutes, WithoutAValidSessionTheLoginPageIsShown) {
  auto db = openDatabase();
  auto admin = db->GetAdminByUsername("admin");
  ASSERT_TRUE(admin.ok() && admin->has_value());
  // The token has the same length and alphabet as a real one, so its expiry time is the only thing
  // wrong with it.
  const std::string expiredToken(64, 'e');
  ASSERT_TRUE(db->CreateSession((*admin)->ID, expiredToken, now() - std::chrono::hours(1)).ok());

  struct Case {
    const char* name;
    std::vector<std::string> headers;
  };
  // The second row is a well-formed token that has no session, which separates an unknown token
  // from an empty or expired one.
  const Case cases[] = {
      {"no cookie", {}},
      {"unknown token", {"Cookie: admin_token=" + std::string(64, 'a')}},
      {"empty token", {"Cookie: admin_token="}},
      {"expired session", {"Cookie: admin_token=" + expiredToken}},
      {"other cookie only", {"Cookie: session=abc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = httpGet(url("/admin/"), c.headers);
    // A missing session is not reported as an error status: the login page comes with 200 at the
    // address that was asked for.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_TRUE(isLoginPage(r)) << r.body.substr(0, 300);
  }
  // The expired session was presented, so it is gone now.
  auto session = db->GetSessionByToken(expiredToken);
  // A session that is not found is a successful lookup with an empty result, so a database error
  // must be ruled out first or it could pass for a deletion.
  ASSERT_TRUE(session.ok());
  EXPECT_FALSE(session->has_value());
}

TEST_F(ConsoleRoutes, AValidSessionGetsTheDashboardOnEveryUnclaimedPath) {
  std::string cookie = login("admin", kPassword);
  ASSERT_FALSE(cookie.empty());
  struct Case {
    const char* method;
    const char* path;
  };
  // Paths under /admin/ that no other route takes get the page whatever the method, so even a POST
  // to an unknown API name answers 200 with HTML and not 404.
  for (const auto& c : {Case{"GET", "/admin/"}, Case{"GET", "/admin/some/page"}, Case{"POST", "/admin/no-such-api"},
                        Case{"POST", "/admin/"}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    HttpRequest req;
    req.method = c.method;
    req.url = url(c.path);
    req.headers = {cookie};
    auto r = http(req);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_TRUE(isDashboard(r)) << r.body.substr(0, 300);
    // The header shows the name of the account that owns the session.
    EXPECT_NE(r.body.find(">admin</span>"), std::string::npos);
  }
  // Without the cookie the same paths give the login page.
  EXPECT_TRUE(isLoginPage(httpGet(url("/admin/some/page"))));
  // "/admin" is sent on to the subtree.
  auto bare = httpGet(url("/admin"));
  // The redirect itself is checked here, so this relies on httpGet returning the 301 and not
  // following it.
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.header("location"), "/admin/");
}

TEST_F(ConsoleRoutes, AfterLogoutTheSameCookieGetsTheLoginPage) {
  std::string cookie = login("admin", kPassword);
  // Shows first that the cookie works, so the login page at the end can only be the result of the
  // logout.
  ASSERT_TRUE(isDashboard(httpGet(url("/admin/"), {cookie})));
  ASSERT_EQ(httpPost(url("/admin/logout"), "", {cookie}).status, 200);
  // The client sends the same cookie again, which proves that the session was ended on the server
  // and not just cleared in the browser.
  EXPECT_TRUE(isLoginPage(httpGet(url("/admin/"), {cookie})));
}

TEST_F(ConsoleRoutes, AHostileUserNameIsShownAsText) {
  auto db = openDatabase();
  // This name contains a double quote that would break the JSON built by login(), so the account
  // and its session are written straight to the database.
  const std::string name = "<script>alert(1)</script>&\"'";
  ASSERT_TRUE(db->CreateAdmin(name, hashAPIKey("pw-hostile"), "admin").ok());
  auto account = db->GetAdminByUsername(name);
  ASSERT_TRUE(account.ok() && account->has_value());
  const std::string token(64, 'c');
  ASSERT_TRUE(db->CreateSession((*account)->ID, token, now() + std::chrono::hours(1)).ok());

  auto r = httpGet(url("/admin/"), {"Cookie: admin_token=" + token});
  ASSERT_TRUE(isDashboard(r));
  // The page has script tags of its own, so the search includes the start of the name's content.
  EXPECT_EQ(r.body.find("<script>alert(1)"), std::string::npos);
  EXPECT_NE(r.body.find("&lt;script&gt;alert(1)&lt;/script&gt;&amp;&#34;&#39;"), std::string::npos);
}

TEST_F(ConsoleRoutes, StaticFilesAreServedWithoutASessionByTheirEnding) {
  struct Case {
    const char* name;
    const char* type;
    const char* starts;  // a few bytes the real file begins with
  };
  const Case cases[] = {
      {"admin.js", "application/javascript; charset=utf-8", "//"},
      {"login.js", "application/javascript; charset=utf-8", "//"},
      {"console.css", "text/css; charset=utf-8", "/*! tailwindcss"},
      {"fontawesome.css", "text/css; charset=utf-8", "/*!"},
      {"inter.css", "text/css; charset=utf-8", "/*"},
      {"fa-solid-900.woff2", "application/octet-stream", "wOF2"},
      {"inter-latin-400-normal.woff2", "application/octet-stream", "wOF2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The static route answers both methods with the same file.
    for (const char* method : {"GET", "POST"}) {
      HttpRequest req;
      req.method = method;
      req.url = url(std::string("/admin/static/") + c.name);
      auto r = http(req);
      EXPECT_EQ(r.status, 200) << method;
      EXPECT_EQ(r.header("content-type"), c.type);
      // The first bytes show that the body is the file itself and not an HTML page sent with
      // status 200.
      EXPECT_EQ(r.body.rfind(c.starts, 0), 0u);
      // An absent header reads as an empty string, so this states that serving a file sets no
      // cookie.
      EXPECT_EQ(r.header("set-cookie"), "");
    }
  }
}

TEST_F(ConsoleRoutes, UnknownStaticNamesAre404) {
  // The names cover a wrong case, extra path parts, a trailing slash and percent-encoded dots and
  // slashes, none of which may be turned into a valid name.
  for (const char* path : {"/admin/static/", "/admin/static/nope.js", "/admin/static/ADMIN.JS",
                           "/admin/static/admin.js/", "/admin/static/admin.js.map", "/admin/static/x/admin.js",
                           "/admin/static/%2e%2e/admin.js", "/admin/static/..%2fhandlers.cpp",
                           "/admin/static/.env"}) {
    SCOPED_TRACE(path);
    auto r = httpGet(url(path));
    if (r.status == 301) continue;  // unclean paths are redirected by the route table, never served
    EXPECT_EQ(r.status, 404);
    // The exact plain-text body shows that a miss does not fall through to the page route, which
    // would answer 200 with the login page.
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace floe
