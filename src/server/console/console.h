// The console's routes: the page route and the embedded browser files.
#pragma once

#include "server/core/server.h"
#include "server/http/http.h"

namespace floe {

class Console {
 public:
  explicit Console(Server& server) : server_(server) {}
  void RegisterRoutes(http::Mux& mux);

  void handleAdminStatic(http::Request& r, http::ResponseWriter& w);
  void handleAdminUI(http::Request& r, http::ResponseWriter& w);

 private:
  Server& server_;
};

}  // namespace floe
