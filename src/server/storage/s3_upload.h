// Streaming an object into the store: one PutObject for a small body of known
// size, otherwise a multipart upload whose parts are read while earlier parts
// are still being sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/io.h"
#include "server/storage/part_pool.h"
#include "server/storage/s3_client.h"

namespace floe::s3 {

struct UploadLimits {
  size_t partSize = 10485760;  // 10 MiB
  int maxParts = 10000;        // the store's limit per multipart upload
  // Sent at the same time while the next one is read: with the one being
  // filled, an upload holds three part buffers (30 MiB).
  int partsInFlight = 2;
  PartPool* pool = nullptr;  // where part buffers come from; null: the process's shared pool
};

inline constexpr const char* kObjectContentType = "application/octet-stream";

// size is the length in bytes or -1 when unknown. On any failure no object
// appears under the key (a started multipart upload is aborted).
Status uploadObject(Client& client, const std::string& bucket, const std::string& key, Reader& data, int64_t size,
                    const UploadLimits& limits = {});

}  // namespace floe::s3
