#include "fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace floe::testing {

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Buffered reading from a socket.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  // false at end of stream or error
  bool fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buf_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Returns the next line without its CRLF and keeps whatever was received after it for the next
  // call. If the stream ends first, it returns false and leaves `out` as it was.
  bool line(std::string& out) {
    for (;;) {
      size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        out = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return true;
      }
      if (!fill()) return false;
    }
  }
  // Appends to `out` instead of replacing it, so successive chunks build up one body. If the
  // stream ends early nothing is appended: a cut chunk adds none of its bytes.
  bool bytes(size_t n, std::string& out) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }

 private:
  int fd_;
  std::string buf_;
};

void sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a closed peer into
    // an error return, where SIGPIPE would kill the whole test process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

std::string FakeRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return "";
}

// Tells a missing header from one sent without a value, which header() cannot do.
bool FakeRequest::hasHeader(const std::string& name) const {
  for (const auto& h : headers) {
    if (lower(h.first) == lower(name)) return true;
  }
  return false;
}

FakeServer::FakeServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, so the kernel picks a free one; getsockname below reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0) {
    throw std::runtime_error("fake server: cannot listen");
  }
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  fallback_ = [](const FakeRequest&) { return FakeResponse{404, "text/plain", "404 page not found\n", {}}; };
  // Started last, since the thread uses the socket and the fallback set above.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeServer::~FakeServer() {
  // Set before the shutdown, so that the accept call it wakes sees a stop and does not retry.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // With the accept thread joined, no socket or worker can be added. The shutdown wakes workers
    // blocked in recv.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without holding the mutex, because each worker takes it to remove its socket before it
  // ends.
  for (auto& t : workers_) t.join();
  ::close(listenFd_);
}

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeServer::route(const std::string& path, Handler handler, bool readBody) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[path] = Route{std::move(handler), readBody, false, std::nullopt};
}

void FakeServer::stallingRoute(const std::string& path, Handler handler, std::optional<size_t> replyBytes) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[path] = Route{std::move(handler), false, true, replyBytes};
}

void FakeServer::fallback(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  fallback_ = std::move(handler);
}

std::vector<FakeRequest> FakeServer::requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool FakeServer::waitForRequests(size_t n, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (requests_.size() >= n) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void FakeServer::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeServer::serve(int fd) {
  Conn conn(fd);
  for (;;) {
    FakeRequest req;
    std::string line;
    if (!conn.line(line)) break;
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) break;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    bool ok = true;
    for (;;) {
      if (!conn.line(line)) {
        ok = false;
        break;
      }
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers.emplace_back(line.substr(0, colon), value);
    }
    if (!ok) break;

    std::string path = req.target.substr(0, req.target.find('?'));
    Route r{fallback_, true, false, std::nullopt};
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = routes_.find(path);
      if (it != routes_.end()) r = it->second;
    }

    bool keepOpen = r.readBody;
    if (r.readBody) {
      req.chunked = lower(req.header("Transfer-Encoding")) == "chunked";
      if (req.chunked) {
        for (;;) {
          if (!conn.line(line)) break;
          size_t size = std::stoul(line.substr(0, line.find(';')), nullptr, 16);
          if (size == 0) {
            // trailers, then the empty line
            while (conn.line(line) && !line.empty()) {
            }
            req.bodyComplete = true;
            break;
          }
          std::string crlf;
          if (!conn.bytes(size, req.body) || !conn.bytes(2, crlf)) break;
        }
      } else {
        std::string cl = req.header("Content-Length");
        size_t n = cl.empty() ? 0 : std::stoul(cl);
        req.bodyComplete = conn.bytes(n, req.body);
      }
      keepOpen = req.bodyComplete;
    }

    FakeResponse resp;
    if (!r.readBody || req.bodyComplete) resp = r.handler(req);
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
    }
    if (!r.readBody || req.bodyComplete) {
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reasonPhrase(resp.status) + "\r\n";
      out += "Content-Type: " + resp.contentType + "\r\n";
      for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
      if (!keepOpen) out += "Connection: close\r\n";
      out += "\r\n";
      if (r.stall) {
        if (r.replyBytes) sendAll(fd, out + resp.body.substr(0, *r.replyBytes));
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        break;
      }
      sendAll(fd, out + resp.body);
    }
    if (!keepOpen) break;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  }
  ::shutdown(fd, SHUT_WR);
  // Drain what the client still sends so that closing does not reset the reply.
  pollfd p{fd, POLLIN, 0};
  char sink[65536];
  while (::poll(&p, 1, 200) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace floe::testing
