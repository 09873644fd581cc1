#include "server/core/startup.h"

#include <chrono>

#include "common/log.h"
#include "common/strings.h"
#include "server/storage/local_backend.h"
#include "server/storage/s3_backend.h"
#include "server/storage/s3_client.h"

namespace floe {

Result<std::unique_ptr<StorageRegistry>> OpenStorageRegistry(const Config& cfg) {
  auto registry = std::make_unique<StorageRegistry>();
  std::unique_ptr<S3Backend> s3;
  if (cfg.S3Enabled) {
    s3::TransportOptions transport;
    transport.caFile = cfg.S3CAFile;
    transport.region = cfg.S3Region;
    S3Timeouts timeouts;
    timeouts.connectMs = static_cast<long>(cfg.S3ConnectTimeout.count());
    timeouts.stallSeconds = static_cast<long>((cfg.S3StallTimeout.count() + 999) / 1000);
    timeouts.startupMs = static_cast<long>(cfg.S3StartupTimeout.count());
    S3Limits limits;
    limits.partSize = cfg.S3PartSize;
    limits.maxParts = cfg.S3MaxParts;
    limits.maxPartSize = cfg.S3MaxPartSize;
    limits.maxObjectSize = cfg.S3MaxObjectSize;
    auto b = NewS3Backend(cfg.S3Endpoint, cfg.S3AccessKey, cfg.S3SecretKey, cfg.S3BucketName, cfg.S3UseSSL, transport,
                          timeouts, limits);
    if (!b.ok()) return b.error().wrap("Failed to initialize S3 backend");
    s3 = std::move(b).value();
    log::line(strf("Initialized S3 backend: %s/%s", cfg.S3Endpoint.c_str(), cfg.S3BucketName.c_str()));
  } else {
    log::line("S3 backend disabled, using local ZFS storage only");
  }
  // Known even when not configured: its clients are refused rather than
  // handed a local key.
  registry->add(s3StorageKind(), std::move(s3));
  registry->add(localStorageKind(), std::make_unique<LocalBackend>(), /*fallback=*/true);
  return registry;
}

Result<RetentionSettings> RetentionSettingsFrom(const Config& cfg) {
  RetentionSettings r;
  r.maxChainLength = cfg.MaxChainLength;
  r.minRetentionSeconds = std::chrono::duration_cast<std::chrono::seconds>(cfg.MinRetention).count();
  auto zone = TimeZone::load(cfg.RetentionTimeZone);
  if (!zone.ok()) return Error("RETENTION_TIMEZONE " + cfg.RetentionTimeZone + ": " + zone.error().message());
  r.zone = std::make_shared<const TimeZone>(std::move(zone).value());
  return r;
}

std::unique_ptr<StorageRegistry> NewStorageRegistry(const Config& cfg) {
  auto registry = OpenStorageRegistry(cfg);
  if (!registry.ok()) log::fatal(registry.error().message());
  return std::move(registry).value();
}

}  // namespace floe
