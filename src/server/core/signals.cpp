#include "server/core/signals.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace floe {

namespace {

sigset_t watched() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void Signals::block() {
  sigset_t set = watched();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Signals::Signals(std::function<void()> onHangup) : onHangup_(std::move(onHangup)), thread_([this] { run(); }) {}

Signals::~Signals() {
  quit_.store(true);
  if (thread_.joinable()) thread_.join();
}

void Signals::run() {
  const sigset_t set = watched();
  // Woken now and then to see whether it is to end.
  const timespec tick{0, 200 * 1000 * 1000};
  while (!quit_.load()) {
    siginfo_t info{};
    int sig = ::sigtimedwait(&set, &info, &tick);
    if (sig == SIGTERM || sig == SIGINT) {
      std::lock_guard<std::mutex> lock(mu_);
      ++stops_;
      stopped_.notify_all();
    } else if (sig == SIGHUP && onHangup_) {
      onHangup_();
    }
  }
}

bool Signals::waitForStops(int count, std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu_);
  return stopped_.wait_until(lock, until, [&] { return stops_ >= count; });
}

void notifyServiceManager(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(path);
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path, len);
  // "@name" is a socket in the abstract namespace.
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
}

}  // namespace floe
