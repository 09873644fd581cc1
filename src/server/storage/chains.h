// Chains of snapshot streams and the rules that keep every listed snapshot
// restorable: which records may be deleted, what an incremental may be based
// on, and whether an upload is admitted under the quota.
//
// A full stream starts a chain; an incremental stream extends the chain that
// holds the snapshot it was made from (its fromguid is that snapshot's
// toguid). How a store's streams chain is its kind's chain model: streams
// kept as objects need their whole chain to restore (replaying it from the
// full), so deleting any member of a chain that stays would make the later
// members unrestorable; received snapshots download as a full stream by
// themselves, and there only the newest snapshot matters, as the base of the
// next incremental.
//
// "Newest" always means the record order (the order records were written),
// never the recorded time: a clock stepped back or a repeated hour of a
// daylight saving change must not make an older snapshot the newest. Times
// are read only by the rules of the clock (retention periods, the floor).
//
// Everything here is a pure function over records: it reads no database and
// touches no store, so the rules are tested as tables. The rules are
// answered from an Index built once from a client's records in O(n log n).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/timezone.h"

namespace floe::chains {

// How the streams of a kind of store chain; each StorageKind declares its own.
enum class ChainModel {
  kWholeChain,  // streams that need their whole chain to restore (objects in a store)
  kStandAlone,  // received snapshots that download as a full stream by themselves
};

struct Record {
  int64_t id = 0;            // the caller's handle for the record
  int64_t order = 0;         // record order (smaller is older); rows without guids are placed by it
  int64_t time = 0;          // when it was stored, seconds since the epoch (UTC); only periods and the floor read it
  int64_t size = 0;          // recorded bytes
  uint64_t toguid = 0;       // guid of the stored snapshot; 0 on rows recorded before guids were kept
  uint64_t fromguid = 0;     // guid of the base; 0 for a full stream
  bool incremental = false;  // the recorded flag: links rows without guids to the row before them
  // The record failed verification: it is not restorable, nor is anything
  // restored through it, and no incremental may be based on it.
  bool damaged = false;
  bool raw = false;      // a raw (encrypted) stream; a chain is raw throughout or not at all
  std::string dataset;   // the client's source dataset; chains never cross datasets
  std::string location;  // stand-alone: the ZFS dataset that holds the snapshot
  ChainModel model = ChainModel::kWholeChain;

  bool hasGuids() const { return toguid != 0; }
};

// Records that may be deleted together, and the bytes that frees.
struct Unit {
  std::vector<int64_t> ids;  // newest first, so a deletion stopped part-way leaves a shorter whole chain
  int64_t bytes = 0;
};

// A run of records to delete, ids in deletion order.
struct Selection {
  std::vector<int64_t> ids;
  int64_t bytes = 0;
};

// A client's retention policy: the restore points to keep beyond the quota
// rule. All zero: no policy, retention is the quota alone.
struct Policy {
  int keepLast = 0;    // the newest N
  int keepHourly = 0;  // the newest of each of the N most recent hours that hold a snapshot
  int keepDaily = 0;
  int keepWeekly = 0;  // ISO 8601 weeks, starting on Monday
  int keepMonthly = 0;

