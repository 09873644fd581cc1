// The checks every client-facing handler shares, and the client's own key change.
#include "common/crypto.h"
#include "common/log.h"
#include "common/strings.h"
#include "server/api/quota.h"
#include "server/api/client_api.h"
#include "server/core/request_body.h"
#include "server/db/database.h"
#include "server/http/respond_json.h"

namespace floe {

// A failed lookup, an unknown id and a disabled client all give the same plain false, so a caller
// cannot tell them from a wrong key. The key is hashed first because the record's APIKey field
// holds a hash.
bool ClientAPI::authenticate(const std::string& clientID, const std::string& apiKey) {
  auto client = db().GetClient(clientID);
  if (!client.ok() || !client->has_value() || !(*client)->Enabled) return false;
  // Constant time, so that response times reveal nothing about the stored hash.
  return constantTimeEquals(hashAPIKey(apiKey), (*client)->APIKey);
}

bool ClientAPI::authenticate(const http::Request& r, const std::string& clientID, const std::string& apiKey) {
  const std::string host = hostOfRemote(r.remoteAddr());
  if (authenticate(clientID, apiKey)) {
    // Success is recorded under the client id alone, while a failure also carries the host.
    server_.loginThrottle().recordSuccess("client:" + clientID);
    return true;
  }
  server_.loginThrottle().recordFailure("client:" + clientID, host);
  log::line("Failed client authentication for " + quote(clientID) + " from " + host);
  return false;
}

bool ClientAPI::throttled(const http::Request& r, http::ResponseWriter& w, const std::string& clientID, bool json) {
  auto wait = server_.loginThrottle().retryAfter("client:" + clientID, hostOfRemote(r.remoteAddr()));
  // A zero wait means no block is in force, and nothing has been written to the reply yet.
  if (wait.count() == 0) return false;
  w.headers().set("Retry-After", std::to_string(wait.count()));
  static const char kMessage[] = "Too many failed attempts, retry later";
  if (json) {
    http::respondJSON(w, 429, json::Value::map({{"message", kMessage}, {"success", false}}));
  } else {
    http::error(w, kMessage, 429);
  }
  return true;
}

// The order matters: a malformed or incomplete body gets its 400 before the throttle is consulted
// and never counts as a failed attempt, while a wrong current key goes through the counting
// authenticate.
void ClientAPI::handleClientChangePassword(http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "POST") return http::error(w, "Method not allowed", 405);
  std::string clientID, currentKey, newKey;
  if (!decodeJSONBody(r, {{"client_id", &clientID}, {"current_key", &currentKey}, {"new_key", &newKey}}).ok()) {
    return http::error(w, "Invalid request body", 400);
  }
  if (clientID.empty() || currentKey.empty() || newKey.empty()) {
    return http::error(w, "client_id, current_key, and new_key required", 400);
  }
  if (throttled(r, w, clientID)) return;
  if (!authenticate(r, clientID, currentKey)) return http::error(w, "Invalid current API key", 401);
  // authenticate returns only a bool, so the record is read again here; a client deleted in
  // between gives 404.
  auto client = db().GetClient(clientID);
  if (!client.ok() || !client->has_value()) return http::error(w, "Client not found", 404);
  // Copying the whole record keeps the quota, dataset and other settings as they were when it is
  // saved; only the key hash changes.
  ClientConfig updated = **client;
  updated.APIKey = hashAPIKey(newKey);
  if (!db().SaveClient(updated).ok()) return http::error(w, "Failed to update password", 500);
  http::respondJSON(w, 200, json::Value::map({{"message", "Password changed successfully"}, {"success", true}}));
}

}  // namespace floe
