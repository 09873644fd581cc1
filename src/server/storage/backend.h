// The one interface through which the server reaches a store, whichever kind
// it is: storing an uploaded stream, serving it back, deleting it, and the
// rules of which keys belong to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/io.h"
#include "server/storage/codec.h"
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
  bool needsDataset = false;    // a client of this kind must name its dataset (the console asks for one)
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
  // Keys stored in the client's area as this store sees it (what the start-up
  // sweep compares with the records), or an error when it cannot tell.
  virtual Result<std::vector<std::string>> storedKeys(const storage::Area& area) = 0;
  // Removes what an interrupted store left behind outside any key (multipart
  // uploads left open); returns a line per thing removed, for the log.
  virtual std::vector<std::string> sweepUnfinished() { return {}; }
  // Whether the upload receiver may store under `key` for the client.
  virtual bool inArea(const storage::Area& area, std::string_view key) const = 0;
  // Whether a recorded key (with its recorded storage type) may be downloaded
  // or deleted here on the client's behalf.
  virtual bool mayTake(const storage::Area& area, std::string_view recordedType, std::string_view key) const = 0;

  // Stores the stream whole under the key; `declaredLength` is -1 when
  // unknown. Returns the size to record, never a guess.
  virtual Result<StoredSize> Store(const std::string& key, Reader& data, int64_t declaredLength,
                                   StreamCodec codec) = 0;
  // A stream of the stored bytes; the caller closes it.
  virtual Result<std::unique_ptr<ReadCloser>> Download(const std::string& key) = 0;
  virtual Status Delete(const std::string& key) = 0;
  // Removes a stream just stored that could not be recorded (or found
  // unrecorded at start-up), leaving the store as it was before it.
  virtual Status Discard(const std::string& key) { return Delete(key); }
};

}  // namespace floe
