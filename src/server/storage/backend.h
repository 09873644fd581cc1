// The one interface through which the server reaches a store, whichever kind
// it is: storing an uploaded stream, serving it back, deleting it, and the
// rules of which keys belong to it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/io.h"
#include "common/codec.h"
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

// The size to record for a stored stream. When the store could not be asked
// for it, `size` is what was read from the stream and `queryError` says why;
// the caller reports that, since backends log nothing of their own accord.
struct StoredSize {
  int64_t size = 0;
  std::string queryError;
};

// Where a new stream goes among the chains already stored: a full stream
// starts a chain; an incremental extends the recorded snapshot whose key is
// `extends` ("" when the client did not say which: the newest place).
struct Placement {
  bool newChain = false;
  std::string extends;
  std::string newest;  // the key of the client's newest record of this store, "" for none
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
  // uploads left open); returns a line per thing removed, for the log.
  virtual std::vector<std::string> sweepUnfinished() { return {}; }
  // Whether the upload receiver may store under `key` for the client.
  virtual bool inArea(const storage::Area& area, std::string_view key) const = 0;
  // Whether a recorded key (with its recorded storage type) may be downloaded
  // or deleted here on the client's behalf.
  virtual bool mayTake(const storage::Area& area, std::string_view recordedType, std::string_view key) const = 0;

  // Streams stored in the client's area with what the listing tells of them.
  virtual Result<std::vector<StoredStream>> listStored(const storage::Area& area) = 0;
  // What the stream under `key` says of itself; none for a stream stored
  // before streams carried their record (or by someone else).
  virtual Result<std::optional<StreamRecord>> describe(const std::string& key) = 0;

  // Stores the stream whole under the key, with its record (as far as it is
  // known before the stream: no size, no digest) beside it; `declaredLength`
  // is -1 when unknown. Returns the size to record, never a guess.
  virtual Result<StoredSize> Store(const std::string& key, Reader& data, int64_t declaredLength, StreamCodec codec,
                                   const StreamRecord& record) = 0;
  // Writes the complete record (size and digest known) beside a stream
  // stored whole: what marks it, in the store itself, as a finished stream.
  virtual Status Seal(const std::string& key, const StreamRecord& record) = 0;
  // A stream of the stored bytes; the caller closes it.
  virtual Result<std::unique_ptr<ReadCloser>> Download(const std::string& key) = 0;
  virtual Status Delete(const std::string& key) = 0;
  // A cheap request that shows the store answers (for readiness): fails
  // with the store's reason when it does not, within a few seconds.
  virtual Status ping() = 0;
  // Removes a stream just stored that could not be recorded (or found
  // unrecorded at start-up), leaving the store as it was before it.
  virtual Status Discard(const std::string& key) { return Delete(key); }
};

}  // namespace floe
