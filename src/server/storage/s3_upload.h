// Streaming an object into the store: one PutObject for a small body of known
// size, otherwise a multipart upload whose parts are read while earlier parts
// are still being sent.
//
// Parts follow the stream's size: small streams go up in parts of
// `partSize`; an estimate sets a larger first part so that the estimate
// fills at most half of the store's part limit, and parts grow as the stream
// goes on, so that even a stream many times its estimate (or one of unknown
// size) fits. A stream past the largest object the store takes is split into
// volumes: KEY, KEY.v2, KEY.v3, … stored one after the other, read back as
// one stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/io.h"
#include "server/storage/backend.h"
#include "server/storage/codec.h"
#include "server/storage/part_pool.h"
#include "server/storage/s3_client.h"

namespace floe::s3 {

inline constexpr uint64_t kMiB = 1024 * 1024;

struct UploadLimits {
  // The part size of small streams (S3_PART_SIZE), and the largest part held
  // in memory: larger parts are spooled to a file in spoolDir.
  size_t partSize = 10 * kMiB;
  int maxParts = 10000;                             // the store's limit per multipart upload (S3_MAX_PARTS)
  uint64_t maxPartSize = 5 * 1024 * kMiB;           // the store's largest part (S3_MAX_PART_SIZE)
  uint64_t maxObjectSize = 5 * 1024 * 1024 * kMiB;  // the store's largest object (S3_MAX_OBJECT_SIZE)
  // Sent at the same time while the next one is read: with the one being
  // filled, an upload holds three part buffers (30 MiB).
  int partsInFlight = 2;
  PartPool* pool = nullptr;  // where part buffers come from; null: the process's shared pool
  std::string spoolDir;      // "" : $TMPDIR, else /tmp
  // Called with each part once its digest is computed, before it is sent
  // (tests damage a part here to see the store refuse it).
  std::function<void(int partNumber, char* data, size_t size)> afterDigest;
};

// The smallest part a store takes (but for the last one).
inline constexpr uint64_t kMinPartSize = 5 * kMiB;

// The part-size schedule, a pure function of the estimate and the limits.
// The first part's size: partSize, or larger so that `estimate` bytes take
// at most half of maxParts (whole MiB, at most maxPartSize).
uint64_t firstPartSize(int64_t estimate, const UploadLimits& limits);
// The size of part `number` (from 1): the first size for the first half of
// maxParts, then doubling every twentieth of maxParts, up to maxPartSize.
uint64_t partSizeAt(int number, uint64_t first, const UploadLimits& limits);
// What all maxParts parts of the schedule hold together.
uint64_t scheduleCapacity(uint64_t first, const UploadLimits& limits);

// The object of volume `n` (from 1) of the stream stored under `key`.
std::string volumeKey(const std::string& key, int n);
// The volume number of an object key ("KEY.vN", N >= 2), or 0 when it is a
// stream's own key; *base is then KEY.
int volumeOf(std::string_view key, std::string* base = nullptr);

// Where an upload stood after a part was durably stored: enough to continue
// it later from the stream's offset `stored`, a frame boundary.
using UploadCheckpoint = floe::StoreCheckpoint;

struct UploadRequest {
  int64_t size = -1;      // the exact length, -1 when unknown
  int64_t sizeHint = -1;  // an estimate of the length, -1 for none
  StreamCodec codec = StreamCodec::kNone;
  Headers metadata;       // sent with the object (the first volume)
  // Set: the upload is resumable. Parts end at frame ends, each stored part
  // is reported, and a failed upload stays open for a resume.
  std::function<void(const UploadCheckpoint&)> onCheckpoint;
  // Continues this upload: the reader delivers the stream from
  // resumeFrom->stored on.
  const UploadCheckpoint* resumeFrom = nullptr;
};

struct UploadResult {
  int64_t size = 0;  // bytes stored, all volumes
  int volumes = 1;
  std::string sha256;  // of every byte stored, in order (resumed: of the whole stream)
};

// On any failure no object appears under the key (a started multipart upload
// is aborted) unless the upload is resumable. A reader that fails ends the
// upload at once: parts being sent are cancelled.
Result<UploadResult> uploadStream(Client& client, const std::string& bucket, const std::string& key, Reader& data,
                                  const UploadRequest& request, const UploadLimits& limits = {});

inline constexpr const char* kObjectContentType = "application/octet-stream";

// size is the length in bytes or -1 when unknown.
Status uploadObject(Client& client, const std::string& bucket, const std::string& key, Reader& data, int64_t size,
                    const UploadLimits& limits = {});

}  // namespace floe::s3
