// floekeep: the backup server. Start-up runs once, in a fixed order; any
// failure before serving ends the process with a fatal log line.
#include <memory>

#include "common/log.h"
#include "common/strings.h"
#include "server/admin/admin_api.h"
#include "server/api/client_api.h"
#include "server/console/console.h"
#include "server/core/config.h"
#include "server/core/process_limits.h"
#include "server/core/server.h"
#include "server/core/startup.h"
#include "server/http/http.h"

int main() {
  using namespace floe;
  const uint64_t descriptorLimit = prepareProcessLimits();
  Config cfg = LoadConfig();

  auto server = Server::New(cfg.DatabasePath, NewStorageRegistry(cfg), cfg.DefaultClientAPIKey,
                            cfg.DefaultAdminPassword);
  if (!server.ok()) log::fatal("Failed to initialize server: " + server.error().message());
  ServerLimits limits;
  limits.login.perName = cfg.LoginFailuresPerName;
  limits.login.perAddress = cfg.LoginFailuresPerAddress;
  limits.uploads.overall = cfg.MaxUploads;
  limits.quotaMarginPercent = cfg.QuotaMarginPercent;
  (*server)->setLimits(limits);

  // Never destroyed: the fatal exit below runs static destructors while
  // connection threads may still be serving through them.
  auto* mux = new http::Mux();
  (new ClientAPI(**server))->RegisterRoutes(*mux);
  (new AdminAPI(**server))->RegisterRoutes(*mux);
  (new Console(**server))->RegisterRoutes(*mux);

  http::ServerOptions options;
  options.port = cfg.Port;
  options.readTimeout = cfg.ReadTimeout;
  options.writeTimeout = cfg.WriteTimeout;
  options.idleTimeout = cfg.IdleTimeout;
  options.headerTimeout = cfg.HeaderTimeout;
  options.stallTimeout = cfg.TransferStallTimeout;
  options.maxConnections =
      cfg.MaxConnections > 0 ? cfg.MaxConnections : connectionsForDescriptors(descriptorLimit, cfg.MaxUploads);

  log::line(strf("ZFS Snapshot Server starting on port %s", cfg.Port.c_str()));
  log::line(strf("Database: %s", cfg.DatabasePath.c_str()));
  log::line(strf("S3 enabled: %s", cfg.S3Enabled ? "true" : "false"));

  Status st = http::listenAndServe(options, [mux](http::Request& r, http::ResponseWriter& w) { mux->serve(r, w); });
  log::fatal(st.ok() ? "server stopped" : st.error().message());
}
