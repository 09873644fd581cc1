// floekeep: the backup server. Start-up runs once, in a fixed order; any
// failure before serving ends the process with a fatal log line. A stop
// signal drains it: no new work, the transfers in flight finish within the
// grace, then every thread is joined and the process exits 0.
#include <algorithm>
#include <functional>
#include <cstdio>
#include <memory>
#include <optional>

#include "common/cmdline.h"
#include "common/log.h"
#include "common/strings.h"
#include "server/admin/admin_api.h"
#include "server/api/client_api.h"
#include "server/catalogue/cli.h"
#include "server/catalogue/verify.h"
#include "server/console/console.h"
#include "server/core/config.h"
#include "server/core/process_limits.h"
#include "server/core/server.h"
#include "server/core/signals.h"
#include "server/core/startup.h"
#include "server/http/http.h"
#include "server/http/tls.h"
#include "server/monitoring/monitoring.h"

namespace {

const char kUsage[] =
    "Usage: floekeep [--config FILE]\n"
    "       floekeep [--config FILE] catalogue check\n"
    "       floekeep [--config FILE] catalogue rebuild [--apply]\n"
    "       floekeep catalogue copy --from sqlite:PATH --to postgresql://...\n"
    "       floekeep [--config FILE] verify [--client ID]\n"
    "       floekeep [--config FILE] retention preview --client ID\n"
    "\n"
    "The ZFS snapshot backup server. It reads its settings from the environment\n"
    "and from .env in the working folder, and serves until it is stopped.\n"
    "\n"
    "Commands (run in the foreground with the same settings, then exit):\n"
    "  catalogue check    compare the catalogue with the stores; changes nothing\n"
    "  catalogue rebuild  record the self-describing streams the catalogue lacks\n"
    "                     (with --apply; without it, only say what it would record)\n"
    "  catalogue copy     copy a catalogue, its identity and generation included,\n"
    "                     into a new empty one (--from, --to: sqlite:PATH or a\n"
    "                     postgresql:// URL); stop the servers on it first\n"
    "  verify             read every stored stream back now (--client ID: one client's)\n"
    "  retention preview  what a client's policy keeps and what its next rotation\n"
    "                     deletes and why; changes nothing\n"
    "\n"
    "Options:\n"
    "  --config FILE  read the settings from FILE instead of .env\n"
    "  --version      print the version and exit\n"
    "  -h, --help     print this help and exit\n";

std::string seconds(std::chrono::milliseconds d) {
  return floe::strf("%llds", static_cast<long long>((d.count() + 999) / 1000));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace floe;
  using Clock = std::chrono::steady_clock;
  // Before any thread exists: the signals are taken by a thread of their own.
  Signals::block();
  std::vector<KnownOption> known = {{"--config", true}, {"--version"}, {"--help"}, {"-h"}};
  for (const auto& o : catalogue::toolOptions()) known.push_back(o);
  ParsedArgs args = parseArgs(argc, argv, known);
  const bool tool = catalogue::isToolCommand(args.words);
  if (args.error.empty() && !args.words.empty() && !tool) args.error = "unexpected argument: " + args.words[0];
  if (args.error.empty() && !tool) {
    for (const auto& o : catalogue::toolOptions()) {
      if (args.has(o.name)) args.error = o.name + " goes with a command";
    }
  }
  if (!args.error.empty()) {
    std::fprintf(stderr, "floekeep: %s\n%s", args.error.c_str(), kUsage);
    return 2;
  }
  if (args.has("--help") || args.has("-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.has("--version")) {
    std::printf("floekeep %s\n", FLOE_VERSION);
    return 0;
  }
  std::string envFile = ".env";
  if (args.has("--config")) {
    envFile = args.value("--config");
    std::string why = unreadableConfigReason(envFile);
    if (!why.empty()) log::fatal("Failed to read config file " + envFile + ": " + why);
  }
  const uint64_t descriptorLimit = prepareProcessLimits();
  Config cfg = LoadConfig(envFile);
  if (tool) return catalogue::runTool(args.words, args, cfg);

  // HTTPS when a certificate is configured: a missing, unreadable or
  // mismatched pair ends start-up before anything else is touched.
  std::shared_ptr<http::TlsContext> tls;
  if (!cfg.TLSCertFile.empty() || !cfg.TLSKeyFile.empty()) {
    if (cfg.TLSCertFile.empty() || cfg.TLSKeyFile.empty()) {
      log::fatal("Failed to load TLS certificate: TLS_CERT_FILE and TLS_KEY_FILE must be set together");
    }
    auto loaded = http::TlsContext::load(cfg.TLSCertFile, cfg.TLSKeyFile);
    if (!loaded.ok()) log::fatal("Failed to load TLS certificate: " + loaded.error().message());
    tls = std::move(loaded).value();
  }

  auto server = Server::New(cfg.DatabasePath, NewStorageRegistry(cfg), cfg.DefaultClientAPIKey,
                            cfg.DefaultAdminPassword);
  if (!server.ok()) log::fatal("Failed to initialize server: " + server.error().message());
  // On a PostgreSQL catalogue this server joins the others on it: client
  // locks, upload slots, storage keys and login throttling are kept there.
  {
    ClusterSettings cluster;
    cluster.location = cfg.DatabasePath;
    cluster.instanceID = cfg.InstanceID;
    cluster.instanceURL = cfg.InstanceURL;
    cluster.leaseTime = cfg.LeaseTime;
    Status joined = (*server)->joinCluster(cluster);
    if (!joined.ok()) log::fatal("Failed to join the servers of the catalogue: " + joined.error().message());
  }
  ServerLimits limits;
  limits.login.perName = cfg.LoginFailuresPerName;
  limits.login.perAddress = cfg.LoginFailuresPerAddress;
  limits.uploads.overall = cfg.MaxUploads;
  limits.uploads.perClient = cfg.MaxUploadsPerClient;
  limits.quotaMarginPercent = cfg.QuotaMarginPercent;
  {
    auto retention = RetentionSettingsFrom(cfg);
    if (!retention.ok()) log::fatal(retention.error().message());
    limits.retention = std::move(retention).value();
  }
  (*server)->setLimits(limits);

  http::Mux mux;
  ClientAPISettings apiSettings;
  apiSettings.maxChainLength = cfg.MaxChainLength;
  apiSettings.uploadKeyTTL = std::chrono::seconds(cfg.UploadKeyTTLSeconds);
  apiSettings.leftoverFloorSeconds = std::chrono::duration_cast<std::chrono::seconds>(cfg.LeftoverMinAge).count();
  apiSettings.clientLockWait = cfg.UploadLockWait;
  apiSettings.resumeTTL = std::chrono::duration_cast<std::chrono::seconds>(cfg.ResumeTTL);
  ClientAPI clientAPI(**server, apiSettings);
  clientAPI.RegisterRoutes(mux);
  AdminAPI adminAPI(**server);
  adminAPI.RegisterRoutes(mux);
  Console console(**server);
  console.RegisterRoutes(mux);
  // Metrics: on a listener of their own when METRICS_LISTEN names one, else
  // on the main port behind METRICS_TOKEN, else not served at all.
  std::optional<Monitoring> monitoring;
  http::Mux metricsMux;
  http::Endpoint metricsAt;
  if (!cfg.MetricsListen.empty() || !cfg.MetricsToken.empty()) {
    monitoring.emplace(**server, cfg.MetricsToken);
    if (cfg.MetricsListen.empty()) monitoring->RegisterRoutes(mux);
    if (!cfg.MetricsListen.empty()) {
      if (!parseListenAddress(cfg.MetricsListen, &metricsAt.host, &metricsAt.port)) {
        log::fatal("Invalid METRICS_LISTEN address: " + cfg.MetricsListen);
      }
      monitoring->RegisterRoutes(metricsMux);
      metricsAt.tls = tls;
    }
  }
  http::Endpoint plainAt;
  if (!cfg.PlainHTTPPort.empty()) {
    plainAt.host = cfg.ListenAddress;
    plainAt.port = cfg.PlainHTTPPort;
    if (cfg.PlainHTTPPort.find(':') != std::string::npos &&
        !parseListenAddress(cfg.PlainHTTPPort, &plainAt.host, &plainAt.port)) {
      log::fatal("Invalid PLAIN_HTTP_PORT: " + cfg.PlainHTTPPort);
    }
  }

  http::ServerOptions options;
  options.host = cfg.ListenAddress;
  options.port = cfg.Port;
  options.tls = tls;
  options.readTimeout = cfg.ReadTimeout;
  options.writeTimeout = cfg.WriteTimeout;
  options.idleTimeout = cfg.IdleTimeout;
  options.headerTimeout = cfg.HeaderTimeout;
  options.bodyTimeout = cfg.BodyTimeout;
  options.stallTimeout = cfg.TransferStallTimeout;
  options.minTransferRate = cfg.TransferMinRate;
  options.minRateWindow = cfg.TransferMinRateWindow;
  options.maxConnections =
      cfg.MaxConnections > 0 ? cfg.MaxConnections : connectionsForDescriptors(descriptorLimit, cfg.MaxUploads);
  AddressCaps caps = connectionCapsPerAddress(options.maxConnections);
  options.maxConnectionsPerAddress = cfg.MaxConnectionsPerAddress.value_or(caps.open);
  options.maxPendingPerAddress = cfg.MaxPendingPerAddress.value_or(caps.pending);

  log::line(strf("ZFS Snapshot Server starting on port %s", cfg.Port.c_str()));
  log::line(strf("Database: %s", (*server)->db().describe().c_str()));
  log::line(strf("S3 enabled: %s", cfg.S3Enabled ? "true" : "false"));
  if (!(*server)->seededClientType().empty()) {
    log::line("Client 'client1' was seeded with storage type " + (*server)->seededClientType());
  }
  if (tls) log::line("TLS: serving HTTPS with certificate " + cfg.TLSCertFile + " (" + tls->describe() + ")");
  http::Server api(options, [&mux](http::Request& r, http::ResponseWriter& w) { mux.serve(r, w); });
  auto bound = api.listen({cfg.ListenAddress, cfg.Port, tls});
  if (!bound.ok()) log::fatal(bound.error().message());
  // The port actually bound: with PORT=0 the system picks a free one, and
  // whoever started the server learns it here.
  log::line(strf("Listening on port %d", *bound));
  if (!cfg.PlainHTTPPort.empty()) {
    auto plain = api.listen(plainAt);
    if (!plain.ok()) log::fatal("PLAIN_HTTP_PORT: " + plain.error().message());
    log::line(strf("Plain HTTP on port %d", *plain));
  }
  std::unique_ptr<http::Server> metricsServer;
  if (monitoring && !cfg.MetricsListen.empty()) {
    metricsServer = std::make_unique<http::Server>(
        http::ServerOptions{}, [&metricsMux](http::Request& r, http::ResponseWriter& w) { metricsMux.serve(r, w); });
    // A metrics address that cannot be served is a start-up failure too.
    auto at = metricsServer->listen(metricsAt);
    if (!at.ok()) log::fatal("Metrics listener: " + at.error().message());
    log::line("Metrics served on " + cfg.MetricsListen);
  }
  Server* s = server->get();
  const bool shared = s->shared() != nullptr;
  if (shared) {
    log::line(strf("Instance: %s, one of the servers on this catalogue%s", cfg.InstanceID.c_str(),
                   cfg.InstanceURL.empty() ? "" : (", reached at " + cfg.InstanceURL).c_str()));
    // Alive, and holding its leases, as long as it says so every third of
    // the lease time.
    auto beat = std::max<std::chrono::milliseconds>(cfg.LeaseTime / 3, std::chrono::seconds(1));
    s->jobs().every(beat, beat, [s](std::stop_token) { s->heartbeat(); });
  }
  // A duty that one server runs for all: asked for on its period (and, on a
  // shared catalogue, at least every third of the lease time, so that a
  // server takes a dead one's lease soon after it ran out); it runs when
  // this server holds its lease and the last pass, by any server, is a
  // period ago.
  auto underLease = [s, shared, &cfg](const std::string& name, std::chrono::milliseconds delay,
                                      std::chrono::milliseconds period, std::function<void(std::stop_token)> pass) {
    auto tick = shared ? std::min<std::chrono::milliseconds>(
                             period, std::max<std::chrono::milliseconds>(cfg.LeaseTime / 3, std::chrono::seconds(1)))
                       : period;
    s->jobs().every(delay, tick, [s, name, period, pass](std::stop_token stop) {
      if (!s->leases().due(name, period)) return;
      s->leases().ran(name);
      pass(stop);
    });
  };
  // What crashes left behind is handled beside the requests, from the start
  // (once the ports are bound; they open at once) and then on a period: the rule it follows keeps
  // anything an upload in progress could still be writing. On a shared
  // catalogue the shared stores are swept by the lease's holder, and every
  // server sweeps its own pools.
  const auto sweepPeriod = cfg.SweepInterval.count() > 0 ? cfg.SweepInterval : std::chrono::hours(24 * 365 * 100);
  underLease("sweep", std::chrono::milliseconds(0), sweepPeriod, [&clientAPI, shared](std::stop_token) {
    clientAPI.SweepLeftovers(shared ? ClientAPI::SweepScope::kSharedStores : ClientAPI::SweepScope::kAll);
  });
  if (shared) {
    s->jobs().every(std::chrono::milliseconds(0), sweepPeriod,
                    [&clientAPI](std::stop_token) { clientAPI.SweepLeftovers(ClientAPI::SweepScope::kOwnPools); });
  }
  // Every stored stream is read back once per VERIFY_INTERVAL, one at a
  // time and within VERIFY_BANDWIDTH, so that uploads keep their speed.
  if (cfg.VerifyInterval.count() > 0) {
    auto period = std::clamp<std::chrono::milliseconds>(cfg.VerifyInterval / 10, std::chrono::seconds(1),
                                                        std::chrono::minutes(10));
    int64_t rate = cfg.VerifyBandwidth;
    auto interval = cfg.VerifyInterval;
    auto verifyPass = [s, rate, interval](catalogue::DueScope scope) {
      return [s, rate, interval, scope](std::stop_token stop) {
        catalogue::VerifyOptions options;
        options.bytesPerSecond = rate;
        options.stop = stop;
        auto due = catalogue::dueForVerification(*s, interval, 100, scope);
        catalogue::VerifyTotals t = catalogue::verifyRecords(*s, due, options);
        for (const auto& line : t.bad) log::line("Verification: " + line);
      };
    };
    underLease("verify", period, period,
               verifyPass(shared ? catalogue::DueScope::kSharedStores : catalogue::DueScope::kAll));
    if (shared) s->jobs().every(period, period, verifyPass(catalogue::DueScope::kOwnPools));
  }

  api.start();
  if (metricsServer) metricsServer->start();

  Signals signals([&tls] {
    if (!tls) {
      log::line("SIGHUP: no TLS certificate to read again");
      return;
    }
    Status st = tls->reload();
    if (st.ok()) {
      log::line("TLS certificate reloaded: " + tls->describe());
    } else {
      log::line("TLS certificate reload failed, keeping the one in use: " + st.error().message());
    }
  });

  // Ready for the service manager once serving (the database and the object
  // store have passed their start-up checks by then); its status line says
  // what /ready says, checked again every few seconds, so that a store that
  // stops answering shows in `systemctl status` without taking the console
  // and the other stores' clients down with it.
  for (;;) {
    Readiness::Report report = (*server)->readiness().check();
    std::string failing;
    for (const auto& [part, ok] : report.parts) {
      if (!ok) failing += (failing.empty() ? "" : ", ") + part;
    }
    notifyServiceManager(report.ready ? "READY=1\nSTATUS=Serving, ready"
                                      : "READY=1\nSTATUS=Serving, not ready: " + failing + " failing");
    if (signals.waitForStops(1, Clock::now() + std::chrono::seconds(10))) break;
  }

  // Stopping: new requests get 503, the ones in progress run on for the
  // grace (a second stop signal cuts it short), then everything still
  // running is ended. An upload ended so is never recorded: its store fails
  // with the body.
  api.drain();
  if (metricsServer) metricsServer->drain();
  const auto graceEnds = Clock::now() + cfg.ShutdownGrace;
  log::line(strf("Shutting down: refusing new requests, waiting up to %s for %d in progress",
                 seconds(cfg.ShutdownGrace).c_str(), api.busy()));
  notifyServiceManager(strf("STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=%lld",
                            static_cast<long long>(cfg.ShutdownGrace.count() + 30000) * 1000));
  bool cut = false;
  while (api.busy() > 0 && Clock::now() < graceEnds) {
    if (signals.waitForStops(2, std::min(graceEnds, Clock::now() + std::chrono::milliseconds(100)))) {
      cut = true;
      break;
    }
  }
  if (api.busy() > 0) {
    log::line(strf("Shutting down: %s, ending %d requests in progress", cut ? "second stop signal" : "grace over",
                   api.busy()));
  }
  api.stop();
  if (metricsServer) metricsServer->stop();
  // The server's own work (queued deletions, the sweep, verification) stops
  // and is joined before what it uses goes.
  (*server)->jobs().stop();
  (*server)->leaveCluster();
  log::line("Stopped");
  return 0;
}
