// One `zfs recv` fed from the restore's download. The last bytes given to it
// are held back until the caller says the stream proved complete (download
// ended cleanly, LZ4 frame and checksum verified), so the stream's end record,
// on which the tool commits the snapshot, never reaches it from a cut or
// corrupted download.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/process.h"

namespace floe::client {

class Receiver {
 public:
  // `zfs recv -u [-F] TARGET`; -F only when `force` (replacing an existing
  // TARGET that has no snapshots; the tool refuses one that has).
  static Result<std::unique_ptr<Receiver>> start(const std::string& target, bool force);
  ~Receiver();  // an unfinished receive is killed, so it commits nothing
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  Status write(const char* data, size_t n);
  // The stream is complete: hands over the held tail, ends the input and
  // waits. Fails with the tool's exit and its error text.
  Status finish();
  // The stream is not complete: the tool is stopped before it sees the end.
  void abort();

 private:
  Receiver() = default;
  Status writeNow(const char* data, size_t n);
  std::string collectErrors();

  std::unique_ptr<Child> child_;
  std::thread errReader_;
  std::string errText_;
  std::string tail_;
  bool done_ = false;
};

}  // namespace floe::client
