#include "server/core/config.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "common/encoding.h"
#include "common/env.h"
#include "common/timefmt.h"

namespace floe {

namespace {

// A whole number of at least 0; anything else keeps the default.
int64_t nonNegative(const std::string& text, int64_t fallback) {
  return parseDigits(text).value_or(fallback);
}

// Zero counts as a valid duration, so "0" replaces the default while an empty variable does not.
void readDuration(const char* name, std::chrono::milliseconds& into) {
  std::string v = getEnv(name);
  if (v.empty()) return;
  if (auto d = parseDuration(v)) into = *d;
}

void readCount(const char* name, int& into) {
  auto v = parseDigits(getEnv(name));
  // The bound keeps the cast within int. A larger number is ignored, not clamped.
  if (v && *v <= 999999999) into = static_cast<int>(*v);
}

void readSize(const char* name, uint64_t& into, uint64_t least) {
  auto v = parseSize(getEnv(name));
  if (v && *v >= least) into = *v;
}

}  // namespace

std::optional<uint64_t> parseSize(const std::string& text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 16) return std::nullopt;
  uint64_t n = std::strtoull(text.substr(0, digits).c_str(), nullptr, 10);
  std::string unit = text.substr(digits);
  int shift = 0;
  if (unit.empty() || unit == "B") shift = 0;
  else if (unit == "K" || unit == "KiB") shift = 10;
  else if (unit == "M" || unit == "MiB") shift = 20;
  else if (unit == "G" || unit == "GiB") shift = 30;
  else if (unit == "T" || unit == "TiB") shift = 40;
  else return std::nullopt;
  if (shift > 0 && n > (UINT64_MAX >> shift)) return std::nullopt;
  return n << shift;
}

int connectionsForDescriptors(uint64_t descriptorLimit, int maxUploads) {
  const int64_t reserved = 64 + 8 * static_cast<int64_t>(std::max(maxUploads, 16));
  // The socket, the descriptor the server keeps to end it at stop, and the
  // connection's event loop (its poller, wake-up and timer).
  int64_t n = (static_cast<int64_t>(std::min<uint64_t>(descriptorLimit, 1u << 24)) - reserved) / 5;
  // Thread per connection: beyond some thousands the threads, not the
  // descriptors, are what runs out.
  return static_cast<int>(std::clamp<int64_t>(n, 8, 10000));
}

AddressCaps connectionCapsPerAddress(int maxConnections) {
  AddressCaps caps;
  caps.open = std::clamp(maxConnections / 4, 8, 256);
  caps.pending = std::clamp(maxConnections / 16, 8, 32);
  return caps;
}

std::optional<int64_t> parseRate(const std::string& text) {
  std::string t = text;
  if (t.size() > 2 && t.compare(t.size() - 2, 2, "/s") == 0) t.resize(t.size() - 2);
  int64_t unit = 1;
  if (!t.empty()) {
    switch (t.back()) {
      case 'k':
      case 'K': unit = int64_t{1} << 10; break;
      case 'm':
      case 'M': unit = int64_t{1} << 20; break;
      case 'g':
      case 'G': unit = int64_t{1} << 30; break;
      default: break;
    }
    if (unit != 1) t.pop_back();
  }
  auto n = t.size() <= 9 ? parseDigits(t) : std::nullopt;
  if (!n) return std::nullopt;
  return *n * unit;
}

