#include "server/core/config.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/encoding.h"
#include "common/env.h"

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

std::optional<std::chrono::milliseconds> parseDuration(const std::string& text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 12) return std::nullopt;
  long long n = std::atoll(text.substr(0, digits).c_str());
  std::string unit = text.substr(digits);
  long long ms = 0;
  if (unit.empty() || unit == "s") ms = n * 1000;
  else if (unit == "ms") ms = n;
  else if (unit == "m") ms = n * 60 * 1000;
  else if (unit == "h") ms = n * 3600 * 1000;
  else return std::nullopt;
  return std::chrono::milliseconds(ms);
}

int connectionsForDescriptors(uint64_t descriptorLimit, int maxUploads) {
  const int64_t reserved = 64 + 8 * static_cast<int64_t>(std::max(maxUploads, 16));
  int64_t n = (static_cast<int64_t>(std::min<uint64_t>(descriptorLimit, 1u << 24)) - reserved) / 4;
  // Thread per connection: beyond some thousands the threads, not the
  // descriptors, are what runs out.
  return static_cast<int>(std::clamp<int64_t>(n, 8, 10000));
}

std::optional<int64_t> parseByteRate(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::string digits = text;
  int64_t unit = 1;
  switch (digits.back()) {
    case 'k': case 'K': unit = 1000; digits.pop_back(); break;
    case 'm': case 'M': unit = 1000 * 1000; digits.pop_back(); break;
    case 'g': case 'G': unit = 1000 * 1000 * 1000; digits.pop_back(); break;
    default: break;
  }
  auto n = parseInt64(digits);
  if (!n || *n < 0 || *n > INT64_MAX / unit) return std::nullopt;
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
  readDuration("LEFTOVER_MIN_AGE", c.LeftoverMinAge);
  readDuration("MIN_RETENTION", c.MinRetention);
  c.RetentionTimeZone = getEnvOr("RETENTION_TIMEZONE", "UTC");
  readDuration("SWEEP_INTERVAL", c.SweepInterval);
  readDuration("VERIFY_INTERVAL", c.VerifyInterval);
  if (auto rate = parseByteRate(getEnv("VERIFY_BANDWIDTH"))) c.VerifyBandwidth = *rate;
  // The store takes no part below 5 MiB but the last one.
  readSize("S3_PART_SIZE", c.S3PartSize, 5ull << 20);
  readCount("S3_MAX_PARTS", c.S3MaxParts);
  if (c.S3MaxParts < 1) c.S3MaxParts = 10000;
  readSize("S3_MAX_PART_SIZE", c.S3MaxPartSize, c.S3PartSize);
  readSize("S3_MAX_OBJECT_SIZE", c.S3MaxObjectSize, c.S3PartSize);
  return c;
}

}  // namespace floe
