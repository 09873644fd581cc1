// Chains of snapshot streams and the retention rule that keeps every listed
// snapshot restorable.
//
// A full stream starts a chain; an incremental stream extends the chain that
// holds the snapshot it was made from (its fromguid is that snapshot's
// toguid). Restoring a snapshot stored as a stream in the object store means
// replaying its chain from the full, so deleting any member of a chain that
// stays would make the later members unrestorable. A snapshot kept by the
// local ZFS backend is a real snapshot that downloads as a full stream by
// itself; there only the newest snapshot matters, as the base of the next
// incremental.
//
// Everything here is a pure function over records: it reads no database and
// touches no store, so the rules are tested as tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace floe::chains {

enum class StoreKind { kS3, kLocal };

struct Record {
  int64_t id = 0;         // the caller's handle for the record
  int64_t order = 0;      // time order (smaller is older); rows without guids are placed by it
  int64_t size = 0;       // recorded bytes
  uint64_t toguid = 0;    // guid of the stored snapshot; 0 on rows recorded before guids were kept
  uint64_t fromguid = 0;  // guid of the base; 0 for a full stream
  bool incremental = false;  // the recorded flag: links rows without guids to the row before them
  std::string dataset;    // the client's source dataset; chains never cross datasets
  std::string location;   // local: the ZFS dataset that holds the snapshot
  StoreKind kind = StoreKind::kS3;

  bool hasGuids() const { return toguid != 0; }
};

// The chain of a snapshot from its full stream to the snapshot itself, full
// first, each member's base being the one before it. Fails when the id is not
// among the records or when a member's base is not held (the chain is broken
// and the snapshot cannot be rebuilt from the object store). A member's base
// is the newest older record of the same dataset and kind (and, for local
// records, the same location) whose toguid is the member's fromguid; a row
// without guids is based on the row recorded just before it in that dataset,
// unless it is a full stream.
Result<std::vector<Record>> chainOf(const std::vector<Record>& records, int64_t id);

// What a restore of the snapshot must download, in order: for a stream in
// the object store its whole chain (each stream applied on the one before);
// for a local snapshot just itself, since it is sent as a full stream.
Result<std::vector<Record>> restorePlan(const std::vector<Record>& records, int64_t id);

// Records that may be deleted together, and the bytes that frees.
struct Unit {
  std::vector<int64_t> ids;  // newest first, so a deletion stopped part-way leaves a shorter whole chain
  int64_t bytes = 0;
};

// Everything retention may delete, oldest unit first. Object store: whole
// chains (a full with every stream that depends on it; a broken chain counts
// as one unit too), never the chain holding the dataset's newest record.
// Local: any single snapshot except the dataset's newest.
std::vector<Unit> deletableUnits(const std::vector<Record>& records);

// The sum of all deletable units: what retention could free at most.
int64_t reclaimableBytes(const std::vector<Record>& records);

// The shortest run of oldest units whose bytes cover `excess` (all units when
// they do not); nothing when excess <= 0. Ids in deletion order.
struct Selection {
  std::vector<int64_t> ids;
  int64_t bytes = 0;
};
Selection planRetention(const std::vector<Record>& records, int64_t excess);

// ---- admission of a new upload ----

struct UploadIntent {
  std::string dataset;
  StoreKind kind = StoreKind::kS3;
  bool incremental = false;
  std::optional<uint64_t> baseGuid;     // the guid of the client's base, when it told
  int64_t estimate = 0;                 // bytes of the stream it means to send
  std::optional<int64_t> fullEstimate;  // bytes of a full stream of the same snapshot, when told
};

struct Admission {
  enum class Verdict { kAdmit, kFullRequired, kQuotaExceeded } verdict = Verdict::kAdmit;
  std::string reason;        // why a full is required
  int64_t estimate = 0;      // the estimate the verdict was reached with
  int64_t reclaimable = 0;   // what retention could delete once the upload is stored
  std::optional<Record> base;  // the held base of an admitted incremental
};

// Admits an upload when usage - reclaimable(after it is stored) + estimate <=
// quota. An incremental whose base is not held, whose chain has reached
// `maxChainLength` incrementals, or that fits only if the chain is replaced,
// gets FullRequired when a full would fit. A local incremental must extend
// the newest snapshot of its location. Without a base guid (a client that
// does not send one) the base cannot be checked here; the upload is judged
// as an incremental on the newest chain and the receiver checks the stream.
Admission admit(const std::vector<Record>& records, int64_t usage, int64_t quota, const UploadIntent& upload,
                int64_t maxChainLength);

// The held record a stream with this fromguid may extend, under the rule
// above (object store: any held record with a whole chain; local: only the
// newest record of its location), or why not.
Result<Record> heldBase(const std::vector<Record>& records, const std::string& dataset, StoreKind kind,
                        uint64_t fromguid);

}  // namespace floe::chains
