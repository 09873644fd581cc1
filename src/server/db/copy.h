// Moving a catalogue from one engine to another (SQLite to PostgreSQL, or
// back): every client, snapshot record, administrator and session with
// their ids and times, and the catalogue's identity and generation, so that
// the stores' streams stay this catalogue's own.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "server/db/database.h"

namespace floe::db {

struct CopyCounts {
  int64_t clients = 0, snapshots = 0, admins = 0, sessions = 0;
};

// Copies `from` into `to`, which must be empty (no client, snapshot,
// administrator or session; its own new identity is replaced): otherwise
// nothing is written and the error says what the target holds. The copy is
// one transaction on the target: a failure leaves it as it was.
Result<CopyCounts> CopyCatalogue(Database& from, Database& to);

}  // namespace floe::db
