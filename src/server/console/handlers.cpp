// The console's two routes: the page route, which shows the dashboard to a
// logged-in administrator and the login page to everyone else, and the route
// of the embedded browser files.
#include <sstream>

#include "server/admin/session.h"
#include "server/console/console.h"
#include "server/console/pages.h"
#include "server/console/static_files.h"

namespace floe {

void Console::RegisterRoutes(http::Mux& mux) {
  mux.handle("/admin/static/", [this](http::Request& r, http::ResponseWriter& w) { handleAdminStatic(r, w); });
  mux.handle("/admin/", [this](http::Request& r, http::ResponseWriter& w) { handleAdminUI(r, w); });
}

void Console::handleAdminUI(http::Request& r, http::ResponseWriter& w) {
  // A failed session check (database trouble included) is treated like no
  // session: the visitor gets the login page, never an error.
  auto admin = admin::sessionAdmin(server_.db(), r);
  std::ostringstream page;
  if (admin.ok() && admin.value().has_value()) {
    console::AdminPage(page, admin.value()->Username, console::storageOptions(server_.storage().kinds()));
  } else {
    console::LoginPage(page);
  }
  w.headers().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  // The browser keeps whatever arrived; there is nobody to tell about a failed write.
  (void)w.write(page.str());
}

void Console::handleAdminStatic(http::Request& r, http::ResponseWriter& w) {
  constexpr std::string_view kPrefix = "/admin/static/";
  if (console::staticFiles().empty()) {
    http::error(w, "Failed to load static files", 500);
    return;
  }
  // The route is the "/admin/static/" subtree, so every path here starts with it.
  std::string_view name = std::string_view(r.path()).substr(kPrefix.size());
  auto data = console::findStaticFile(name);
  if (!data) {
    http::error(w, "404 page not found", 404);
    return;
  }
  w.headers().set("Content-Type", std::string(console::staticContentType(name)));
  w.writeHeader(200);
  (void)w.write(*data);
}

}  // namespace floe
