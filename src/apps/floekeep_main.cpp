// floekeep: the backup server. Start-up runs once, in a fixed order; any
// failure before serving ends the process with a fatal log line.
#include <memory>

#include "common/log.h"
#include "common/strings.h"
#include "server/core/config.h"
#include "server/core/process_limits.h"
#include "server/core/server.h"
#include "server/http/http.h"
#include "server/storage/local_backend.h"
#include "server/storage/s3_backend.h"

int main() {
  using namespace floe;
  const uint64_t descriptorLimit = prepareProcessLimits();
  Config cfg = LoadConfig();

  std::unique_ptr<S3Backend> s3;
  if (cfg.S3Enabled) {
    auto b = NewS3Backend(cfg.S3Endpoint, cfg.S3AccessKey, cfg.S3SecretKey, cfg.S3BucketName, cfg.S3UseSSL);
    if (!b.ok()) log::fatal("Failed to initialize S3 backend: " + b.error().message());
    s3 = std::move(b).value();
    log::line(strf("Initialized S3 backend: %s/%s", cfg.S3Endpoint.c_str(), cfg.S3BucketName.c_str()));
  } else {
    log::line("S3 backend disabled, using local ZFS storage only");
  }

  auto local = std::make_unique<LocalBackend>();

  auto server = Server::New(cfg.DatabasePath, std::move(s3), std::move(local), cfg.DefaultClientAPIKey,
                            cfg.DefaultAdminPassword);
  if (!server.ok()) log::fatal("Failed to initialize server: " + server.error().message());

  // Never destroyed: the fatal exit below runs static destructors while
  // connection threads may still be serving through it.
  auto* mux = new http::Mux();
  (*server)->RegisterRoutes(*mux);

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
