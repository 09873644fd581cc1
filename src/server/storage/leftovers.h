// When stored data that no record names may be removed. The catalogue's
// silence alone never suffices: the stream itself must say this catalogue
// wrote it (its identity), that it was written under a generation this
// catalogue has already reached (so a newer catalogue than this one cannot
// have recorded it), and the store must say it is older than a floor far
// above any upload. Anything else unrecorded is reported and kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/storage/backend.h"

namespace floe::storage {

enum class Leftover {
  kRemove,              // written by this catalogue, never recorded, past the floor
  kKeepYoung,           // younger than the floor (or of unknown age): a receive may still be committing
  kKeepForeign,         // written by another catalogue (a fresh one, another server's)
  kKeepNotSelfDescribing,  // carries no record: stored before streams described themselves, or not ours
  kKeepNewerGeneration, // written under a generation this catalogue has not reached: it is older than the store
  kKeepReleased,        // an administrator removed its record and kept the data
};

struct CatalogueView {
  std::string id;
  int64_t generation = 0;
};

// `now` and the stream's times are Unix seconds; `floorSeconds` the minimum age.
Leftover judgeUnrecorded(const StoredStream& stream, const std::optional<StreamRecord>& record,
                         const CatalogueView& catalogue, int64_t now, int64_t floorSeconds);

// Whether the stream shows the catalogue is older than the store: it was
// written by this catalogue's identity under a generation the catalogue has
// not reached (a copy of the catalogue restored from before it was written).
bool showsOlderCatalogue(const std::optional<StreamRecord>& record, const CatalogueView& catalogue);

// How a verdict reads in the log and in `catalogue check`.
std::string describe(Leftover verdict);

// The record's time ("2027-01-02T13:05:09Z") as Unix seconds; none when it
// does not read as RFC 3339.
std::optional<int64_t> recordTime(const StreamRecord& record);

}  // namespace floe::storage
