#include "common/timefmt.h"
#include "server/api/client_api.h"
#include "server/http/respond_json.h"

namespace floe {

// Any method; touches neither the database nor a backend.
void ClientAPI::HandleHealth(http::Request&, http::ResponseWriter& w) {
  http::respondJSON(w, 200,
                    json::Value::map({{"status", "healthy"}, {"time", formatRFC3339(toLocal(now()))}}));
}

}  // namespace floe
