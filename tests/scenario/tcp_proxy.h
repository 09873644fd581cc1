// A loopback TCP forwarder in front of a test service, so a test can take
// the service away from the program under test and bring it back with its
// data intact (the object store "down" for a while).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace floe::testing {

// Listens on a loopback port chosen by the kernel and relays bytes to target_ on the same host.
// One thread accepts clients, and each accepted pair of sockets gets its own pump thread, which
// copies both ways until one side ends. Open descriptors are kept in open_ under mu_, so setDown
// and the destructor can shut them down from another thread and wake the pumps. The listener stays
// bound while down, so endpoint() remains valid for the whole life of the object.
class TcpProxy {
 public:
  explicit TcpProxy(int targetPort) : target_(targetPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TcpProxy() {
    // Set before the listener is shut down, so that the failing accept is taken as the end and not
    // retried.
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    // The acceptor is joined first because it adds to open_ and workers_; after that no new pump
    // can appear behind dropAll or the join loop.
    acceptor_.join();
    dropAll();
    for (auto& t : workers_) t.join();
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // While down, open connections are cut and new ones closed at once.
  void setDown(bool down) {
    down_ = down;
    if (down) dropAll();
  }

 private:
  void dropAll() {
    std::lock_guard<std::mutex> l(mu_);
    // Only shut down here, not closed: the pump that owns the descriptor sees end of stream and
    // closes it itself.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

  void acceptLoop() {
    while (!stop_) {
      int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      if (down_) {
        ::close(c);
        continue;
      }
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        ::close(c);
        continue;
      }
      std::lock_guard<std::mutex> l(mu_);
      open_.insert(c);
      open_.insert(s);
      workers_.emplace_back([this, c, s] { pump(c, s); });
    }
  }

  void pump(int a, int b) {
    char buf[65536];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    bool open = true;
    while (open) {
      // The 200 ms limit lets an idle pump notice stop_ without any traffic.
      if (::poll(fds, 2, 200) < 0) break;
      if (stop_) break;
      for (int i = 0; i < 2 && open; i++) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          open = false;
          break;
        }
        ssize_t off = 0;
        while (off < n) {
          ssize_t w = ::send(fds[1 - i].fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            open = false;
            break;
          }
          off += w;
        }
      }
    }
    std::lock_guard<std::mutex> l(mu_);
    // Erased and closed under one lock, so dropAll cannot hit a descriptor number the system has
    // already reused.
    open_.erase(a);
    open_.erase(b);
    ::close(a);
    ::close(b);
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, down_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::set<int> open_;
  std::vector<std::thread> workers_;
};

}  // namespace floe::testing
