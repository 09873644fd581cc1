// The one interface through which the server reaches a store, whichever kind
// it is: storing an uploaded stream, serving it back, deleting it, and the
// rules of which keys belong to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.h"
#include "common/error.h"
#include "common/io.h"
#include "common/codec.h"
#include "server/storage/chains.h"
#include "server/storage/keys.h"

namespace floe {

// What the rest of the server knows about a kind of store without holding a
// connection to it (a kind can be known but not configured at start-up).
struct StorageKind {
  std::string type;          // recorded with clients and snapshots: "s3", "local"
  std::string label;         // shown in the console's storage choice and in refusals
  std::string storeName;     // named in the upload failure log line
  std::string uploadMethod;  // "upload_method" of the negotiation reply
  // Whether an administrator's deletion of a record also removes the stored
  // stream; ZFS snapshots stay on the pool when only the record goes.
  bool adminRemovesData = false;
  bool consoleDefault = false;  // preselected when an administrator adds a client
  // How its streams chain, which decides what may be deleted and restored.
  chains::ChainModel chainModel = chains::ChainModel::kWholeChain;
  bool needsDataset = false;    // a client of this kind must name its dataset (the console asks for one)
  // Why a client of this id and dataset cannot be stored here ("" when it
  // can); none: any id the API takes will do.
  std::string (*nameProblem)(std::string_view clientID, std::string_view dataset) = nullptr;
};

// What a stored stream says of itself: the record the catalogue keeps of it,
// carried by the store beside the data (object metadata, ZFS user properties),
// so that the catalogue can be checked against the store and rebuilt from it,
// and so that data a catalogue did not write is told apart from data it did.
struct StreamRecord {
  std::string clientID;
  std::string datasetName;  // the client's source dataset
  std::string snapshotID;
  std::string time;         // when it was stored: RFC 3339 in UTC
  std::string codec;        // "none", "lz4" or "zstd": how the stored bytes are encoded
  uint64_t toGuid = 0;
  uint64_t fromGuid = 0;    // 0: a full stream
  std::string toName;       // the sender's DATASET@SNAPSHOT
  bool raw = false;         // a raw (encrypted) send stream
  std::string catalogueID;  // the identity of the catalogue that wrote it
  int64_t generation = 0;   // that catalogue's generation when it was written
  // Set on a kept stream whose record an administrator removed: its data is
  // no crash's leftover.
  bool released = false;
  // Known once the whole stream is stored:
  int64_t size = -1;        // bytes stored
  std::string sha256;       // hex digest of the stored bytes; "" while not known
};

// A stream as the store lists it, before anyone asks what it says of itself.
struct StoredStream {
  std::string key;
  int64_t size = -1;     // bytes stored; -1 when the listing does not say
  int64_t modified = 0;  // Unix seconds of the store's last write of it (0: unknown)
  // Filled when the listing carries the stream's own record at no extra cost.
  std::optional<StreamRecord> record;
};

// The request body as a stream, counting what the store has taken from it.
class CountingReader : public Reader {
 public:
  explicit CountingReader(Reader& in) : in_(in) {}
  Result<size_t> read(char* buf, size_t n) override {
    auto got = in_.read(buf, n);
    if (got.ok()) count_ += static_cast<int64_t>(*got);
    return got;
  }
  int64_t count() const { return count_; }

 private:
  Reader& in_;
  int64_t count_ = 0;
};

// The request body as a stream, taking the SHA-256 of every byte the store
// reads: the digest of what was stored, recorded with it.
// (Not `active`: the store takes the digest itself; the bytes pass as they are.)
class DigestReader : public Reader {
 public:
  explicit DigestReader(Reader& in, bool active = true) : in_(in), active_(active) {}
  Result<size_t> read(char* buf, size_t n) override {
    auto got = in_.read(buf, n);
    if (got.ok() && active_) digest_.update(buf, *got);
    return got;
  }
  std::string hexDigest() { return active_ ? digest_.hexDigest() : std::string(); }

