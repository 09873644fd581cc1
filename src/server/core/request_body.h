// Decoding of JSON request bodies, shared by every JSON-taking handler.
#pragma once

#include <initializer_list>

#include "common/json.h"
#include "server/http/http.h"

namespace floe {

// Reads at most json::kMaxBodyBytes of the body and decodes it into the
// fields; a larger, cut or malformed body is an error.
Status decodeJSONBody(http::Request& r, std::initializer_list<json::Field> fields);

}  // namespace floe
