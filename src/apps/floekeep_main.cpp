// floekeep: the backup server. Start-up runs once, in a fixed order; any
// failure before serving ends the process with a fatal log line.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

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
#include "server/core/startup.h"
#include "server/http/http.h"
#include "server/monitoring/monitoring.h"

namespace {

const char kUsage[] =
    "Usage: floekeep [--config FILE]\n"
    "       floekeep [--config FILE] catalogue check\n"
    "       floekeep [--config FILE] catalogue rebuild [--apply]\n"
    "       floekeep [--config FILE] verify [--client ID]\n"
    "\n"
    "The ZFS snapshot backup server. It reads its settings from the environment\n"
    "and from .env in the working folder, and serves until it is stopped.\n"
    "\n"
    "Commands (run in the foreground with the same settings, then exit):\n"
    "  catalogue check    compare the catalogue with the stores; changes nothing\n"
    "  catalogue rebuild  record the self-describing streams the catalogue lacks\n"
    "                     (with --apply; without it, only say what it would record)\n"
    "  verify             read every stored stream back now (--client ID: one client's)\n"
    "\n"
    "Options:\n"
    "  --config FILE  read the settings from FILE instead of .env\n"
    "  --version      print the version and exit\n"
    "  -h, --help     print this help and exit\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace floe;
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

  auto server = Server::New(cfg.DatabasePath, NewStorageRegistry(cfg), cfg.DefaultClientAPIKey,
                            cfg.DefaultAdminPassword);
  if (!server.ok()) log::fatal("Failed to initialize server: " + server.error().message());
  ServerLimits limits;
  limits.login.perName = cfg.LoginFailuresPerName;
  limits.login.perAddress = cfg.LoginFailuresPerAddress;
  limits.uploads.overall = cfg.MaxUploads;
  limits.quotaMarginPercent = cfg.QuotaMarginPercent;
  limits.retention.maxChainLength = cfg.MaxChainLength;
  limits.retention.minRetentionSeconds = std::chrono::duration_cast<std::chrono::seconds>(cfg.MinRetention).count();
  {
    auto zone = TimeZone::load(cfg.RetentionTimeZone);
    if (!zone.ok()) log::fatal("RETENTION_TIMEZONE " + cfg.RetentionTimeZone + ": " + zone.error().message());
    limits.retention.zone = std::make_shared<const TimeZone>(std::move(zone).value());
  }
  (*server)->setLimits(limits);

  // Never destroyed: the fatal exit below runs static destructors while
  // connection threads may still be serving through them.
  auto* mux = new http::Mux();
  ClientAPISettings apiSettings;
  apiSettings.maxChainLength = cfg.MaxChainLength;
  apiSettings.uploadKeyTTL = std::chrono::seconds(cfg.UploadKeyTTLSeconds);
  apiSettings.leftoverFloorSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(cfg.LeftoverMinAge).count();

  auto* clientAPI = new ClientAPI(**server, apiSettings);
  clientAPI->RegisterRoutes(*mux);
  (new AdminAPI(**server))->RegisterRoutes(*mux);
  (new Console(**server))->RegisterRoutes(*mux);
  // Metrics: on a listener of their own when METRICS_LISTEN names one, else
  // on the main port behind METRICS_TOKEN, else not served at all.
  Monitoring* monitoring = nullptr;
  http::ServerOptions metricsOptions;
  if (!cfg.MetricsListen.empty() || !cfg.MetricsToken.empty()) {
    monitoring = new Monitoring(**server, cfg.MetricsToken);
    if (cfg.MetricsListen.empty()) monitoring->RegisterRoutes(*mux);
    if (!cfg.MetricsListen.empty() &&
        !parseListenAddress(cfg.MetricsListen, &metricsOptions.host, &metricsOptions.port)) {
      log::fatal("Invalid METRICS_LISTEN address: " + cfg.MetricsListen);
    }
  }

  http::ServerOptions options;
  options.port = cfg.Port;
  options.readTimeout = cfg.ReadTimeout;
  options.writeTimeout = cfg.WriteTimeout;
  options.idleTimeout = cfg.IdleTimeout;
  options.headerTimeout = cfg.HeaderTimeout;
  options.stallTimeout = cfg.TransferStallTimeout;
  options.maxConnections =
      cfg.MaxConnections > 0 ? cfg.MaxConnections : connectionsForDescriptors(descriptorLimit, cfg.MaxUploads);
  // The port actually bound: with PORT=0 the system picks a free one, and
  // whoever started the server learns it here.
  options.onListening = [](int port) { log::line(strf("Listening on port %d", port)); };

  log::line(strf("ZFS Snapshot Server starting on port %s", cfg.Port.c_str()));
  log::line(strf("Database: %s", cfg.DatabasePath.c_str()));
  log::line(strf("S3 enabled: %s", cfg.S3Enabled ? "true" : "false"));
  // What crashes left behind is handled beside the requests, from the start
  // (the port opens at once) and then on a period: the rule it follows keeps
  // anything an upload in progress could still be writing.
  (*server)->jobs().every(std::chrono::milliseconds(0),
                          cfg.SweepInterval.count() > 0 ? cfg.SweepInterval : std::chrono::hours(24 * 365 * 100),
                          [clientAPI](std::stop_token) { clientAPI->SweepLeftovers(); });
  // Every stored stream is read back once per VERIFY_INTERVAL, one at a
  // time and within VERIFY_BANDWIDTH, so that uploads keep their speed.
  if (cfg.VerifyInterval.count() > 0) {
    auto period = std::clamp<std::chrono::milliseconds>(cfg.VerifyInterval / 10, std::chrono::seconds(1),
                                                        std::chrono::minutes(10));
    Server* s = server->get();
    int64_t rate = cfg.VerifyBandwidth;
    auto interval = cfg.VerifyInterval;
    s->jobs().every(period, period, [s, rate, interval](std::stop_token stop) {
      catalogue::VerifyOptions options;
      options.bytesPerSecond = rate;
      options.stop = stop;
      auto due = catalogue::dueForVerification(*s, interval, 100);
      catalogue::VerifyTotals t = catalogue::verifyRecords(*s, due, options);
      for (const auto& line : t.bad) log::line("Verification: " + line);
    });
  }

  if (monitoring && !cfg.MetricsListen.empty()) {
    auto* metricsMux = new http::Mux();
    monitoring->RegisterRoutes(*metricsMux);
    log::line("Metrics served on " + cfg.MetricsListen);
    std::thread([metricsOptions, metricsMux] {
      Status st = http::listenAndServe(
          metricsOptions, [metricsMux](http::Request& r, http::ResponseWriter& w) { metricsMux->serve(r, w); });
      // A metrics address that cannot be served is a start-up failure too.
      log::fatal("Metrics listener: " + (st.ok() ? std::string("stopped") : st.error().message()));
    }).detach();
  }

  Status st = http::listenAndServe(options, [mux](http::Request& r, http::ResponseWriter& w) { mux->serve(r, w); });
  log::fatal(st.ok() ? "server stopped" : st.error().message());
}
