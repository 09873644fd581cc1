#include "server/core/config.h"

#include "common/env.h"

namespace floe {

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
  return c;
}

}  // namespace floe
