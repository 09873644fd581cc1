// The checks every client-facing handler shares, and the client's own key change.
#include <thread>

#include "common/crypto.h"
#include "common/log.h"
#include "common/strings.h"
#include "metrics/server_metrics.h"
#include "server/api/quota.h"
#include "server/api/client_api.h"
#include "server/core/request_body.h"
#include "server/db/database.h"
#include "server/http/respond_json.h"

namespace floe {

namespace {

// Stands in for the stored digest of an id that names no client.
const std::string kNoDigest(64, '0');

}  // namespace

bool ClientAPI::authenticate(const std::string& clientID, const std::string& apiKey, bool* exists) {
  // The key is hashed before the id is looked up, and a fixed-size digest is
  // compared in constant time even for an id that names no client: the time
  // taken tells neither whether the id exists nor how much of the key matched.
  const std::string presented = hashAPIKey(apiKey);
  auto client = db().GetClient(clientID);
  const bool found = client.ok() && client->has_value();
  if (exists != nullptr) *exists = found;
  const bool same = constantTimeEquals(presented, found ? (*client)->APIKey : kNoDigest);
  return found && (*client)->Enabled && same;
}

bool ClientAPI::authenticate(const http::Request& r, const std::string& clientID, const std::string& apiKey) {
  const std::string host = hostOfRemote(r.remoteAddr());
  bool exists = false;
  if (authenticate(clientID, apiKey, &exists)) {
    server_.loginThrottle().recordSuccess("client:" + clientID, host);
    return true;
  }
  server_.loginThrottle().recordFailure("client:" + clientID, host, exists);
  log::line("Failed client authentication for " + logName(clientID) + " from " + host);
  return false;
}

std::string ClientAPI::presentedKey(const http::Request& r) {
  return r.headers().has("X-API-Key") ? r.header("X-API-Key") : r.query("api_key");
}

bool ClientAPI::throttled(const http::Request& r, http::ResponseWriter& w, const std::string& clientID, bool json) {
  auto verdict = server_.loginThrottle().check("client:" + clientID, hostOfRemote(r.remoteAddr()));
  if (verdict.retryAfter.count() == 0) {
    // The id is under attack and this address has failed lately itself.
    if (verdict.delay.count() > 0) std::this_thread::sleep_for(verdict.delay);
    return false;
  }
  const auto wait = verdict.retryAfter;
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

void ClientAPI::countRefusal(const std::string& stage, const std::string& reason, const std::string& clientID) {
  auto client = clientID.empty() ? Result<std::optional<ClientConfig>>(std::optional<ClientConfig>())
                                 : db().GetClient(clientID);
  const bool known = client.ok() && client->has_value();
  metrics::server().refusals.with({stage, reason, known ? clientID : ""}).inc();
}

}  // namespace floe
