// A small HTTP/1.1 server on a loopback port for floesend's tests: it records
// every request (headers, body, and whether a chunked body ended with its
// last chunk) and answers with what the test scripted.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace floe::testing {

struct FakeRequest {
  std::string method;
  std::string target;  // as sent, still percent-encoded
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  bool chunked = false;
  bool bodyComplete = false;  // the body ended properly (last chunk / full length)
  std::string header(const std::string& name) const;  // case-insensitive; "" if absent
  bool hasHeader(const std::string& name) const;
};

struct FakeResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class FakeServer {
 public:
  // Called once the request has been read. `readBody` false: called after the
  // headers only, and the connection is closed after the reply (like a server
  // refusing an upload without reading it).
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Routes match the path (target without its query) exactly.
  void route(const std::string& path, Handler handler, bool readBody = true);
  // A peer that stops on this path: after the request's header (its body is
  // never read) it sends the reply's header and the first `replyBytes` of
  // the handler's body, its Content-Length still promising all of it, or
  // with nullopt nothing at all; then it neither reads nor sends, the
  // connection open, until the server goes.
  void stallingRoute(const std::string& path, Handler handler, std::optional<size_t> replyBytes);
  // Fallback for paths without a route (defaults to 404).
  void fallback(Handler handler);

  int port() const { return port_; }
  std::string url() const;  // http://127.0.0.1:PORT
  std::vector<FakeRequest> requests();  // everything received so far
  // Waits until `n` requests have been handled completely.
  bool waitForRequests(size_t n, int timeoutMs = 10000);

 private:
  void acceptLoop();
  void serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> openFds_;
  struct Route {
    Handler handler;
    bool readBody;
    bool stall = false;
    std::optional<size_t> replyBytes;
  };
  std::map<std::string, Route> routes_;
  Handler fallback_;
  std::vector<FakeRequest> requests_;
};

}  // namespace floe::testing
