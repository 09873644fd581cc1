// Handlers not built yet answer 501; each is replaced by its real one.
#include "server/core/server.h"

namespace floe {

// These handlers leave the request unread, so the method, body and credentials make no difference
// to the reply. They belong to Server; the ClientAPI handlers of the same names are separate
// methods.
void Server::HandleUpload(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }
void Server::HandleUploadStream(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }
void Server::HandleStatus(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }
void Server::HandleRotate(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }
void Server::HandleDownload(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }
void Server::HandleRotationPolicy(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }
void Server::handleClientChangePassword(http::Request&, http::ResponseWriter& w) { http::error(w, "Not implemented", 501); }

}  // namespace floe

namespace floe {
// Refuses every pair of id and key.
bool Server::authenticate(const std::string&, const std::string&) { return false; }
// Zero snapshots and zero bytes, the same pair ClientAPI::rotateLocked returns when nothing needs
// deleting.
std::pair<int, int64_t> Server::rotateSnapshots(const std::string&) { return {0, 0}; }
}  // namespace floe
