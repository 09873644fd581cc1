// The catalogue beside the stores: every record and every stored stream,
// matched both ways. `floekeep catalogue check` prints what this finds;
// `catalogue rebuild` records the self-describing streams it finds unrecorded.
// Nothing here changes anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/db/database.h"
#include "server/storage/backend.h"

namespace floe {

class Server;

namespace catalogue {

// One stored stream no record names, with what it says of itself.
struct Unrecorded {
  std::string type;      // the store's kind ("s3", "local")
  std::string clientID;  // the client whose area holds it ("" when no client's)
  StoredStream stream;
  std::optional<StreamRecord> record;
};

// One difference between the catalogue and a store, as `check` prints it.
struct Difference {
  std::string kind;  // "missing", "size differs", "digest differs", "half-deleted", "unrecorded", "not self-describing", "damaged"
  std::string line;  // the whole line
};

struct Comparison {
  int64_t records = 0;
  int64_t streams = 0;
  std::vector<Difference> differences;
  std::vector<Unrecorded> unrecorded;
  // Streams written by this catalogue under a generation it has not reached.
  bool catalogueOlder = false;
  int64_t newestGeneration = 0;  // the largest generation of this catalogue seen in the stores
  std::vector<std::string> errors;  // a store that could not be listed: the comparison is incomplete
  // Records in the local pools of other servers on a shared catalogue: their
  // own servers check them.
  int64_t elsewhere = 0;
};

// Lists every store the server runs, for every client (and, where the store
// can, the streams of no known client), and matches them with the records.
Comparison compare(Server& server);

}  // namespace catalogue
}  // namespace floe
