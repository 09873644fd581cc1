// The listener: binds the port (IPv6 and IPv4 where it can), accepts and
// hands every connection to a thread of its own.
#include <netdb.h>
#include <poll.h>
#include <signal.h>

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

}  // namespace

Status listenAndServe(const ServerOptions& options, Handler handler) {
  // A peer that goes away mid-reply must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto port = parsePort(options.port);
  if (!port.ok()) return port.error();
  const std::string where = "listen tcp :" + options.port;

  net::io_context ioc{1};
  tcp::acceptor acceptor(ioc);
  beast::error_code ec;
  acceptor.open(tcp::v6(), ec);
  bool v6 = !ec;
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
  if (!v6) {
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
  auto shared = std::make_shared<const Handler>(std::move(handler));
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    if (options.stop) {
      // Wake up now and then to see whether serving should end.
      pollfd pfd{acceptor.native_handle(), POLLIN, 0};
      while (!options.stop->load()) {
        if (::poll(&pfd, 1, 100) > 0) break;
      }
      if (options.stop->load()) return Error("http: Server closed");
    }
    auto conn = std::make_unique<Connection>(options, shared);
    acceptor.accept(conn->socket(), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) continue;
    if (ec) {
      int err = ec.value();
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ECONNABORTED ||
          err == EINTR || err == EAGAIN || err == EPROTO) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        log::line("http: Accept error: accept tcp: " + errnoText(err) + "; retrying in " +
                  std::to_string(backoff.count()) + "ms");
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return Error("accept tcp: " + errnoText(err));
    }
    backoff = std::chrono::milliseconds(0);
    try {
      std::thread([c = std::move(conn)]() mutable { c->run(); }).detach();
    } catch (const std::exception& e) {
      // No thread to serve it: the connection is dropped (closed with `conn`).
      log::line(std::string("http: cannot serve connection: ") + e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace floe::http
