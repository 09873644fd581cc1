// One backup run per dataset at a time. Two overlapping runs of one dataset
// would take snapshots of the same second (the second fails "dataset already
// exists" after its snapshot step) or race on the bookmark that the next
// incremental starts from; the lock makes the second run stop before it
// touches anything.
#pragma once

#include <string>

#include "common/error.h"

namespace floe::client {

// The folder used when LOCK_DIR is not set: $RUNTIME_DIRECTORY (set by the
// service unit), /run/floesend for root, $XDG_RUNTIME_DIR/floesend, else
// /tmp/floesend-UID.
std::string defaultLockDir();

// The lock file of a dataset inside `dir`: the dataset name with every byte
// outside [A-Za-z0-9._-] written as %XX, so "tank/data" and "tank_data" never
// share a file.
std::string lockFileFor(const std::string& dir, const std::string& dataset);

// An exclusive lock (flock) held for the object's lifetime. The file is left
// in place on release: removing it would let a third run lock a new file
// while the second still waits on the old one.
class RunLock {
 public:
  // Creates `dir` (mode 0700) when missing. Fails when another process holds
  // the lock, naming the lock file.
  static Result<RunLock> acquire(const std::string& dir, const std::string& dataset);

  RunLock(RunLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RunLock& operator=(RunLock&&) = delete;
  RunLock(const RunLock&) = delete;
  ~RunLock();

 private:
  explicit RunLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace floe::client
