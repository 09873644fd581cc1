// The listener: binds the ports (IPv6 and IPv4 where it can), accepts and
// hands every connection to a thread of its own, within the connection
// limits overall and per address; failures to take one on never end the
// loop. Every thread it starts is joined by stop().
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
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

namespace detail {

std::string addressKey(const net::ip::address& address) {
  net::ip::address a = address;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return net::ip::address_v6(bytes).to_string() + "/64";
}

AddressBudget::Verdict AddressBudget::admit(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  Counts& c = counts_[key];
  Verdict v = Verdict::kAdmitted;
  if (maxOpen_ > 0 && c.open >= maxOpen_)
    v = Verdict::kTooManyOpen;
  else if (maxPending_ > 0 && c.pending >= maxPending_)
    v = Verdict::kTooManyPending;
  if (v != Verdict::kAdmitted) {
    if (c.open == 0) counts_.erase(key);
    return v;
  }
  ++c.open;
  ++c.pending;
  return v;
}

bool AddressBudget::beginPending(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  Counts& c = counts_[key];
  if (maxPending_ > 0 && c.pending >= maxPending_) return false;
  ++c.pending;
  return true;
}

void AddressBudget::endPending(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = counts_.find(key);
  if (it != counts_.end() && it->second.pending > 0) --it->second.pending;
}

void AddressBudget::leave(const std::string& key, bool pending) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = counts_.find(key);
  if (it == counts_.end()) return;
  if (pending && it->second.pending > 0) --it->second.pending;
  if (--it->second.open <= 0) counts_.erase(it);
}

void ServingState::connectionEnded(uint64_t id) {
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = live.find(id);
    if (it != live.end()) it->second.shutdownHandle.reset();
    ended.push_back(id);
  }
  // The accept loop joins the thread.
  uint64_t one = 1;
  (void)!::write(wake.get(), &one, sizeof one);
}

}  // namespace detail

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
// loop neither spins nor floods the log. Refusals at a connection limit come
// in floods, between which other connections are taken on: one line says so
// at most every ten seconds.
class AcceptTrouble {
 public:
  // A failure that waiting would not mend sooner: logged, no pause.
  void refused(const std::string& what) {
    ++refusedUnlogged_;
    auto now = Clock::now();
    if (refusalLoggedAt_ != Clock::time_point{} && now - refusalLoggedAt_ < std::chrono::seconds(10)) return;
    std::string line = "http: " + what;
    if (refusedUnlogged_ > 1) line += " (" + std::to_string(refusedUnlogged_ - 1) + " more refused before this)";
    log::line(line);
    refusalLoggedAt_ = now;
    refusedUnlogged_ = 0;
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
  long refusedUnlogged_ = 0;
  Clock::time_point refusalLoggedAt_{};
};

// Over a connection limit: a short answer without waiting on the peer, then
// the socket goes. A TLS port cannot answer before a handshake, which is
// what the refusal saves: its connection just closes.
void refuse(int fd, bool tls) {
  static const char kBusy[] =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 1\r\n"
      "Connection: close\r\nContent-Length: 20\r\n\r\nToo many connections";
  if (!tls) (void)::send(fd, kBusy, sizeof kBusy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // What the peer already sent is read away, so that closing does not reset
  // the connection before the answer arrives.
  char scratch[4096];
  while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

struct ListeningSocket {
  explicit ListeningSocket(net::io_context& ioc) : acceptor(ioc) {}
  tcp::acceptor acceptor;
  bool v6 = false;
  std::shared_ptr<TlsContext> tls;
};

Status bindEndpoint(ListeningSocket& sock, const Endpoint& where) {
  auto port = parsePort(where.port);
  if (!port.ok()) return port.error();
  const std::string text = "listen tcp " + where.host + ":" + where.port;
  tcp::acceptor& acceptor = sock.acceptor;
  beast::error_code ec;
  if (!where.host.empty()) {
    // One address only (a metrics listener kept on loopback, say).
    auto addr = net::ip::make_address(where.host, ec);
    if (ec) return Error(text + ": invalid address " + where.host);
    tcp::endpoint ep(addr, *port);
    acceptor.open(ep.protocol(), ec);
    if (ec) return Error(text + ": socket: " + errnoText(ec.value()));
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    acceptor.bind(ep, ec);
    if (ec) return Error(text + ": bind: " + errnoText(ec.value()));
    sock.v6 = addr.is_v6();
  }
  bool v6 = false;
  if (where.host.empty()) {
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
      return Error(text + ": bind: " + errnoText(ec.value()));
    }
    sock.v6 = v6;
  }
  if (!v6 && where.host.empty()) {
    acceptor.open(tcp::v4(), ec);
    if (ec) return Error(text + ": socket: " + errnoText(ec.value()));
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    acceptor.bind(tcp::endpoint(net::ip::address_v4::any(), *port), ec);
    if (ec) return Error(text + ": bind: " + errnoText(ec.value()));
  }
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error(text + ": listen: " + errnoText(ec.value()));
  // The loop polls before it accepts: a connection that went away between
  // the two must not leave it sitting in accept().
  acceptor.non_blocking(true, ec);
  sock.tls = where.tls;
  return okStatus();
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions options, Handler handler)
      : state(std::make_shared<ServingState>(std::move(options), std::move(handler))) {}

  // Joins the threads of connections that have ended.
  void reap();
  // Takes on (or refuses) the connections waiting on one socket.
  void acceptFrom(ListeningSocket& sock);
  void startConnection(int fd, ListeningSocket& sock);
  Status acceptLoop(const std::atomic<bool>* externalStop);

  std::shared_ptr<ServingState> state;
  net::io_context ioc{1};  // holds the acceptors; never run
  std::vector<std::unique_ptr<ListeningSocket>> sockets;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};
  bool stopped = false;
  uint64_t nextId = 0;    // accept loop only
  AcceptTrouble trouble;  // accept loop only
};

