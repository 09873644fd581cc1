#include "server/core/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/encoding.h"
#include "common/env.h"
#include "common/timefmt.h"

namespace floe {

namespace {

// A whole number of at least 0; anything else keeps the default.
int64_t nonNegative(const std::string& text, int64_t fallback) {
  return parseDigits(text).value_or(fallback);
}

void readDuration(const char* name, std::chrono::milliseconds& into) {
  std::string v = getEnv(name);
  if (v.empty()) return;
  if (auto d = parseDuration(v)) into = *d;
}

void readCount(const char* name, int& into) {
  auto v = parseDigits(getEnv(name));
  if (v && *v <= 999999999) into = static_cast<int>(*v);
}

}  // namespace

int connectionsForDescriptors(uint64_t descriptorLimit, int maxUploads) {
  const int64_t reserved = 64 + 8 * static_cast<int64_t>(std::max(maxUploads, 16));
  int64_t n = (static_cast<int64_t>(std::min<uint64_t>(descriptorLimit, 1u << 24)) - reserved) / 4;
  // Thread per connection: beyond some thousands the threads, not the
  // descriptors, are what runs out.
  return static_cast<int>(std::clamp<int64_t>(n, 8, 10000));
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
  c.Port = getEnvOr("PORT", "8080");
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
  readDuration("TRANSFER_STALL_TIMEOUT", c.TransferStallTimeout);
  readCount("MAX_CONNECTIONS", c.MaxConnections);
  readCount("MAX_UPLOADS", c.MaxUploads);
  readCount("QUOTA_MARGIN_PERCENT", c.QuotaMarginPercent);
  readCount("LOGIN_MAX_FAILURES", c.LoginFailuresPerName);
  readCount("LOGIN_MAX_FAILURES_PER_ADDRESS", c.LoginFailuresPerAddress);
  readDuration("S3_CONNECT_TIMEOUT", c.S3ConnectTimeout);
  readDuration("S3_STALL_TIMEOUT", c.S3StallTimeout);
  readDuration("S3_STARTUP_TIMEOUT", c.S3StartupTimeout);
  return c;
}

}  // namespace floe
