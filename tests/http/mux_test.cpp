/*
 * Sends in-memory requests through a multiplexer and checks the recorded status, headers and body,
 * then tests the request, header, reply and URL helpers on their own. The routing tests share one
 * table whose handlers write their own pattern, so the body reveals which route was chosen. Each
 * case builds a new request and writer, because a request remembers its read position and a writer
 * keeps the first status it is given.
 */
#include <gtest/gtest.h>

#include "fakes.h"
#include "server/http/http.h"
#include "server/http/url.h"

namespace floe::http {
namespace {

using testing::FakeRequest;
using testing::RecordingWriter;

Mux routeTable() {
  Mux mux;
  for (const char* pattern : {"/upload", "/upload-stream/", "/status", "/health", "/admin/login", "/admin/client",
                              "/admin/client/create", "/admin/static/", "/admin/"}) {
    std::string name = pattern;
    // name is captured by value because the handler runs long after this loop's variables are
    // gone.
    mux.handle(pattern, [name](Request&, ResponseWriter& w) { (void)w.write("route " + name); });
  }
  return mux;
}

// The last field is read according to status: the serving pattern for 200, the Location header for
// 301, and nothing for 404.
struct MuxCase {
  std::string target;
  std::string decodedPath;  // "" when it equals the target's path
  int status;
  std::string routeOrLocation;  // the route that served it, or the redirect target
};

// A pattern ending in "/" covers everything below it and the longest match wins; the others match
// exactly. So "/admin/client/other" falls to "/admin/", while "/upload/" finds nothing. Cleaning
// and adding the slash take one redirect: "/a/b/../../admin" goes straight to "/admin/". The
// cleaned target need not have a route, as "/here" shows.
TEST(Mux, RoutesRedirectsAndNotFound) {
  const MuxCase cases[] = {
      {"/upload", "", 200, "/upload"},
      {"/upload/", "", 404, ""},
      {"/upload-stream/abc", "", 200, "/upload-stream/"},
      {"/upload-stream/abc/more", "", 200, "/upload-stream/"},
      {"/upload-stream/", "", 200, "/upload-stream/"},
      {"/upload-stream", "", 301, "/upload-stream/"},
      {"/admin", "", 301, "/admin/"},
      {"/admin?x=1&y=%20", "", 301, "/admin/?x=1&y=%20"},
      {"/admin/static", "", 301, "/admin/static/"},
      {"/admin/static/app.js", "", 200, "/admin/static/"},
      {"/admin/static/", "", 200, "/admin/static/"},
      {"/admin/client", "", 200, "/admin/client"},
      {"/admin/client/create", "", 200, "/admin/client/create"},
      {"/admin/client/other", "", 200, "/admin/"},
      {"/admin/", "", 200, "/admin/"},
      {"/admin/login/", "", 200, "/admin/"},
      {"/status/", "", 404, ""},
      {"/nothing-here", "", 404, ""},
      {"/", "", 404, ""},
      // Unclean paths go to their clean form first, the query kept.
      {"/upload-stream/../status", "", 301, "/status"},
      {"/upload-stream/../status?client_id=a", "", 301, "/status?client_id=a"},
      {"//status", "", 301, "/status"},
      {"/admin//static/x", "", 301, "/admin/static/x"},
      {"/admin/./login", "", 301, "/admin/login"},
      {"/admin/static/../../health", "", 301, "/health"},
      {"/admin/static/../", "", 301, "/admin/"},
      {"/..", "", 301, "/"},
      {"/a/b/../../admin", "", 301, "/admin/"},
      {"/nothing/../here", "", 301, "/here"},
      // Matching is on the decoded path.
      {"/upload-stream/%2e%2e/status", "/upload-stream/../status", 301, "/status"},
      {"/admin%2Fclient", "/admin/client", 200, "/admin/client"},
      {"/admin%2F%2Fclient", "/admin//client", 301, "/admin/client"},
      {"/admin/a%20b", "/admin/a b", 200, "/admin/"},
      {"/admin/a%20b/./c", "/admin/a b/./c", 301, "/admin/a%20b/c"},
      {"/admin/a%3Fb/./c?q=1", "/admin/a?b/./c", 301, "/admin/a%3Fb/c?q=1"},
  };
  Mux mux = routeTable();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    FakeRequest req(c.target);
    // FakeRequest cuts off the query but does not decode escapes, so cases with an escaped path
    // supply the decoded one. A redirect escapes it again: "a?b" must become "a%3Fb", or the rest
    // would be read as a query.
    if (!c.decodedPath.empty()) req.decodedPath(c.decodedPath);
    RecordingWriter w;
    mux.serve(req, w);
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(w.body(), "route " + c.routeOrLocation);
    } else if (c.status == 301) {
      // sent() holds the headers as they were when the status was written, so a Location set too
      // late would not be seen.
      EXPECT_EQ(w.sent().get("Location"), c.routeOrLocation);
    } else {
      EXPECT_EQ(w.body(), "404 page not found\n");
      EXPECT_EQ(w.sent().get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.sent().get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// GET gets a short HTML link, HEAD the same content type without the body, and POST neither of the
// two.
TEST(Mux, RedirectBodyDependsOnMethod) {
  Mux mux = routeTable();
  {
    FakeRequest req("/admin", "GET");
    RecordingWriter w;
    mux.serve(req, w);
    EXPECT_EQ(w.sent().get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.body(), "<a href=\"/admin/\">Moved Permanently</a>.\n\n");
  }
  {
    FakeRequest req("/admin", "HEAD");
    RecordingWriter w;
    mux.serve(req, w);
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(w.sent().get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.body(), "");
  }
  {
    FakeRequest req("/admin", "POST");
    RecordingWriter w;
    mux.serve(req, w);
    EXPECT_EQ(w.status(), 301);
    EXPECT_FALSE(w.sent().has("Content-Type"));
    EXPECT_EQ(w.body(), "");
  }
}

// Both the route matching the raw prefix and the one the path cleans to set the flag, so running
// either would be noticed.
TEST(Mux, NoHandlerRunsForARedirect) {
  Mux mux;
  bool ran = false;
  mux.handle("/status", [&](Request&, ResponseWriter&) { ran = true; });
  mux.handle("/upload-stream/", [&](Request&, ResponseWriter&) { ran = true; });
  FakeRequest req("/upload-stream/../status");
  RecordingWriter w;
  mux.serve(req, w);
  EXPECT_EQ(w.status(), 301);
  EXPECT_FALSE(ran);
}

// The result starts with "/" in all cases, ".." cannot climb above the root, and a trailing slash
// survives. "/a/b/c/../../d" drops c, then b, and leaves "/a/d". "..." and "..a" are ordinary
// names, not parent steps.
TEST(CleanRequestPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},           {"/", "/"},           {"//", "/"},           {"/a/../b", "/b"},
      {"/a/b/", "/a/b/"},  {"/a//b//", "/a/b/"}, {"/../x", "/x"},       {"a/b", "/a/b"},
      {"/a/./", "/a/"},    {"/a/..", "/"},       {"/a/../", "/"},       {"/.../x", "/.../x"},
      {"/a/b/c/../../d", "/a/d"}, {"/..a/b", "/..a/b"}, {"/./", "/"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cleanRequestPath(in), want) << in;
}

// The first usable pair with the name wins, and names are decoded as well as values. A missing
// name and an empty value both give "", so callers cannot tell them apart.
TEST(Request, QueryFirstValueDecoded) {
  struct Case {
    const char* raw;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"a=1&a=2", "a", "1"},
      {"a=hello+world", "a", "hello world"},
      {"a=%41%42", "a", "AB"},
      {"a=%zz&a=2", "a", "2"},       // a bad escape drops only its own pair
      {"a=%4&a=3", "a", "3"},
      {"a=%", "a", ""},
      {"b=1", "a", ""},
      {"a", "a", ""},
      {"a=1;b=2&b=3", "b", "3"},     // a pair with ";" is not a separator, it is dropped
      {"a%3D=x", "a=", "x"},
      {"=x&a=y", "a", "y"},
      {"&&a=1&&", "a", "1"},
      {"client_id=c%2B1", "client_id", "c+1"},
      {"a=1=2", "a", "1=2"},
      {"A=1", "a", ""},
      {"", "a", ""},
  };
  for (const auto& c : cases) {
    FakeRequest req(std::string("/x?") + c.raw);
    EXPECT_EQ(req.query(c.name), c.want) << c.raw;
  }
}

// The optional separates a missing cookie (nullopt) from an empty one (""). Names are
// case-sensitive, surrounding quotes are removed, and an invalid value is passed over in favour of
// the next. Spaces around the name are trimmed, but one right after "=" stays in the value.
TEST(Request, CookieFirstValidOfName) {
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"admin_token=abc"}, "abc"},
      {{"a=1; admin_token=xyz; b=2"}, "xyz"},
      {{"admin_token=\"quoted\""}, "quoted"},
      {{"admin_token=first", "admin_token=second"}, "first"},
      {{"other=1", "admin_token=second"}, "second"},
      {{"admin_token=bad\\value; admin_token=good"}, "good"},
      {{"admin_token=\"unbalanced"}, std::nullopt},
      {{"ADMIN_TOKEN=x"}, std::nullopt},
      {{" admin_token = spaced ;"}, " spaced"},
      {{"admin_token="}, ""},
      {{"admin_token"}, ""},
      {{}, std::nullopt},
      {{"bad name=1; admin_token=ok"}, "ok"},
      {{"admin_token=a,b c"}, "a,b c"},
      {{"x=1;;; ;admin_token=t"}, "t"},
  };
  for (const auto& c : cases) {
    FakeRequest req("/");
    for (const auto& h : c.headers) req.headers_.add("cookie", h);
    // The message prints the first header line, and one case has none, hence the test for empty
    // before indexing.
    EXPECT_EQ(req.cookie("admin_token"), c.want) << (c.headers.empty() ? "" : c.headers[0]);
  }
}

