#include "client/config.h"

#include <memory>
#include <optional>
#include <thread>

#include "client/rate_limit.h"
#include "common/encoding.h"
#include "common/env.h"
#include "common/timefmt.h"

namespace floe::client {

namespace {

// Digits only, within [lo, hi]; anything else is nullopt.
std::optional<int64_t> parseBounded(const std::string& text, int64_t lo, int64_t hi) {
  auto v = parseDigits(text);
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return v;
}

// A duration as the server reads its own ("90", "90s", "500ms", "5m", "1h");
// anything else keeps the default.
void readDuration(const char* name, std::chrono::milliseconds& into) {
  if (auto d = parseDuration(getEnv(name))) into = *d;
}

}  // namespace

HttpSettings httpSettings(const Config& config) {
  HttpSettings s;
  s.stallTimeout = config.StallTimeout;
  s.caFile = config.ServerCAFile;
  if (config.BandwidthLimit > 0) s.limiter = std::make_shared<RateLimiter>(config.BandwidthLimit);
  return s;
}

unsigned defaultCompressThreads() {
  unsigned n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  return n < 4 ? n : 4;
}

Config LoadConfig(const std::string& envFile) {
  loadEnvFile(envFile);
  Config c;
  c.ClientID = getEnvOr("CLIENT_ID", "client1");
  c.APIKey = getEnv("API_KEY");
  c.ServerURL = getEnvOr("SERVER_URL", kDefaultServerURL);
  c.LocalDataset = getEnvOr("LOCAL_DATASET", "tank/data");
  std::string compress = getEnv("COMPRESS");
  c.LockDir = getEnv("LOCK_DIR");
  c.ServerCAFile = getEnv("SERVER_CA_FILE");
  c.Zstd = compress == "zstd";
  c.Compress = compress.empty() || compress == "true" || c.Zstd;
  c.CompressExplicit = !compress.empty();
  std::string raw = getEnv("RAW_SEND");
  if (raw == "always") c.RawSend = Config::Raw::kAlways;
  if (raw == "never") c.RawSend = Config::Raw::kNever;
  c.CompressThreads = defaultCompressThreads();
  // Out-of-range or unreadable numbers keep the defaults: a typo in a tuning
  // setting should not stop a backup.
  if (auto n = parseBounded(getEnv("COMPRESS_THREADS"), 1, 64)) c.CompressThreads = static_cast<unsigned>(*n);
  if (auto n = parseBounded(getEnv("ZSTD_LEVEL"), 1, 19)) c.ZstdLevel = static_cast<int>(*n);
  if (auto n = parseBounded(getEnv("KEEP_LOCAL_SNAPSHOTS"), 0, 100000)) c.KeepLocal = static_cast<unsigned>(*n);
  readDuration("RETRY_MAX_TIME", c.RetryMaxTime);
  readDuration("RETRY_MAX_WAIT", c.RetryMaxWait);
  readDuration("TRANSFER_STALL_TIMEOUT", c.StallTimeout);
  std::string limit = getEnv("BANDWIDTH_LIMIT");
  if (auto r = parseRate(limit)) {
    c.BandwidthLimit = *r;
  } else if (!limit.empty()) {
    c.BadBandwidthLimit = limit;
  }
  return c;
}

}  // namespace floe::client
