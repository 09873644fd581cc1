// Start-up steps of the server program that come before the database: the
// stores, each connected (or not) as the settings say.
#pragma once

#include <memory>

#include "server/core/config.h"
#include "server/core/retention.h"
#include "server/storage/registry.h"

namespace floe {

// Connects the object store when S3 is enabled (a failure is fatal) and
// creates the local backend, which always exists and serves what no other does.
std::unique_ptr<StorageRegistry> NewStorageRegistry(const Config& cfg);
// The same for the command-line tools: a store that cannot be reached is an
// error for the caller to report, not the end of the process.
Result<std::unique_ptr<StorageRegistry>> OpenStorageRegistry(const Config& cfg);
// The retention the settings ask for (MAX_CHAIN_LENGTH, MIN_RETENTION,
// RETENTION_TIMEZONE); an unknown zone is an error.
Result<RetentionSettings> RetentionSettingsFrom(const Config& cfg);

}  // namespace floe
