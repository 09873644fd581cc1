/*
 * Opens a plain TCP connection to the loopback address, pushes the given bytes out unchanged,
 * waits briefly for a reply and closes.
 */
#include "api/raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace floe::testing {

std::string sendAndClose(int port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "";
  }
  size_t off = 0;
  // send may take just part of the buffer, so the loop resumes at the offset; MSG_NOSIGNAL makes a
  // closed peer an error return instead of a SIGPIPE.
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string got;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 100) > 0) {
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.assign(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

}  // namespace floe::testing
