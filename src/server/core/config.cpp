#include "server/core/config.h"

#include "common/encoding.h"
#include "common/env.h"

namespace floe {

namespace {

// A whole number of at least 0; anything else keeps the default.
int64_t nonNegative(const std::string& text, int64_t fallback) {
  return parseDigits(text).value_or(fallback);
}

}  // namespace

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
  return c;
}

}  // namespace floe
