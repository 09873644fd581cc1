// Walks a stored `zfs send` stream record by record, as the receiving
// kernel reads one, to tell whether it is whole and undamaged without
// receiving it: the BEGIN record (the magic number and a plain substream),
// every record framed by its type's own payload rule, each record's stored
// running fletcher-4 checked (an all-zero one is not, as the receiver does
// not check it), an END record whose whole-stream checksum matches and whose
// toguid is the BEGIN's, and nothing after it.
//
// Records are counted from 1 (the BEGIN record) and offsets are byte
// offsets of a record's header in the decoded stream.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/io.h"

namespace floe::stream {

// DMU_BACKUP_FEATURE_RAW: the stream carries an encrypted dataset's blocks
// as they are stored (`zfs send -w`).
constexpr uint64_t kFeatureRaw = 1ull << 24;

struct StreamSummary {
  uint64_t toguid = 0;
  uint64_t fromguid = 0;  // 0 for a full stream
  std::string toname;
  uint64_t features = 0;  // the BEGIN record's feature flags (versioninfo bits 2-31)
  bool raw = false;       // kFeatureRaw among them
  bool byteSwapped = false;
  uint64_t bytes = 0;    // BEGIN to END, both included
  uint64_t records = 0;  // BEGIN and END included
};

// Reads `in` to its end. Errors name what is wrong, for example "stream is
// cut short in record 7 (WRITE at offset 2184)", "checksum mismatch at
// record 3 (OBJECT at offset 936)", "data after the END record (offset
// 4104)", or the BEGIN reader's refusal; an error of `in` itself comes back
// wrapped as "reading the stream: ...".
Result<StreamSummary> walkStream(Reader& in);

}  // namespace floe::stream
