// Clients on the local backend belong to the server that holds their pool.
// On a shared catalogue another server answers their transfers with a
// redirect to the owner (when the owner said where it is reached,
// INSTANCE_URL) or a refusal that names it, never by touching a pool of its
// own that does not hold them.
#include "common/strings.h"
#include "server/api/client_api.h"
#include "server/http/respond_json.h"

namespace floe {

std::optional<Refusal> ClientAPI::heldElsewhere(const ClientConfig& client, std::string* location,
                                                const http::Request& r) {
  auto owner = server_.ownerElsewhere(client.ClientID, client.StorageType);
  if (!owner) return std::nullopt;
  std::string message = strf("client %s keeps its backups on the local pool of server %s; send its requests there",
                             client.ClientID.c_str(), owner->instanceID.c_str());
  if (!owner->url.empty()) {
    if (location) *location = owner->url + r.target();
    message += " (" + owner->url + ")";
    return Refusal{307, message};
  }
  return Refusal{421, message};
}

bool ClientAPI::answeredElsewhere(http::Request& r, http::ResponseWriter& w, const ClientConfig& client) {
  std::string location;
  auto refusal = heldElsewhere(client, &location, r);
  if (!refusal) return false;
  if (!location.empty()) w.headers().set("Location", location);
  http::respondJSON(w, refusal->status, json::Value::record({{"success", false}, {"message", refusal->message}}));
  return true;
}

}  // namespace floe