Config LoadConfig(const std::string& envFile) {
  loadEnvFile(envFile);
  Config c;
  c.S3AccessKey = getEnv("S3_ACCESS_KEY");
  c.S3SecretKey = getEnv("S3_SECRET_KEY");
  // Without credentials there is no object store to talk to.
  c.S3Enabled = getEnvOr("S3_ENABLED", "true") == "true" && !c.S3AccessKey.empty() && !c.S3SecretKey.empty();
  c.S3Endpoint = getEnvOr("S3_ENDPOINT", "s3.amazonaws.com");
  c.S3BucketName = getEnvOr("S3_BUCKET", "zfs-snapshots");
  c.S3UseSSL = getEnvOr("S3_USE_SSL", "true") != "false";
  c.S3CAFile = getEnv("S3_CA_FILE");
  c.S3Region = getEnv("S3_REGION");
  c.DatabasePath = getEnvOr("DATABASE_PATH", "zfs-backup.db");
  // A PostgreSQL catalogue, when named, takes the place of the file.
  if (!getEnv("DATABASE_URL").empty()) c.DatabasePath = getEnv("DATABASE_URL");
  c.InstanceID = getEnv("INSTANCE_ID");
  if (c.InstanceID.empty()) {
    char host[256] = {0};
    if (::gethostname(host, sizeof host - 1) == 0) c.InstanceID = host;
    // Two servers on one host listen on different ports; a port the system
    // picks (0) is not known yet, so the process id tells them apart.
    const std::string port = getEnvOr("PORT", "8080");
    c.InstanceID += port == "0" ? ":pid" + std::to_string(::getpid()) : ":" + port;
  }
  c.InstanceURL = getEnv("INSTANCE_URL");
  while (!c.InstanceURL.empty() && c.InstanceURL.back() == '/') c.InstanceURL.pop_back();
  readDuration("LEASE_TIME", c.LeaseTime);
  if (c.LeaseTime < std::chrono::seconds(3)) c.LeaseTime = std::chrono::seconds(30);
  c.Port = getEnvOr("PORT", "8080");
  c.ListenAddress = getEnv("LISTEN_ADDRESS");
  c.TLSCertFile = getEnv("TLS_CERT_FILE");
  c.TLSKeyFile = getEnv("TLS_KEY_FILE");
  c.PlainHTTPPort = getEnv("PLAIN_HTTP_PORT");
  c.DefaultAdminPassword = getEnv("DEFAULT_ADMIN_PASSWORD");
  c.DefaultClientAPIKey = getEnv("DEFAULT_CLIENT_API_KEY");
  c.MetricsToken = getEnv("METRICS_TOKEN");
  c.MetricsListen = getEnv("METRICS_LISTEN");
  c.MaxChainLength = nonNegative(getEnv("MAX_CHAIN_LENGTH"), c.MaxChainLength);
  c.UploadKeyTTLSeconds = nonNegative(getEnv("UPLOAD_KEY_TTL_SECONDS"), c.UploadKeyTTLSeconds);
  if (c.UploadKeyTTLSeconds == 0) c.UploadKeyTTLSeconds = 3600;
  readDuration("HTTP_READ_TIMEOUT", c.ReadTimeout);
  readDuration("HTTP_WRITE_TIMEOUT", c.WriteTimeout);
  readDuration("HTTP_IDLE_TIMEOUT", c.IdleTimeout);
  readDuration("HTTP_HEADER_TIMEOUT", c.HeaderTimeout);
  readDuration("HTTP_BODY_TIMEOUT", c.BodyTimeout);
  readDuration("TRANSFER_STALL_TIMEOUT", c.TransferStallTimeout);
  if (auto rate = parseRate(getEnv("TRANSFER_MIN_RATE"))) c.TransferMinRate = *rate;
  readDuration("TRANSFER_MIN_RATE_WINDOW", c.TransferMinRateWindow);
  readCount("MAX_CONNECTIONS", c.MaxConnections);
  for (auto [name, into] : {std::pair{"MAX_CONNECTIONS_PER_ADDRESS", &c.MaxConnectionsPerAddress},
                            std::pair{"MAX_PENDING_PER_ADDRESS", &c.MaxPendingPerAddress}}) {
    int v = -1;
    readCount(name, v);
    if (v >= 0) *into = v;
  }
  readCount("MAX_UPLOADS", c.MaxUploads);
  readCount("MAX_UPLOADS_PER_CLIENT", c.MaxUploadsPerClient);
  readDuration("UPLOAD_LOCK_WAIT", c.UploadLockWait);
  readDuration("SHUTDOWN_GRACE", c.ShutdownGrace);
  readCount("QUOTA_MARGIN_PERCENT", c.QuotaMarginPercent);
  readCount("LOGIN_MAX_FAILURES", c.LoginFailuresPerName);
  readCount("LOGIN_MAX_FAILURES_PER_ADDRESS", c.LoginFailuresPerAddress);
  readDuration("S3_CONNECT_TIMEOUT", c.S3ConnectTimeout);
  readDuration("S3_STALL_TIMEOUT", c.S3StallTimeout);
  readDuration("S3_STARTUP_TIMEOUT", c.S3StartupTimeout);
  readDuration("LEFTOVER_MIN_AGE", c.LeftoverMinAge);
  readDuration("RESUME_TTL", c.ResumeTTL);
  readDuration("MIN_RETENTION", c.MinRetention);
  c.RetentionTimeZone = getEnvOr("RETENTION_TIMEZONE", "UTC");
  readDuration("SWEEP_INTERVAL", c.SweepInterval);
  readDuration("VERIFY_INTERVAL", c.VerifyInterval);
  if (auto rate = parseRate(getEnv("VERIFY_BANDWIDTH"))) c.VerifyBandwidth = *rate;
  // The store takes no part below 5 MiB but the last one.
  readSize("S3_PART_SIZE", c.S3PartSize, 5ull << 20);
  readCount("S3_MAX_PARTS", c.S3MaxParts);
  if (c.S3MaxParts < 1) c.S3MaxParts = 10000;
  readSize("S3_MAX_PART_SIZE", c.S3MaxPartSize, c.S3PartSize);
  readSize("S3_MAX_OBJECT_SIZE", c.S3MaxObjectSize, c.S3PartSize);
  return c;
}

}  // namespace floe
