// The administrator session check, shared by the administration API and the
// console's page route.
#pragma once

#include <optional>

#include "common/error.h"
#include "server/db/database.h"
#include "server/http/http.h"

namespace floe::admin {

// The administrator of the request's "admin_token" cookie, none, or an error.
Result<std::optional<Admin>> sessionAdmin(Database& db, http::Request& r);

}  // namespace floe::admin
