// One backup client over its settings: local snapshots and bookmarks, the
// backup run, the upload negotiation and stream, and the status query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/config.h"
#include "common/codec.h"
#include "common/error.h"
#include "common/zfs.h"

namespace floe::client {

// A snapshot as taken: its full name DATASET@NAME and its `used` bytes.
struct SnapshotInfo {
  std::string Name;
  int64_t Used = 0;
};

struct SnapshotResult {
  bool FullBackup = false;
  SnapshotInfo Snapshot;
};

// The negotiation request body; keys in sorted order, <, > and & escaped.
// BaseGuid and FullEstimatedSize are sent only when set: the guid of the
// base (decimal), so the server can tell whether it still holds it, and the
// size of a full stream of the same snapshot, so it can judge replacing the
// chain.
struct UploadRequest {
  std::string APIKey;
  std::string BaseGuid;
  std::string BaseSnapshot;
  std::string ClientID;
  // "zstd" when the client would rather send zstd; left out of the body when
  // empty, so an LZ4 or uncompressed request reads as it always has.
  std::string Codec;
  bool Compressed = false;
  std::string DatasetName;
  int64_t EstimatedSize = 0;
  std::optional<int64_t> FullEstimatedSize;
  bool Incremental = false;
  // A raw send (zfs send -w); sent only when true.
  bool Raw = false;
  std::string Timestamp;
};
std::string encodeUploadRequest(const UploadRequest& req);

// "backup_2025-03-07_14:05:09" for the current local time.
std::string snapshotNameNow();
// Whether a snapshot name (without "DATASET@") is one this program makes:
// "backup_" and the time, optionally "-2", "-3", … after it.
bool isOwnSnapshotName(std::string_view name);
// The current local time as RFC 3339 with whole seconds ("…+01:00", "…Z").
std::string timestampNow();

class Client {
 public:
  explicit Client(Config config) : config_(std::move(config)), http_(httpSettings(config_)) {}

  const Config& config() const { return config_; }

  Result<SnapshotInfo> CreateSnapshot();
  Status CreateBookmark(const SnapshotInfo& snapshot);
  // The newest of this program's own bookmarks of the dataset
  // (DATASET#backup_…), or "" when there is none or the listing fails.
  std::string GetLastBookmark();

  // The run of `snap`: a snapshot, its upload, its bookmark, then the
  // client's older snapshots pruned; a run that failed before anything
  // could have been stored destroys the snapshot it made.
  Result<SnapshotResult> CreateAndSend();
  // Destroys this program's own snapshots of the dataset (its backup_
  // names) but the newest KeepLocal, in one zfs destroy; other tools'
  // snapshots and every bookmark stay. A failure is only a warning.
  void PruneSnapshots();
  // With a base, the server may answer that it needs a full backup instead
  // (it no longer holds the base, the chain is at its length limit, or only a
  // new chain fits the quota); the full is then sent in the same run and
  // `sentFull` says so.
  Status SendIncrementalHTTP(const SnapshotInfo& snapshot, const std::string& base, bool* sentFull = nullptr);
  Status GetStatus();

 private:
  // One negotiation and the stream it allows. `sentFull` is set when the
  // server asked for a full instead of the incremental.
  Status negotiateAndSend(const SnapshotInfo& snapshot, const std::string& base, bool& sentFull);
  Status streamToServer(const SnapshotInfo& snapshot, const std::string& base, const std::string& uploadURL,
                        const std::string& storageKey, StreamCodec codec);
  // Destroys the snapshot of a run that stored nothing (a warning on failure).
  void discardSnapshot(const SnapshotInfo& snapshot);
  // What the stream will take: the send tool's dry-run size, else `used`.
  int64_t estimatedSize(const SnapshotInfo& snapshot, const std::string& base);

  // Whether this run sends raw, and says why.
  bool decideRaw(const zfs::Dataset& dataset);
  // Whether the stream is compressed: a raw one only when COMPRESS asks.
  bool compressing() const { return config_.Compress && (!raw_ || config_.CompressExplicit); }

  Config config_;
  HttpClient http_;
  // This run sends raw (zfs send -w): decided from RAW_SEND and, for auto,
  // whether the dataset is encrypted.
  bool raw_ = false;
  // The server may hold the stream of this run: it answered 200, or the
  // whole body went out and the answer was lost.
  bool mayBeStored_ = false;
  // The last refusal's Retry-After ("" when it named none) and message.
  std::string retryAfter_, refusalMessage_;
};

}  // namespace floe::client
