// Handlers not built yet answer 501; each is replaced by its real one.
#include "server/core/server.h"

namespace floe {

void Server::handleAdminStatic(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }
void Server::handleAdminUI(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }

}  // namespace floe