 private:
  Reader& in_;
  bool active_;
  Sha256 digest_;
};

// The size to record for a stored stream. When the store could not be asked
// for it, `size` is what was read from the stream and `queryError` says why;
// the caller reports that, since backends log nothing of their own accord.
struct StoredSize {
  int64_t size = 0;
  std::string queryError;
  // The SHA-256 of every byte stored, when the store takes it itself (a
  // resumed store's is the whole stream's); "" when it does not.
  std::string sha256;
};

// Where a new stream goes among the chains already stored: a full stream
// starts a chain; an incremental extends the recorded snapshot whose key is
// `extends` ("" when the client did not say which: the newest place).
struct Placement {
  bool newChain = false;
  std::string extends;
  std::string newest;  // the key of the client's newest record of this store, "" for none
};

// A part of a multipart upload the store has taken (answered).
struct StoredPart {
  int number = 0;
  std::string etag;
  int64_t size = 0;
};

// Where a resumable store of a stream stood after a part was durably stored:
// what the caller keeps to continue it later from `stored`, which is the end
// of a codec frame of the stream (any byte for an uncompressed one).
struct StoreCheckpoint {
  std::string key;        // the stream's storage key
  int volume = 1;         // the volume being stored (1: the key's own object)
  std::string objectKey;  // that volume's object
  std::string uploadId;
  std::vector<StoredPart> parts;  // of that volume, numbers 1..n in order
  int64_t stored = 0;             // bytes of the stream stored, earlier volumes included
  int64_t decoded = 0;            // the decoded send stream's offset there (-1: unknown)
  int64_t volumeStart = 0;        // the stream's offset where this volume begins
  uint64_t firstPart = 0;         // the part-size schedule's first size, kept on a resume
  std::string digestState;        // the SHA-256 state of the stored bytes (Sha256::exportState)
};

// How a stream is to be stored.
struct StoreOptions {
  StreamCodec codec = StreamCodec::kNone;
  // The stream's record as far as it is known before the stream (no size,
  // no digest), stored beside it.
  StreamRecord record;
  int64_t sizeHint = -1;  // the negotiated estimate of the stream's size; -1: none
  // Set: the store is resumable where the backend can resume (S3): each
  // durably stored part is reported (from the store's worker threads, in
  // order), and a failed store leaves its upload open for a resume or for
  // AbandonUpload.
  std::function<void(const StoreCheckpoint&)> onCheckpoint;
  // Continues the store this checkpoint describes; the reader then delivers
  // the stream from checkpoint->stored on.
  const StoreCheckpoint* resumeFrom = nullptr;
  // Set: a store that keeps its partial state itself (a receive with
  // `zfs recv -s`) keeps it when the stream is cut, and a stream into such a
  // state continues it.
  bool resumable = false;
};

// A key a batched delete could not remove, and why.
struct KeyFailure {
  std::string key;
  std::string error;
};

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;
  virtual const StorageKind& kind() const = 0;

  // The key under which a new stream of the client is to be stored.
  virtual std::string newKey(const storage::Area& area, const std::string& datasetName, const std::string& when,
                             StreamCodec codec, const Placement& placement) const = 0;
  // Keys stored in the client's area as this store sees it (what the sweep
  // compares with the records), or an error when it cannot tell.
  Result<std::vector<std::string>> storedKeys(const storage::Area& area) {
    auto listed = listStored(area);
    if (!listed.ok()) return listed.error();
    std::vector<std::string> keys;
    keys.reserve(listed->size());
    for (auto& s : *listed) keys.push_back(std::move(s.key));
    return keys;
  }
  // Removes what an interrupted store left behind outside any key (multipart
  // uploads left open), but only under the prefixes this server owns (its
  // clients' "CLIENT/") and only what was begun before `initiatedBefore`
  // (Unix seconds); returns a line per thing removed and per thing kept, for
  // the log.
  virtual std::vector<std::string> sweepUnfinished(const std::vector<std::string>& ownedPrefixes,
                                                   int64_t initiatedBefore) {
    (void)ownedPrefixes;
    (void)initiatedBefore;
    return {};
  }
  // Streams stored after `key` where a stream based on it would go (oldest
  // first): on a store whose snapshots stand in datasets, what sits in the
  // key's dataset after it; nothing on a store of independent objects.
  virtual Result<std::vector<StoredStream>> storedAfter(const std::string& key) {
    (void)key;
    return std::vector<StoredStream>{};
  }
  // Whether the upload receiver may store under `key` for the client.
  virtual bool inArea(const storage::Area& area, std::string_view key) const = 0;
  // Whether a recorded key (with its recorded storage type) may be downloaded
  // or deleted here on the client's behalf.
  virtual bool mayTake(const storage::Area& area, std::string_view recordedType, std::string_view key) const = 0;

