// The client's settings, read once from .env and the environment.
#pragma once

#include <chrono>
#include <string>

#include "client/http_client.h"

namespace floe::client {

// The server address used when SERVER_URL is not set: plain HTTP to this
// machine on port 8080.
inline constexpr const char* kDefaultServerURL = "http://localhost:8080";

struct Config {
  std::string ClientID;
  std::string APIKey;
  std::string ServerURL;
  std::string LocalDataset;
  bool Compress = true;
  // COMPRESS was set (to anything): it then applies to raw sends too, which
  // otherwise go uncompressed.
  bool CompressExplicit = false;
  // RAW_SEND: when to send raw (zfs send -w): kAuto for an encrypted
  // dataset (its `encryption` not "off"), kAlways, kNever.
  enum class Raw { kAuto, kAlways, kNever };
  Raw RawSend = Raw::kAuto;
  // Where the per-dataset run locks live (LOCK_DIR); "" picks the default
  // folder of defaultLockDir().
  std::string LockDir;
  // COMPRESS=zstd: a zstd stream instead of LZ4, when the server accepts it.
  bool Zstd = false;
  // COMPRESS_THREADS: compression threads, by default the machine's cores
  // up to 4; ZSTD_LEVEL: the zstd level (default 3).
  unsigned CompressThreads = 1;
  int ZstdLevel = 3;
  // RETRY_MAX_TIME: how long an upload refused as busy (503) or unable to
  // reach the server is tried again; zero: never. RETRY_MAX_WAIT: the
  // longest single wait between two tries (a server's Retry-After beyond it
  // is cut to it).
  std::chrono::milliseconds RetryMaxTime{std::chrono::minutes(30)};
  std::chrono::milliseconds RetryMaxWait{std::chrono::minutes(5)};
  // SERVER_CA_FILE: a PEM file of the CAs that may sign the server's
  // certificate (a private CA), instead of the system's; "" uses the system's.
  std::string ServerCAFile = "";
  // KEEP_LOCAL_SNAPSHOTS (snap --keep-local N): how many of its own
  // snapshots a successful run leaves on the dataset, the newest first.
  unsigned KeepLocal = 1;
  // BANDWIDTH_LIMIT (snap/restore --limit-rate): bytes per second for the
  // upload body and restore downloads; 0: no limit. A value that is no rate
  // is kept in BadBandwidthLimit, for a warning, and sets no limit.
  int64_t BandwidthLimit = 0;
  std::string BadBandwidthLimit = "";
  // TRANSFER_STALL_TIMEOUT: an upload body or a restore download that moves
  // no byte this long fails; zero: never.
  std::chrono::milliseconds StallTimeout{std::chrono::minutes(5)};
};

// What the run's HTTP exchanges share.
HttpSettings httpSettings(const Config& config);

// The default of CompressThreads on this machine.
unsigned defaultCompressThreads();

// Loads `envFile` (./.env unless --config named another) into the
// environment (a non-empty variable already set wins), then reads the
// settings; unset and empty variables take their defaults.
Config LoadConfig(const std::string& envFile = ".env");

}  // namespace floe::client
