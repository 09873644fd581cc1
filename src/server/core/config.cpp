#include "server/core/config.h"

#include "common/env.h"

#include <charconv>

namespace floe {

namespace {

// A whole number of at least 0; anything else keeps the default.
int64_t nonNegative(const std::string& text, int64_t fallback) {
  if (text.empty()) return fallback;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return fallback;
  return v;
}

}  // namespace

Config LoadConfig() {
  loadEnvFile(".env");
  Config c;
  c.S3AccessKey = getEnv("S3_ACCESS_KEY");
  c.S3SecretKey = getEnv("S3_SECRET_KEY");
  // Without credentials there is no object store to talk to.
  c.S3Enabled = getEnvOr("S3_ENABLED", "true") == "true" && !c.S3AccessKey.empty() && !c.S3SecretKey.empty();
  c.S3Endpoint = getEnvOr("S3_ENDPOINT", "s3.amazonaws.com");
  c.S3BucketName = getEnvOr("S3_BUCKET", "zfs-snapshots");
  c.S3UseSSL = getEnvOr("S3_USE_SSL", "true") != "false";
  c.DatabasePath = getEnvOr("DATABASE_PATH", "zfs-backup.db");
  c.Port = getEnvOr("PORT", "8080");
  c.DefaultAdminPassword = getEnv("DEFAULT_ADMIN_PASSWORD");
  c.DefaultClientAPIKey = getEnv("DEFAULT_CLIENT_API_KEY");
  c.MaxChainLength = nonNegative(getEnv("MAX_CHAIN_LENGTH"), c.MaxChainLength);
  c.UploadKeyTTLSeconds = nonNegative(getEnv("UPLOAD_KEY_TTL_SECONDS"), c.UploadKeyTTLSeconds);
  if (c.UploadKeyTTLSeconds == 0) c.UploadKeyTTLSeconds = 3600;
  return c;
}

}  // namespace floe
