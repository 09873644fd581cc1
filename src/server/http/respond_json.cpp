// The JSON reply form, apart from the rest so that code using only the plain
// replies does not pull in the JSON writer.
#include "server/http/http.h"

namespace floe::http {

void respondJSON(ResponseWriter& w, int status, const json::Value& v) {
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(status);
  // The status is on its way already; a failed write cannot be reported.
  (void)w.write(json::encode(v));
}

}  // namespace floe::http