// get() returns the first value, while set() and remove() affect all values of the name. A missing
// name gives "" from get(), so has() is the way to test for presence.
TEST(Headers, CaseInsensitiveWithSeveralValues) {
  Headers h;
  h.add("X-Storage-Key", "a");
  h.add("x-storage-key", "b");
  EXPECT_EQ(h.get("X-STORAGE-KEY"), "a");
  EXPECT_EQ(h.values("x-Storage-key"), (std::vector<std::string>{"a", "b"}));
  h.set("X-storage-KEY", "c");
  EXPECT_EQ(h.values("X-Storage-Key"), (std::vector<std::string>{"c"}));
  h.remove("x-storage-key");
  EXPECT_FALSE(h.has("X-Storage-Key"));
  EXPECT_EQ(h.get("X-Storage-Key"), "");
}

TEST(Request, ReadAllIsBounded) {
  std::string body(100, 'x');
  {
    FakeRequest req("/", "POST", body);
    // The limit is inclusive: a body of exactly 100 bytes passes.
    auto all = req.readAll(100);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, body);
  }
  {
    FakeRequest req("/", "POST", body + std::string(10000, 'y'));
    auto all = req.readAll(100);
    ASSERT_FALSE(all.ok());
    // Reading one byte past the limit is enough to know the body is too long; the remaining ones
    // of the 10100 are left unread.
    EXPECT_LE(req.consumed(), 101u);  // never more than one byte past the limit
  }
  {
    FakeRequest req("/", "POST", "");
    auto all = req.readAll(0);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, "");
  }
}

