// Plain loopback TCP connections that send exactly what a test gives them,
// and the memory figures of a running process.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <string_view>

namespace floe::limitstest {

class Conn {
 public:
  // A small `receiveBuffer` makes a slow reader hold the sender up soon;
  // `source` is a loopback address to connect from ("127.0.0.5").
  explicit Conn(int port, int receiveBuffer = 0, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() { close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  Conn(Conn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

  bool ok() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // What arrives within `wait`; stops early when the peer closes (closed()).
  std::string read(std::chrono::milliseconds wait) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // One read of at most `max` bytes, waiting up to `wait` for it.
  std::string readSome(size_t max, std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
    std::string out(max, '\0');
    ssize_t n = ::recv(fd_, out.data(), max, 0);
    if (n <= 0) {
      closed_ = true;
      return {};
    }
    out.resize(static_cast<size_t>(n));
    return out;
  }
  // Waits for the peer to close; false when it has not within `wait`.
  bool waitClosed(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (!closed_ && std::chrono::steady_clock::now() < until) {
      read(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    }
    return closed_;
  }
  bool closed() const { return closed_; }

  // One request on a kept-alive connection and its whole reply (a reply
  // framed by Content-Length); "" when the connection fails.
  std::string exchange(std::string_view request, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    if (!send(request)) return {};
    std::string got;
    auto until = std::chrono::steady_clock::now() + wait;
    size_t need = std::string::npos;
    while (got.size() < need && std::chrono::steady_clock::now() < until) {
      std::string more = readSome(65536, std::chrono::milliseconds(200));
      if (closed_) break;
      got += more;
      size_t end = got.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        size_t at = got.find("Content-Length: ");
        size_t length = at != std::string::npos && at < end ? std::stoul(got.substr(at + 16)) : 0;
        need = end + 4 + length;
      }
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM").
inline long procStatusKiB(int pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace floe::limitstest