  bool empty() const {
    return keepLast <= 0 && keepHourly <= 0 && keepDaily <= 0 && keepWeekly <= 0 && keepMonthly <= 0;
  }
};

// What the rules of one request are held to.
struct Limits {
  int64_t usage = 0;           // bytes the client's records hold now
  int64_t quota = 0;           // the hard ceiling
  int64_t maxChainLength = 0;  // incrementals a chain may hold (0: no limit)
  Policy policy;
  const TimeZone* zone = nullptr;  // the periods' zone; UTC when null
  int64_t now = 0;                 // seconds since the epoch (UTC)
  // Rotation deletes nothing younger than this (seconds; 0: no floor).
  int64_t floor = 0;
  int64_t maxDeletions = 100;  // deletions per rotation pass (<= 0: no bound)
};

struct UploadIntent {
  std::string dataset;
  ChainModel model = ChainModel::kWholeChain;
  bool incremental = false;
  std::optional<uint64_t> baseGuid;     // the guid of the client's base, when it told
  int64_t estimate = 0;                 // bytes of the stream it means to send
  std::optional<int64_t> fullEstimate;  // bytes of a full stream of the same snapshot, when told
  bool raw = false;                     // a raw (encrypted) stream
  // A compressed stream is admitted on estimate * storedRatio (see
  // storedRatio() in retention.h); an uncompressed one on its estimate.
  bool compressed = false;
  double storedRatio = 1.0;
};

struct Admission {
  enum class Verdict {
    kAdmit,
    kFullRequired,
    kQuotaExceeded,
    // The room exists only in snapshots younger than the retention floor.
    kRetentionFloor,
  } verdict = Verdict::kAdmit;
  std::string reason;       // why a full is required
  int64_t estimate = 0;     // the bytes the verdict was reached with (the estimate times the stored ratio)
  int64_t reclaimable = 0;  // what retention could delete once the upload is stored
  // On kQuotaExceeded and kRetentionFloor: the bytes by which the cheapest
  // form of the upload (incremental or full) does not fit.
  int64_t shortfall = 0;
  std::optional<Record> base;  // the held base of an admitted incremental
};

// Where a record stands, for listing.
struct Place {
  bool restorable = false;
  int chain = 0;  // its chain's number (1 for the oldest chain), 0 when its chain is broken
};

// The chain structure of a client's records, built once; every rule reads it.
class Index {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  explicit Index(std::vector<Record> records);

  const std::vector<Record>& records() const { return rs_; }
  // The position of the first record with this id.
  std::optional<size_t> find(int64_t id) const;

  // The chain of a snapshot from its full stream to the snapshot itself, full
  // first, each member's base being the one before it. Fails when the id is
  // not among the records or when a member's base is not held (the chain is
  // broken). A member's base is the newest older record of the same dataset
  // and model (and, stand-alone, the same location) whose toguid is the
  // member's fromguid; a row without guids is based on the row recorded just
  // before it in that dataset, unless it is a full stream.
  Result<std::vector<Record>> chainOf(int64_t id) const;
  // What a restore of the snapshot must download, in order: on the
  // whole-chain model its whole chain (each stream applied on the one
  // before); stand-alone just itself. Fails when a record it needs failed
  // verification.
  Result<std::vector<Record>> restorePlan(int64_t id) const;
  // O(1) per record: whether it restores and the number of its chain.
  Place place(size_t position) const { return {restorable_[position], chainNumber_[position]}; }

  // Everything the quota rule may delete, oldest unit first: on the
  // whole-chain model whole chains (a full with every stream that depends on
  // it; a broken chain counts as one unit too), never the chain holding the
  // dataset's newest record; stand-alone any single snapshot except the
  // dataset's newest.
  std::vector<Unit> deletableUnits() const;
  // The sum of all deletable units: what retention could free at most.
  int64_t reclaimableBytes() const { return reclaimable(kNoFloor); }
  // The shortest run of oldest units whose bytes cover `excess` (all units
  // when they do not); nothing when excess <= 0.
  Selection planRetention(int64_t excess) const;

  // The held record a stream with this fromguid may extend, or why not:
  // whole-chain, the record the stream will be chained to (the newest one
  // with that toguid), whose chain must be whole and sound; stand-alone, only
  // the newest record of its location. With `raw` told, the base must have
  // the same raw-ness as the stream.
  Result<Record> heldBase(const std::string& dataset, ChainModel model, uint64_t fromguid,
                          std::optional<bool> raw = std::nullopt) const;

  // Admits an upload when usage - reclaimable(after it is stored, nothing
  // younger than the floor) + estimate <= quota. An incremental whose base
  // is not held (or is unsound, or of the other raw-ness), whose chain has
  // reached `maxChainLength` incrementals, or that fits only if the chain is
  // replaced, gets FullRequired when a full would fit; on the whole-chain
  // model a policy's cadence asks for a full at its boundaries ("schedule",
  // only when the full fits). Without a base guid (a client that does not
  // send one) the base cannot be checked here; the upload is judged as an
  // incremental on the newest chain and the receiver checks the stream.
  Admission admit(const Limits& limits, const UploadIntent& upload) const;
  // The quota rule alone: no policy, no floor.
  Admission admit(int64_t usage, int64_t quota, const UploadIntent& upload, int64_t maxChainLength) const;

