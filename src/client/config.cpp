#include "client/config.h"

#include <optional>
#include <thread>

#include "common/env.h"

namespace floe::client {

namespace {

std::optional<long> parseBounded(const std::string& text, long lo, long hi) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  long v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

}  // namespace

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
  c.Zstd = compress == "zstd";
  c.Compress = compress.empty() || compress == "true" || c.Zstd;
  c.CompressThreads = defaultCompressThreads();
  // Out-of-range or unreadable numbers keep the defaults: a typo in a tuning
  // setting should not stop a backup.
  if (auto n = parseBounded(getEnv("COMPRESS_THREADS"), 1, 64)) c.CompressThreads = static_cast<unsigned>(*n);
  if (auto n = parseBounded(getEnv("ZSTD_LEVEL"), 1, 19)) c.ZstdLevel = static_cast<int>(*n);
  return c;
}

}  // namespace floe::client
