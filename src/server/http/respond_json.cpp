#include "server/http/respond_json.h"

namespace floe::http {

void respondJSON(ResponseWriter& w, int status, const json::Value& v) {
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(status);
  // The status is on its way already; a failed write cannot be reported.
  (void)w.write(json::encode(v));
}

}  // namespace floe::http
