/*
 * Settles the shared answers of the administration endpoints: a helper that reports failure has
 * already written the error response, so its caller must return without writing again.
 */
#include "server/admin/common.h"

#include "server/admin/session.h"
#include "server/core/request_body.h"

namespace floe::admin {

std::optional<Admin> requireAdmin(Database& db, http::Request& r, http::ResponseWriter& w) {
  auto admin = sessionAdmin(db, r);
  // An error, such as a missing cookie, and an absent administrator both give 401.
  if (!admin.ok() || !*admin) {
    http::error(w, "Unauthorized", 401);
    return std::nullopt;
  }
  return std::move(admin).value();
}

bool readBody(http::Request& r, http::ResponseWriter& w, std::initializer_list<json::Field> fields) {
  if (!decodeJSONBody(r, fields).ok()) {
    http::error(w, "Invalid request body", 400);
    return false;
  }
  return true;
}

void respondSuccess(http::ResponseWriter& w, const char* message) {
  http::respondJSON(w, 200, json::Value::map({{"message", message}, {"success", true}}));
}

}  // namespace floe::admin
