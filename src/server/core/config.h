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
  // The catalogue: DATABASE_URL (postgresql://…) when set, else the SQLite
  // file DATABASE_PATH.
  std::string DatabasePath;
  // Several servers on one PostgreSQL catalogue: this server's name among
  // them (INSTANCE_ID; default HOSTNAME:PORT), the URL its clients reach it
  // at (INSTANCE_URL; "" for none: requests for its local clients that reach
  // another server are refused rather than redirected), and how long a
  // background duty's lease lasts without renewal (LEASE_TIME, 30 s).
  std::string InstanceID;
  std::string InstanceURL;
  std::chrono::milliseconds LeaseTime = std::chrono::seconds(30);
  std::string Port;
  // LISTEN_ADDRESS: an IP address to listen on alone ("127.0.0.1"); "" for
  // every interface.
  std::string ListenAddress;
  // TLS_CERT_FILE, TLS_KEY_FILE: HTTPS on PORT (and on METRICS_LISTEN) when
  // both are set.
  std::string TLSCertFile;
  std::string TLSKeyFile;
  // PLAIN_HTTP_PORT: plain HTTP beside HTTPS on this port ("8081") or
  // address ("127.0.0.1:8081"); "" for none.
  std::string PlainHTTPPort;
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
  std::chrono::milliseconds BodyTimeout = std::chrono::seconds(30);   // HTTP_BODY_TIMEOUT
  std::chrono::milliseconds TransferStallTimeout = std::chrono::minutes(5);  // TRANSFER_STALL_TIMEOUT
  // TRANSFER_MIN_RATE (bytes a second; "1K", "2M" and "512" read as such;
  // 0: no floor) over windows of TRANSFER_MIN_RATE_WINDOW.
  int64_t TransferMinRate = 1024;
  std::chrono::milliseconds TransferMinRateWindow = std::chrono::minutes(1);
  int MaxConnections = 0;  // MAX_CONNECTIONS; 0: derived from the descriptor limit
  // MAX_CONNECTIONS_PER_ADDRESS, MAX_PENDING_PER_ADDRESS: unset, derived from
  // the connection limit (connectionCapsPerAddress); 0: no cap.
  std::optional<int> MaxConnectionsPerAddress;
  std::optional<int> MaxPendingPerAddress;
  int MaxUploads = 16;     // MAX_UPLOADS; 0: no limit
  int MaxUploadsPerClient = 2;  // MAX_UPLOADS_PER_CLIENT; 0: no limit
  // UPLOAD_LOCK_WAIT: how long an upload stream (or a rotation) waits for
  // another one of the same client before answering 503.
  std::chrono::milliseconds UploadLockWait = std::chrono::seconds(30);
  // SHUTDOWN_GRACE: how long a stopping server lets transfers in flight run on.
  std::chrono::milliseconds ShutdownGrace = std::chrono::minutes(5);
  int QuotaMarginPercent = 5;  // QUOTA_MARGIN_PERCENT
  int LoginFailuresPerName = 5;      // LOGIN_MAX_FAILURES
  int LoginFailuresPerAddress = 20;  // LOGIN_MAX_FAILURES_PER_ADDRESS
  std::chrono::milliseconds S3ConnectTimeout = std::chrono::seconds(10);  // S3_CONNECT_TIMEOUT
  std::chrono::milliseconds S3StallTimeout = std::chrono::minutes(2);     // S3_STALL_TIMEOUT
  std::chrono::milliseconds S3StartupTimeout = std::chrono::seconds(30);  // S3_STARTUP_TIMEOUT
  // Stored data no record names is removed only past this age, and only
  // when this catalogue wrote it (LEFTOVER_MIN_AGE).
  std::chrono::milliseconds LeftoverMinAge = std::chrono::hours(24);
  // How long an interrupted upload can be continued (RESUME_TTL).
  std::chrono::milliseconds ResumeTTL = std::chrono::hours(24);
  // How often the sweep of leftovers and unfinished deletions runs after the
  // one at start-up (SWEEP_INTERVAL; 0: only at start-up).
  std::chrono::milliseconds SweepInterval = std::chrono::hours(1);
  // Verification: each stored stream is read back this often
  // (VERIFY_INTERVAL; 0: never in the background), at most this many bytes
  // a second (VERIFY_BANDWIDTH; 0: no limit), one stream at a time.
  std::chrono::milliseconds VerifyInterval = std::chrono::hours(24 * 7);
  int64_t VerifyBandwidth = int64_t{50} << 20;
  // Retention: nothing younger than this is deleted by rotation, whatever a
  // client's quota or key asks (MIN_RETENTION; a client's own value may raise
  // it), and the zone the policy's hours, days, weeks and months are counted
  // in (RETENTION_TIMEZONE, an IANA name such as Europe/Berlin).
  std::chrono::milliseconds MinRetention = std::chrono::hours(24 * 7);
  std::string RetentionTimeZone = "UTC";
  // How uploads fit the store's limits. Sizes are a number of bytes or a
  // number with KiB, MiB, GiB or TiB (K, M, G, T alike).
  uint64_t S3PartSize = 10ull << 20;       // S3_PART_SIZE: parts of small streams; at least 5 MiB
  int S3MaxParts = 10000;                  // S3_MAX_PARTS: the store's parts per upload
  uint64_t S3MaxPartSize = 5ull << 30;     // S3_MAX_PART_SIZE: the store's largest part
  uint64_t S3MaxObjectSize = 5ull << 40;   // S3_MAX_OBJECT_SIZE: past it a stream is split into volumes
};

// Loads `envFile` (".env" unless --config named another) into the process
// environment, then reads the variables. Cannot fail.
Config LoadConfig(const std::string& envFile = ".env");

// Durations are read by parseDuration of common/timefmt.h, as floesend reads its own.

// "10485760", "10MiB", "10M", "5GiB", "5T": bytes; nothing for anything else
// (no fractions, negative numbers, other units or overflow).
std::optional<uint64_t> parseSize(const std::string& text);

// The connection limit a descriptor limit allows: each connection holds five
// descriptors, each upload several more, and the server keeps some for its
// database and logs.
int connectionsForDescriptors(uint64_t descriptorLimit, int maxUploads);

// The default caps per peer address for a connection limit: open
// connections at most a quarter of it (8 to 256), and of those still
// sending a request at most a sixteenth (8 to 32).
struct AddressCaps {
  int open = 0;
  int pending = 0;
};
AddressCaps connectionCapsPerAddress(int maxConnections);

// "1024", "1K", "1k", "2M", "1G" (binary multiples), optionally followed by
// "/s"; nothing for anything else.
std::optional<int64_t> parseRate(const std::string& text);

}  // namespace floe
