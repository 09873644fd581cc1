// The listener: binds the port (IPv6 and IPv4 where it can), accepts and
// hands every connection to a thread of its own, up to the connection
// limit; failures to take one on never end the loop.
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <thread>

#include "common/encoding.h"
#include "common/log.h"
#include "server/http/server_internal.h"

namespace floe::http {

namespace {

using namespace detail;

Result<uint16_t> parsePort(const std::string& port) {
  if (port.empty()) return uint16_t{0};
  bool digits = true;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (!digits) {
    struct servent entry {};
    struct servent* found = nullptr;
    char buf[1024];
    if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found != nullptr) {
      return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(found->s_port)));
    }
    return Error("listen tcp: lookup tcp/" + port + ": unknown port");
  }
  auto number = port.size() <= 5 ? parseDigits(port) : std::nullopt;
  if (!number || *number > 65535) return Error("listen tcp: address " + port + ": invalid port");
  return static_cast<uint16_t>(*number);
}

// Failures to take on a connection come in bursts (descriptors or memory
// run out for a while): the first of a burst is logged, the rest only
// counted, and each waits a little longer before the next accept, so that the
// loop neither spins nor floods the log.
class AcceptTrouble {
 public:
  // A failure that waiting would not mend sooner (a refusal at the
  // connection limit): logged the same way, no pause.
  void refused(const std::string& what) {
    if (++count_ == 1) log::line("http: " + what);
  }
  void failed(const std::string& what) {
    ++count_;
    backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff_ * 2, std::chrono::milliseconds(1000));
    if (count_ == 1) {
      log::line("http: Accept error: " + what + "; retrying in " + std::to_string(backoff_.count()) + "ms");
    }
    std::this_thread::sleep_for(backoff_);
  }
  void succeeded() {
    if (count_ > 1) {
      log::line("http: accepting again after " + std::to_string(count_) + " connections failed or refused");
    }
    count_ = 0;
    backoff_ = std::chrono::milliseconds(0);
  }

 private:
  long count_ = 0;
  std::chrono::milliseconds backoff_{0};
};

// Counts a connection as served for as long as it exists (moved along with
// the thread that serves it).
class LiveCount {
 public:
  explicit LiveCount(std::shared_ptr<std::atomic<int>> n) : n_(std::move(n)) { n_->fetch_add(1); }
  LiveCount(LiveCount&& o) noexcept : n_(std::move(o.n_)) {}
  LiveCount& operator=(LiveCount&&) = delete;
  ~LiveCount() {
    if (n_) n_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<int>> n_;
};

// Over the connection limit: a short answer without waiting on the peer,
// then the socket goes.
void refuseBusy(int fd) {
  static const char kBusy[] =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 1\r\n"
      "Connection: close\r\nContent-Length: 20\r\n\r\nToo many connections";
  (void)::send(fd, kBusy, sizeof kBusy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // What the peer already sent is read away, so that closing does not reset
  // the connection before the answer arrives.
  char scratch[4096];
  while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

}  // namespace

Status listenAndServe(const ServerOptions& options, Handler handler) {
  // A peer that goes away mid-reply must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto port = parsePort(options.port);
  if (!port.ok()) return port.error();
  const std::string where = "listen tcp " + options.host + ":" + options.port;

  net::io_context ioc{1};
  tcp::acceptor acceptor(ioc);
  beast::error_code ec;
  if (!options.host.empty()) {
    // One address only (a metrics listener kept on loopback, say).
    auto addr = net::ip::make_address(options.host, ec);
    if (ec) return Error(where + ": invalid address " + options.host);
    tcp::endpoint ep(addr, *port);
    acceptor.open(ep.protocol(), ec);
    if (ec) return Error(where + ": socket: " + errnoText(ec.value()));
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    acceptor.bind(ep, ec);
    if (ec) return Error(where + ": bind: " + errnoText(ec.value()));
  }
  bool v6 = false;
  if (options.host.empty()) {
    acceptor.open(tcp::v6(), ec);
    v6 = !ec;
  }
  if (v6) {
    acceptor.set_option(net::ip::v6_only(false), ec);
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    acceptor.bind(tcp::endpoint(net::ip::address_v6::any(), *port), ec);
    // Hosts without IPv6 get the IPv4 wildcard instead.
    if (ec == net::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL) {
      acceptor.close();
      v6 = false;
    } else if (ec) {
      return Error(where + ": bind: " + errnoText(ec.value()));
    }
  }
  if (!v6 && options.host.empty()) {
    acceptor.open(tcp::v4(), ec);
    if (ec) return Error(where + ": socket: " + errnoText(ec.value()));
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    acceptor.bind(tcp::endpoint(net::ip::address_v4::any(), *port), ec);
    if (ec) return Error(where + ": bind: " + errnoText(ec.value()));
  }
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error(where + ": listen: " + errnoText(ec.value()));
  if (options.onListening) options.onListening(acceptor.local_endpoint().port());

  // A stoppable loop must not sit in accept() after a connection that went
  // away between poll() and accept().
  if (options.stop) acceptor.non_blocking(true, ec);
  const bool v6Socket = v6;
  auto shared = std::make_shared<const Handler>(std::move(handler));
  auto live = std::make_shared<std::atomic<int>>(0);
  auto largeHeaders = std::make_shared<std::atomic<int>>(0);
  AcceptTrouble trouble;
  for (;;) {
    if (options.stop) {
      // Wake up now and then to see whether serving should end.
      pollfd pfd{acceptor.native_handle(), POLLIN, 0};
      while (!options.stop->load()) {
        if (::poll(&pfd, 1, 100) > 0) break;
      }
      if (options.stop->load()) return Error("http: Server closed");
    }
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EWOULDBLOCK || err == EAGAIN) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ECONNABORTED ||
          err == EINTR || err == EPROTO || err == EPERM || err == ENETDOWN || err == EHOSTUNREACH ||
          err == ENETUNREACH || err == ENOPROTOOPT || err == EOPNOTSUPP) {
        trouble.failed("accept tcp: " + errnoText(err));
        continue;
      }
      return Error("accept tcp: " + errnoText(err));
    }
    if (options.maxConnections > 0 && live->load() >= options.maxConnections) {
      refuseBusy(fd);
      trouble.refused("too many connections (limit " + std::to_string(options.maxConnections) +
                      "): refusing new ones with 503");
      continue;
    }
    // Everything a connection needs is made here, where running out of
    // descriptors, memory or threads costs this one connection only.
    try {
      auto conn = std::make_unique<Connection>(options, shared, largeHeaders);
      beast::error_code aec;
      conn->socket().assign(v6Socket ? tcp::v6() : tcp::v4(), fd, aec);
      if (aec) {
        ::close(fd);
        trouble.failed("cannot serve connection: " + errnoText(aec.value()));
        continue;
      }
      fd = -1;
      std::thread([c = std::move(conn), counted = LiveCount(live)]() mutable {
        c->run();
        c.reset();
      }).detach();
      trouble.succeeded();
    } catch (const boost::system::system_error& e) {
      if (fd >= 0) ::close(fd);
      trouble.failed("cannot serve connection: " + ioErrorText(e.code()));
    } catch (const std::exception& e) {
      if (fd >= 0) ::close(fd);
      trouble.failed(std::string("cannot serve connection: ") + e.what());
    }
  }
}

}  // namespace floe::http
