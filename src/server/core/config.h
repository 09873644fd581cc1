// The server's settings, read once from the environment (after loading .env
// from the working directory) and never changed afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/timefmt.h"

namespace floe {

struct Config {
  bool S3Enabled = false;
  std::string S3AccessKey;
  std::string S3SecretKey;
  std::string S3Endpoint;
  std::string S3BucketName;
  bool S3UseSSL = true;
  std::string S3CAFile;  // CA bundle for a private store's certificate; "" trusts the system's
  std::string S3Region;  // signing region; "" asks the store where the bucket is
  std::string DatabasePath;
  std::string Port;
  std::string DefaultAdminPassword;  // seeds the first administrator; "" seeds none
  std::string DefaultClientAPIKey;   // seeds the first client; "" seeds none
  // /metrics: served on the main port only with this bearer token; "" keeps
  // it off there.
  std::string MetricsToken;
  // "host:port" of a listener that serves /metrics alone; "" for none.
  std::string MetricsListen;
  // Incremental streams a chain may hold before negotiation asks for a new
  // full (MAX_CHAIN_LENGTH; 0 = no limit).
  int64_t MaxChainLength = 30;
  // How long a storage key handed out by negotiation can be used for its
  // upload (UPLOAD_KEY_TTL_SECONDS).
  int64_t UploadKeyTTLSeconds = 3600;
  // Limits against hostile load and faults. Durations are written as a
  // number of seconds or with a unit (500ms, 90s, 5m, 1h); a value that does
  // not read as one leaves the default.
  std::chrono::milliseconds ReadTimeout = std::chrono::minutes(30);   // HTTP_READ_TIMEOUT
  std::chrono::milliseconds WriteTimeout = std::chrono::minutes(30);  // HTTP_WRITE_TIMEOUT
  std::chrono::milliseconds IdleTimeout = std::chrono::seconds(120);  // HTTP_IDLE_TIMEOUT
  std::chrono::milliseconds HeaderTimeout = std::chrono::seconds(60); // HTTP_HEADER_TIMEOUT
  std::chrono::milliseconds TransferStallTimeout = std::chrono::minutes(5);  // TRANSFER_STALL_TIMEOUT
  int MaxConnections = 0;  // MAX_CONNECTIONS; 0: derived from the descriptor limit
  int MaxUploads = 16;     // MAX_UPLOADS; 0: no limit
  int QuotaMarginPercent = 5;  // QUOTA_MARGIN_PERCENT
  int LoginFailuresPerName = 5;      // LOGIN_MAX_FAILURES
  int LoginFailuresPerAddress = 20;  // LOGIN_MAX_FAILURES_PER_ADDRESS
  std::chrono::milliseconds S3ConnectTimeout = std::chrono::seconds(10);  // S3_CONNECT_TIMEOUT
  std::chrono::milliseconds S3StallTimeout = std::chrono::minutes(2);     // S3_STALL_TIMEOUT
  std::chrono::milliseconds S3StartupTimeout = std::chrono::seconds(30);  // S3_STARTUP_TIMEOUT
};

// Loads `envFile` (".env" unless --config named another) into the process
// environment, then reads the variables. Cannot fail.
Config LoadConfig(const std::string& envFile = ".env");

// Durations are read by parseDuration of common/timefmt.h, as floesend reads its own.

// The connection limit a descriptor limit allows: each connection holds four
// descriptors, each upload several more, and the server keeps some for its
// database and logs.
int connectionsForDescriptors(uint64_t descriptorLimit, int maxUploads);

}  // namespace floe
