#include "server/storage/leftovers.h"

#include <chrono>

#include "common/timefmt.h"

namespace floe::storage {

std::optional<int64_t> recordTime(const StreamRecord& record) {
  if (record.time.empty()) return std::nullopt;
  auto t = parseDbTime(record.time);
  if (!t.ok()) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(t->instant.time_since_epoch()).count();
}

bool showsOlderCatalogue(const std::optional<StreamRecord>& record, const CatalogueView& catalogue) {
  return record && record->catalogueID == catalogue.id && record->generation > catalogue.generation;
}

Leftover judgeUnrecorded(const StoredStream& stream, const std::optional<StreamRecord>& record,
                         const CatalogueView& catalogue, int64_t now, int64_t floorSeconds) {
  if (!record) return Leftover::kKeepNotSelfDescribing;
  if (record->catalogueID != catalogue.id) return Leftover::kKeepForeign;
  if (record->generation > catalogue.generation) return Leftover::kKeepNewerGeneration;
  if (record->released) return Leftover::kKeepReleased;
  // The store's own clock for the age, the record's where the store does not
  // say; the younger of the two when both do, so that neither alone can make
  // a stream old enough.
  std::optional<int64_t> written;
  if (stream.modified > 0) written = stream.modified;
  if (auto t = recordTime(*record)) written = written ? std::max(*written, *t) : *t;
  if (!written || now - *written < floorSeconds) return Leftover::kKeepYoung;
  return Leftover::kRemove;
}

std::string describe(Leftover verdict) {
  switch (verdict) {
    case Leftover::kRemove: return "left by an interrupted upload of this catalogue";
    case Leftover::kKeepYoung: return "younger than the floor";
    case Leftover::kKeepForeign: return "written by another catalogue";
    case Leftover::kKeepNotSelfDescribing: return "not self-describing";
    case Leftover::kKeepNewerGeneration: return "newer than this catalogue";
    case Leftover::kKeepReleased: return "kept by an administrator";
  }
  return "unknown";
}

}  // namespace floe::storage