void Server::Impl::reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    for (uint64_t id : state->ended) {
      auto it = state->live.find(id);
      if (it == state->live.end()) continue;
      done.push_back(std::move(it->second.thread));
      state->live.erase(it);
    }
    state->ended.clear();
  }
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
}

void Server::Impl::startConnection(int fd, ListeningSocket& sock) {
  const ServerOptions& options = state->options;
  const bool tls = sock.tls != nullptr;
  size_t live = 0;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    live = state->live.size();
  }
  if (options.maxConnections > 0 && live >= static_cast<size_t>(options.maxConnections)) {
    refuse(fd, tls);
    trouble.refused("too many connections (limit " + std::to_string(options.maxConnections) +
                    "): refusing new ones with 503");
    return;
  }
  sockaddr_storage peer{};
  socklen_t peerLen = sizeof peer;
  std::string key;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0) {
    tcp::endpoint ep;
    if (peerLen <= ep.capacity()) {
      std::memcpy(ep.data(), &peer, peerLen);
      ep.resize(peerLen);
      key = addressKey(ep.address());
    }
  }
  switch (state->addresses.admit(key)) {
    case AddressBudget::Verdict::kAdmitted: break;
    case AddressBudget::Verdict::kTooManyOpen:
      refuse(fd, tls);
      trouble.refused("too many connections from " + key + " (limit " +
                      std::to_string(options.maxConnectionsPerAddress) + " per address): refusing new ones with 503");
      return;
    case AddressBudget::Verdict::kTooManyPending:
      refuse(fd, tls);
      trouble.refused("too many connections from " + key + " still sending a request (limit " +
                      std::to_string(options.maxPendingPerAddress) + " per address): refusing new ones with 503");
      return;
  }
  // Everything a connection needs is made here, where running out of
  // descriptors, memory or threads costs this one connection only.
  std::unique_ptr<Connection> conn;
  try {
    conn = std::make_unique<Connection>(state, ++nextId, tls ? sock.tls->current() : nullptr, key);
  } catch (const std::exception& e) {
    state->addresses.leave(key, true);
    ::close(fd);
    auto* sys = dynamic_cast<const boost::system::system_error*>(&e);
    trouble.failed("cannot serve connection: " + (sys ? ioErrorText(sys->code()) : std::string(e.what())));
    return;
  }
  // From here the connection owns its place in the budget.
  try {
    beast::error_code aec;
    conn->socket().assign(sock.v6 ? tcp::v6() : tcp::v4(), fd, aec);
    if (aec) {
      ::close(fd);
      trouble.failed("cannot serve connection: " + errnoText(aec.value()));
      return;
    }
    Fd handle(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!handle) {
      trouble.failed("cannot serve connection: " + errnoText(errno));
      return;
    }
    const uint64_t id = nextId;
    std::lock_guard<std::mutex> lock(state->mu);
    auto& entry = state->live[id];
    entry.shutdownHandle = std::move(handle);
    try {
      entry.thread = std::thread([s = state, id, c = std::move(conn)]() mutable {
        c->run();
        c.reset();
        s->connectionEnded(id);
      });
    } catch (...) {
      state->live.erase(id);
      throw;
    }
    trouble.succeeded();
  } catch (const boost::system::system_error& e) {
    trouble.failed("cannot serve connection: " + ioErrorText(e.code()));
  } catch (const std::exception& e) {
    trouble.failed(std::string("cannot serve connection: ") + e.what());
  }
}