  // ---- the structure, for the retention rules ----

  struct Group {  // the records of one dataset and chain model
    ChainModel model = ChainModel::kWholeChain;
    std::string dataset;
    size_t newest = kNone;
    std::vector<size_t> members;  // oldest first
  };
  struct Chain {         // a full and every record chained to it (or a broken chain)
    size_t top = kNone;  // its first record: a full, or the record whose base is not held
    size_t group = kNone;
    bool broken = false;
    int64_t bytes = 0;
    int64_t newestTime = 0;       // the largest time of a member
    std::vector<size_t> members;  // newest first
  };
  const std::vector<Group>& groups() const { return groups_; }
  const std::vector<Chain>& chains() const { return chains_; }
  size_t groupOf(size_t position) const { return groupOf_[position]; }
  size_t chainOfRecord(size_t position) const { return chainOf_[position]; }
  size_t baseOf(size_t position) const { return base_[position]; }  // kNone: a full or a broken chain's top
  bool restorable(size_t position) const { return restorable_[position]; }
  // Record order: the order value, the position in the list between equals.
  bool before(size_t a, size_t b) const { return rank_[a] < rank_[b]; }
  // The chain whose records the rules never delete: the one holding the
  // group's newest record (kNone stand-alone, where only the record is kept).
  size_t protectedChain(size_t group) const;

 private:
  static constexpr int64_t kNoFloor = INT64_MAX;
  struct UnitRef {
    std::vector<size_t> members;  // newest first
    int64_t bytes = 0;
    int64_t newestTime = 0;
  };

  // Sum of the deletable units none of whose members is newer than `cut`.
  int64_t reclaimable(int64_t cut) const;
  const Group* group(ChainModel model, const std::string& dataset) const;
  Result<size_t> basePosition(const std::string& dataset, ChainModel model, uint64_t fromguid,
                              std::optional<bool> raw) const;
  std::string unsoundReason(size_t position) const;

  std::vector<Record> rs_;
  std::vector<size_t> rank_;  // position in record order
  std::vector<size_t> base_;
  std::vector<size_t> chainOf_;
  std::vector<size_t> groupOf_;
  std::vector<int64_t> depth_;     // incrementals before it in its chain
  std::vector<bool> damagedPath_;  // it or a record it is restored through failed verification
  std::vector<bool> restorable_;
  std::vector<int> chainNumber_;
  std::vector<Group> groups_;
  std::vector<Chain> chains_;
  std::vector<UnitRef> units_;  // deletable by the quota rule, oldest first
  std::unordered_map<int64_t, size_t> byId_;
  struct GuidKey {
    size_t group;
    uint64_t guid;
    bool operator==(const GuidKey& o) const { return group == o.group && guid == o.guid; }
  };
  struct GuidHash {
    size_t operator()(const GuidKey& k) const {
      return std::hash<uint64_t>()(k.guid ^ (k.group * 0x9E3779B97F4A7C15ull));
    }
  };
  // The newest record of each toguid per group, and from each record the
  // next older one of the same toguid.
  std::unordered_map<GuidKey, size_t, GuidHash> newestWithGuid_;
  std::vector<size_t> olderTwin_;
  std::unordered_map<std::string, size_t> newestAtLocation_;  // stand-alone records, across datasets
};

// The rules over a list of records, each building the index for one answer
// (callers with several questions build an Index once).
Result<std::vector<Record>> chainOf(const std::vector<Record>& records, int64_t id);
Result<std::vector<Record>> restorePlan(const std::vector<Record>& records, int64_t id);
std::vector<Unit> deletableUnits(const std::vector<Record>& records);
int64_t reclaimableBytes(const std::vector<Record>& records);
Selection planRetention(const std::vector<Record>& records, int64_t excess);
Admission admit(const std::vector<Record>& records, int64_t usage, int64_t quota, const UploadIntent& upload,
                int64_t maxChainLength);
// Raw-ness is not checked here (see Index::heldBase).
Result<Record> heldBase(const std::vector<Record>& records, const std::string& dataset, ChainModel model,
                        uint64_t fromguid);

}  // namespace floe::chains
