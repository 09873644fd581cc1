// Reading stored streams back. A stream in the object store is downloaded
// whole: its bytes must have the digest recorded at upload, its codec's own
// checksums must hold, and the send stream inside must walk from its BEGIN
// record to its END record with every record checksum right. A snapshot
// received into the local pool must exist with the guid recorded for it.
// Each verification is recorded with the snapshot ("ok", "damaged: …",
// "missing: …"); a damaged or missing member makes its chain unrestorable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "server/db/database.h"

namespace floe {

class Server;

namespace catalogue {

struct VerifyOptions {
  int64_t bytesPerSecond = 0;  // 0: as fast as the store gives them
  std::stop_token stop;        // a stop ends the read in progress (nothing is recorded for it)
  // Told the bytes read so far of the stream being checked.
  std::function<void(int64_t bytes)> progress;
};

struct Verdict {
  std::string result;  // "ok", "damaged: WHY", "missing: WHY"; "" when stopped or not checkable now
  std::string sha256;  // the digest of what was read, when it was read whole
  int64_t bytes = 0;
};

// Checks one stored stream (nothing is recorded here).
Verdict verifySnapshot(Server& server, const SnapshotMetadata& snapshot, const VerifyOptions& options);

struct VerifyTotals {
  int checked = 0;
  int sound = 0;
  std::vector<std::string> bad;  // a line per damaged or missing stream
  std::vector<std::string> errors;  // streams that could not be checked now (a store unreachable)
};

// Verifies the records given (oldest first is the caller's order) and
// records each result; a digest missing on a record stored before digests
// were kept is taken from a sound verification.
VerifyTotals verifyRecords(Server& server, const std::vector<SnapshotMetadata>& records, const VerifyOptions& options,
                           const std::function<void(size_t index, const SnapshotMetadata&)>& starting = nullptr);

// The records due: never verified, or last verified longer than `interval`
// ago. On a shared catalogue the records in the shared stores are verified
// by the server that holds the verification's lease, and those in local
// pools by the server that holds each pool.
enum class DueScope { kAll, kSharedStores, kOwnPools };
std::vector<SnapshotMetadata> dueForVerification(Server& server, std::chrono::milliseconds interval, size_t limit,
                                                 DueScope scope = DueScope::kAll);

}  // namespace catalogue
}  // namespace floe
