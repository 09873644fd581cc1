#include "common/timefmt.h"
#include "server/api/client_api.h"
#include "server/http/respond_json.h"

namespace floe {

// Any method; touches neither the database nor a backend.
void ClientAPI::HandleHealth(http::Request&, http::ResponseWriter& w) {
  http::respondJSON(w, 200,
                    json::Value::map({{"status", "healthy"}, {"time", formatRFC3339(toLocal(now()))}}));
}

// Any method. 200 when the database and every store in use answer, else
// 503 naming what does not; the reasons are in the server's log.
void ClientAPI::HandleReady(http::Request&, http::ResponseWriter& w) {
  Readiness::Report report = server_.readiness().check();
  json::Value::Object checks;
  json::Value::Array failing;
  for (const auto& [part, ok] : report.parts) {
    checks.emplace_back(part, ok ? "ok" : "failing");
    if (!ok) failing.emplace_back(part);
  }
  json::Value::Object body{{"status", report.ready ? "ready" : "not ready"}, {"checks", json::Value::record(checks)}};
  if (!failing.empty()) body.emplace_back("failing", json::Value(std::move(failing)));
  w.headers().set("Cache-Control", "no-store");
  http::respondJSON(w, report.ready ? 200 : 503, json::Value::record(std::move(body)));
}

}  // namespace floe
