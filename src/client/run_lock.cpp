/*
 * Keeps two runs for the same dataset from overlapping by means of a non-blocking flock on a file
 * named after the dataset. acquire creates the folder it is given if needed, opens the dataset's
 * file there and locks it, and the returned object owns the descriptor. The lock lasts until that
 * object is destroyed.
 */
#include "client/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/env.h"
#include "common/strings.h"

namespace floe::client {

std::string defaultLockDir() {
  std::string runtime = getEnv("RUNTIME_DIRECTORY");
  // systemd may list several folders separated by ':'; the first is ours.
  if (!runtime.empty()) return runtime.substr(0, runtime.find(':'));
  if (::geteuid() == 0) return "/run/floesend";
  std::string xdg = getEnv("XDG_RUNTIME_DIR");
  if (!xdg.empty()) return xdg + "/floesend";
  return "/tmp/floesend-" + std::to_string(::geteuid());
}

std::string lockFileFor(const std::string& dir, const std::string& dataset) {
  static const char* hex = "0123456789ABCDEF";
  std::string name;
  for (unsigned char c : dataset) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '_' || c == '-';
    if (plain) {
      name += static_cast<char>(c);
    } else {
      // The escape sign itself is escaped too, so no two names give the same text: "tank/data"
      // becomes "tank%2Fdata.lock".
      name += '%';
      name += hex[c >> 4];
      name += hex[c & 15];
    }
  }
  return dir + "/" + name + ".lock";
}

Result<RunLock> RunLock::acquire(const std::string& dir, const std::string& dataset) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error(strf("cannot create lock folder %s: %s", dir.c_str(), std::strerror(errno)));
  }
  std::string path = lockFileFor(dir, dataset);
  // Close-on-exec matters because an inherited descriptor would keep the lock held in a started
  // program after this object is gone.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(strf("cannot open lock file %s: %s", path.c_str(), std::strerror(errno)));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return Error(strf("another backup run of %s is in progress (lock %s)", dataset.c_str(), path.c_str()));
    }
    return Error(strf("cannot lock %s: %s", path.c_str(), std::strerror(err)));
  }
  return RunLock(fd);
}

RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace floe::client
