// Handlers not built yet answer 501; each is replaced by its real one.
#include "server/core/server.h"

namespace floe {

// The request parameter has no name because it is not read: no session check, method test or body
// decoding happens, and the answer is 501 whoever asks.
void Server::handleAdminLogin(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }
void Server::handleAdminLogout(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }
void Server::handleAdminCheck(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }
// These are members of Server; the AdminAPI methods with the same names are separate functions,
// and the route table in routes.cpp points to those.
void Server::handleAdminGetClients(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }
void Server::handleAdminGetClient(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }
void Server::handleAdminCreateClient(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }
void Server::handleAdminUpdateClient(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }
void Server::handleAdminDeleteClient(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }
// Keeping this line beside another definition of the same Server member would break the
// one-definition rule, so a real one must take its place.
void Server::handleAdminResetClientPassword(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }
void Server::handleAdminSetClientPassword(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }
void Server::handleAdminGetSnapshots(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }
void Server::handleAdminDeleteSnapshot(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }
void Server::handleAdminGetStats(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }
// As in the real handlers, http::error is the last thing done with the response.
void Server::handleAdminGetAdmins(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }
void Server::handleAdminCreateAdmin(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }
void Server::handleAdminDeleteAdmin(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }
void Server::handleAdminChangePassword(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }

}  // namespace floe
