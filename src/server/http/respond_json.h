// The JSON reply form, apart from http.h so that code sending only plain
// replies does not pull in the JSON writer.
#pragma once

#include "common/json.h"
#include "server/http/http.h"

namespace floe::http {

// The JSON reply: Content-Type application/json, the status, json::encode(v).
void respondJSON(ResponseWriter& w, int status, const json::Value& v);

}  // namespace floe::http
