#include "server/monitoring/monitoring.h"

#include <chrono>

#include "common/crypto.h"
#include "common/log.h"
#include "common/strings.h"
#include "metrics/server_metrics.h"
#include "server/db/database.h"

namespace floe {

Monitoring::Monitoring(Server& server, std::string token) : server_(server), token_(std::move(token)) {
  metrics::server();  // the families exist from the first scrape on
  // The callback holds `this`, so the object must stay alive and in place for as long as the
  // registry may call it.
  metrics::global().onCollect([this] { collect(); });
}

void Monitoring::RegisterRoutes(http::Mux& mux) {
  mux.handle("/metrics", [this](http::Request& r, http::ResponseWriter& w) { HandleMetrics(r, w); });
}

void Monitoring::HandleMetrics(http::Request& r, http::ResponseWriter& w) {
  if (!token_.empty()) {
    std::string auth = r.header("Authorization");
    const std::string scheme = "bearer ";
    // The scheme matches in any letter case, the token only exactly. A header with nothing after
    // the scheme fails the size test.
    bool ok = auth.size() > scheme.size() && equalFold(auth.substr(0, scheme.size()), scheme) &&
              constantTimeEquals(auth.substr(scheme.size()), token_);
    if (!ok) {
      w.headers().set("WWW-Authenticate", "Bearer realm=\"floekeep metrics\"");
      return http::error(w, "Unauthorized", 401);
    }
  }
  if (r.method() != "GET" && r.method() != "HEAD") return http::error(w, "Method not allowed", 405);
  std::string text = metrics::global().render();
  w.headers().set("Content-Type", metrics::kContentType);
  w.writeHeader(200);
  if (r.method() == "GET") (void)w.write(text);
}

void Monitoring::collect() {
  auto figures = server_.db().GetClientFigures();
  if (!figures.ok()) {
    // The last values stay; a gap in the figures would read as "no clients".
    log::line("Error reading client figures for metrics: " + figures.error().message());
    return;
  }
  metrics::ServerMetrics& m = metrics::server();
  // Filled afresh, so that a deleted client leaves the scrape.
  m.clientUsedBytes.clear();
  m.clientQuotaBytes.clear();
  m.clientSnapshots.clear();
  m.clientLastBackup.clear();
  m.clientDamagedSnapshots.clear();
  m.clientUnverifiedSnapshots.clear();
  m.clientOldestVerification.clear();
  m.clientCreated.clear();
  for (const auto& f : *figures) {
    m.clientUsedBytes.with({f.ClientID}).set(static_cast<double>(f.UsedBytes));
    m.clientQuotaBytes.with({f.ClientID}).set(static_cast<double>(f.MaxSizeBytes));
    m.clientSnapshots.with({f.ClientID}).set(static_cast<double>(f.SnapshotCount));
    if (f.LastBackup) {
      double seconds = std::chrono::duration<double>(f.LastBackup->instant.time_since_epoch()).count();
      m.clientLastBackup.with({f.ClientID}).set(seconds);
    }
    if (f.CreatedAt) {
      m.clientCreated.with({f.ClientID}).set(std::chrono::duration<double>(f.CreatedAt->instant.time_since_epoch()).count());
    }
    m.clientDamagedSnapshots.with({f.ClientID}).set(static_cast<double>(f.DamagedCount));
    m.clientUnverifiedSnapshots.with({f.ClientID}).set(static_cast<double>(f.UnverifiedCount));
    if (f.OldestVerification) {
      double seconds = std::chrono::duration<double>(f.OldestVerification->instant.time_since_epoch()).count();
      m.clientOldestVerification.with({f.ClientID}).set(seconds);
    }
  }
}

// Splits at the last colon, so the colons inside a bracketed IPv6 address stay with the host:
// "[::1]:9464" gives "::1" and "9464". The outputs are written only on success.
bool parseListenAddress(const std::string& value, std::string* host, std::string* port) {
  size_t colon = value.rfind(':');
  if (colon == std::string::npos || colon + 1 >= value.size()) return false;
  std::string h = value.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") h = "127.0.0.1";
  *host = h;
  *port = value.substr(colon + 1);
  return true;
}

}  // namespace floe