TEST(Reply, PlainErrorForm) {
  RecordingWriter w;
  // Left over from a reply that was never sent. The error body is 13 bytes with its newline, so a
  // stale length of 99 would be wrong and has to be dropped.
  w.headers().set("Content-Length", "99");
  w.headers().set("Content-Type", "application/json");
  error(w, "Unauthorized", 401);
  EXPECT_EQ(w.status(), 401);
  EXPECT_FALSE(w.sent().has("Content-Length"));
  EXPECT_EQ(w.sent().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent().get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.body(), "Unauthorized\n");
}

// "+" means a space in a query but is an ordinary character in a path. An escape that is cut short
// or not hexadecimal rejects the whole text with nullopt.
TEST(Unescape, PathKeepsPlusAndRejectsBadEscapes) {
  EXPECT_EQ(unescape("/a+b%2Fc", EscapeMode::kPath), "/a+b/c");
  EXPECT_EQ(unescape("a+b", EscapeMode::kQueryComponent), "a b");
  EXPECT_EQ(unescape("/a%2", EscapeMode::kPath), std::nullopt);
  EXPECT_EQ(unescape("/a%g0", EscapeMode::kPath), std::nullopt);
  // "/" stays as the separator, and "ü" is escaped byte by byte from its two UTF-8 bytes, C3 and
  // BC.
  EXPECT_EQ(escapePath("/a b/ü?#"), "/a%20b/%C3%BC%3F%23");
}

}  // namespace
}  // namespace floe::http
