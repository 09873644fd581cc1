// Pieces shared by the administration endpoints.
#pragma once

#include <string>

#include "common/json.h"
#include "server/admin/admin_api.h"
#include "server/db/database.h"
#include "server/http/http.h"
#include "server/http/respond_json.h"

namespace floe::admin {

// The session check every administration endpoint begins with: the calling
// administrator, or none after answering 401 "Unauthorized".
std::optional<Admin> requireAdmin(Database& db, http::Request& r, http::ResponseWriter& w);

// The request body as one JSON value into the fields; false after answering
// 400 "Invalid request body".
bool readBody(http::Request& r, http::ResponseWriter& w, std::initializer_list<json::Field> fields);

// {"message": message, "success": true}
void respondSuccess(http::ResponseWriter& w, const char* message);

}  // namespace floe::admin
