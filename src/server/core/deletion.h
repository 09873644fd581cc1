// Deleting stored snapshots in two phases, the same way for rotation,
// retention and an administrator's delete: every record is first marked as
// being deleted (no longer listed, restorable or a base), then its data is
// deleted, then the record goes. A pass that is cut short or loses a store's
// reply leaves marked records behind; the next pass finishes them, and until
// then `catalogue check` reports them as half-deleted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace floe {

class Server;
struct ClientConfig;
struct SnapshotMetadata;

struct Removal {
  int removed = 0;         // records whose data and record are gone
  int64_t bytes = 0;       // their recorded sizes
  std::vector<std::string> failures;  // one line per record left marked, for the log
  std::vector<SnapshotMetadata> done; // what was removed, in the order given
};

// The first phase: marks the records (in the order given; the first that
// cannot be marked stops it) and returns those marked. The caller holds the
// client's lock.
std::vector<SnapshotMetadata> markForDeletion(Server& server, const ClientConfig& client,
                                              const std::vector<SnapshotMetadata>& records, Removal& report);
// The second and third phases for marked records: their data, then their
// records. The caller holds the client's lock.
void deleteMarked(Server& server, const ClientConfig& client, const std::vector<SnapshotMetadata>& marked,
                  Removal& report);

// All three phases at once. Records go in the order given (newest member of
// a chain first, so that what stays listed stays restorable even when a
// pass stops part-way).
Removal removeStored(Server& server, const ClientConfig& client, const std::vector<SnapshotMetadata>& records);

// Finishes the deletions a cut pass left behind, each client under its lock.
Removal finishDeletions(Server& server);

}  // namespace floe