  // Streams stored in the client's area with what the listing tells of them.
  virtual Result<std::vector<StoredStream>> listStored(const storage::Area& area) = 0;
  // Every stream this store holds in any client's area, known or not (for
  // `catalogue check` and `rebuild`): what is not self-describing may be
  // left out where telling would cost a request per object.
  virtual Result<std::vector<StoredStream>> listAll() = 0;
  // What the stream under `key` says of itself; none for a stream stored
  // before streams carried their record (or by someone else).
  virtual Result<std::optional<StreamRecord>> describe(const std::string& key) = 0;

  // Stores the stream whole under the key, with its record (as far as it is
  // known before the stream: no size, no digest) beside it; `declaredLength`
  // is -1 when unknown. Returns the size to record, never a guess.
  virtual Result<StoredSize> Store(const std::string& key, Reader& data, int64_t declaredLength,
                                   const StoreOptions& options) = 0;
  // Gives up what an interrupted resumable store left under `key`: the open
  // upload of its checkpoint (and the volumes stored before it), or the
  // partial state a receive kept. Nothing else is touched.
  virtual Status AbandonStore(const std::string& key, const StoreCheckpoint* checkpoint) {
    (void)key;
    (void)checkpoint;
    return okStatus();
  }
  // The token of the partial state a receive under `key` kept (`zfs send -t`
  // continues it); none when there is none (or the store keeps no such state).
  virtual Result<std::optional<std::string>> resumeToken(const std::string& key) {
    (void)key;
    return std::optional<std::string>();
  }
  // Gives up a resumable store left open (its checkpoint's object key and
  // upload id); what earlier volumes stored whole goes with Discard(key).
  virtual Status AbandonUpload(const std::string& key, const std::string& uploadId) {
    (void)key;
    (void)uploadId;
    return okStatus();
  }
  // Writes the complete record (size and digest known) beside a stream
  // stored whole: what marks it, in the store itself, as a finished stream.
  virtual Status Seal(const std::string& key, const StreamRecord& record) = 0;
  // A stream of the stored bytes; the caller closes it.
  virtual Result<std::unique_ptr<ReadCloser>> Download(const std::string& key) = 0;
  virtual Status Delete(const std::string& key) = 0;
  // Deletes several streams; returns the keys that could not be deleted.
  virtual std::vector<KeyFailure> DeleteMany(const std::vector<std::string>& keys) {
    std::vector<KeyFailure> failed;
    for (const auto& k : keys) {
      Status st = Delete(k);
      if (!st.ok()) failed.push_back({k, st.error().message()});
    }
    return failed;
  }
  // A cheap request that shows the store answers (for readiness): fails
  // with the store's reason when it does not, within a few seconds.
  virtual Status ping() = 0;
  // Removes a stream just stored that could not be recorded (or found
  // unrecorded at start-up), leaving the store as it was before it.
  virtual Status Discard(const std::string& key) { return Delete(key); }
  // Marks a stream whose record an administrator removed while its data is
  // kept (a kind whose data stays with its records gone): no sweep may take
  // it for a crash's leftover.
  virtual Status Release(const std::string& key) {
    (void)key;
    return okStatus();
  }
  // What a failed Store says to the client when an operator can fix it on
  // the server ("S3 store unreachable", "zfs recv could not be started on
  // the server"); "" for any other failure (the details stay in the log).
  virtual std::string operatorReason(const Error& storeError) const {
    (void)storeError;
    return "";
  }
  // Whether Store takes the SHA-256 of what it stores itself (StoredSize::sha256).
  virtual bool digestsStream() const { return false; }
  // Whether a failed Delete means the stream was not there (already gone):
  // a deletion that lost its reply the first time is done, not failed.
  virtual bool isGone(const Error& deleteError) const {
    (void)deleteError;
    return false;
  }
};

}  // namespace floe
