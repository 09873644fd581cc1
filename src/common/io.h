// Byte streams passed between the HTTP layer, the storage backends and the
// compressors without holding a whole stream in memory.
#pragma once

#include <cstddef>

#include "common/error.h"

namespace floe {

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes into buf. 0 means the stream ended properly; a stream that
  // cannot deliver what it promised returns an error, never 0.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// A stream its caller must close; close() is idempotent and reports the
// stream's own final error (for a child process: its exit error).
class ReadCloser : public Reader {
 public:
  virtual Status close() = 0;
};

}  // namespace floe
