/*
 * Creates a missing database file with an exclusive open, which makes the existence check and the
 * creation one step; the mode of a file is examined only when that open reports EEXIST.
 */
#include "server/db/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/log.h"
#include "common/strings.h"

namespace floe::db {

void preparePrivateFile(const std::string& path) {
  if (path.empty() || path.rfind("file:", 0) == 0 || path == ":memory:") return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno != EEXIST) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Mode 0640 leaves 040 under this mask and warns; 0600 leaves 0.
  if ((st.st_mode & 077) != 0) {
    log::line(strf("Warning: database file %s is open to other users (mode %04o); chmod 600 it", path.c_str(),
                   static_cast<unsigned>(st.st_mode & 07777)));
  }
}

}  // namespace floe::db