void Server::Impl::acceptFrom(ListeningSocket& sock) {
  // A few at a time, so that one busy socket does not starve the others.
  for (int i = 0; i < 64; ++i) {
    int fd = ::accept4(sock.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EWOULDBLOCK || err == EAGAIN) return;
      trouble.failed("accept tcp: " + errnoText(err));
      return;
    }
    startConnection(fd, sock);
    reap();
  }
}

Status Server::Impl::acceptLoop(const std::atomic<bool>* externalStop) {
  std::vector<pollfd> fds;
  for (auto& s : sockets) fds.push_back({s->acceptor.native_handle(), POLLIN, 0});
  fds.push_back({state->wake.get(), POLLIN, 0});
  for (;;) {
    reap();
    if (stopping.load() || (externalStop != nullptr && externalStop->load())) return okStatus();
    for (auto& p : fds) p.revents = 0;
    // An outside stop flag is only looked at now and then.
    int rc = ::poll(fds.data(), fds.size(), externalStop != nullptr ? 100 : -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Error("accept tcp: poll: " + errnoText(errno));
    }
    if (fds.back().revents & POLLIN) {
      uint64_t n;
      (void)!::read(state->wake.get(), &n, sizeof n);
    }
    for (size_t i = 0; i < sockets.size(); ++i) {
      if (fds[i].revents & (POLLIN | POLLERR)) acceptFrom(*sockets[i]);
    }
  }
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {
  // A peer that goes away mid-reply must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  impl_->state->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
}

Server::~Server() { stop(); }

Result<int> Server::listen(const Endpoint& endpoint) {
  if (!impl_->state->wake) return Error("listen tcp: eventfd: " + errnoText(errno));
  auto sock = std::make_unique<ListeningSocket>(impl_->ioc);
  FLOE_TRY(bindEndpoint(*sock, endpoint));
  int port = sock->acceptor.local_endpoint().port();
  impl_->sockets.push_back(std::move(sock));
  if (impl_->state->options.onListening) impl_->state->options.onListening(port);
  return port;
}

void Server::start() {
  impl_->acceptThread = std::thread([impl = impl_.get()] {
    Status st = impl->acceptLoop(nullptr);
    if (!st.ok()) log::line("http: " + st.error().message());
  });
}

Status Server::serveUntil(const std::atomic<bool>* stop) {
  Status st = impl_->acceptLoop(stop);
  this->stop();
  return st;
}

void Server::drain() { impl_->state->draining.store(true); }

int Server::busy() const { return impl_->state->busy.load(); }

void Server::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->stopping.store(true);
  uint64_t one = 1;
  (void)!::write(impl_->state->wake.get(), &one, sizeof one);
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  for (auto& s : impl_->sockets) {
    beast::error_code ec;
    s->acceptor.close(ec);
  }
  ServingState& state = *impl_->state;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    for (auto& [id, live] : state.live) {
      if (live.shutdownHandle) ::shutdown(live.shutdownHandle.get(), SHUT_RDWR);
    }
  }
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(state.mu);
      for (auto& [id, live] : state.live) threads.push_back(std::move(live.thread));
      state.live.clear();
      state.ended.clear();
    }
    if (threads.empty()) break;
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
}

Status listenAndServe(const ServerOptions& options, Handler handler) {
  Server server(options, std::move(handler));
  auto port = server.listen({options.host, options.port, options.tls});
  if (!port.ok()) return port.error();
  Status st = server.serveUntil(options.stop.get());
  if (!st.ok()) return st;
  return Error("http: Server closed");
}

}  // namespace floe::http
