// The HTTP layer the handlers see: a request with a streaming body, a reply
// writer, handlers and the multiplexer. Semantics follow the common HTTP
// server conventions (a status is sent by the first write when none was set).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/io.h"

namespace floe::http {

// Header names compared without regard to letter case; several values per name.
class Headers {
 public:
  std::string get(std::string_view name) const;  // first value or ""
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  void set(std::string_view name, std::string value);  // replaces all values
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);
  // In insertion order, names as given.
  const std::vector<std::pair<std::string, std::string>>& all() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

class Request {
 public:
  virtual ~Request() = default;

  const std::string& method() const { return method_; }
  // The URL path, percent-decoded.
  const std::string& path() const { return path_; }
  // The request target as sent (path and query, still encoded).
  const std::string& target() const { return target_; }
  const std::string& rawQuery() const { return rawQuery_; }
  const Headers& headers() const { return headers_; }
  std::string header(std::string_view name) const { return headers_.get(name); }

  // First value of a query parameter, URL-decoded ("+" is a blank); "" when missing.
  std::string query(std::string_view name) const;
  // Value of the first cookie of that name.
  std::optional<std::string> cookie(std::string_view name) const;

  // The declared body length, or -1 when unknown (chunked).
  virtual int64_t contentLength() const = 0;
  // Reads up to n body bytes. Returns 0 only at the body's proper end; a body
  // that stops before its declared length or its last chunk is an error.
  // The first call answers "Expect: 100-continue". Errors read "unexpected
  // EOF" (the client stopped early) or "i/o timeout" (the read timeout).
  virtual Result<size_t> readBody(char* buf, size_t n) = 0;
  // The whole body, or an error when it is longer than `limit`.
  Result<std::string> readAll(size_t limit);
  // For a transfer of any length (an upload or a download body): from now on
  // this request's reads and writes are bounded by progress instead of by the
  // whole-request limits; each fails only when no byte has moved for the
  // server's stall timeout.
  virtual void startLongTransfer() {}
  // The peer as "host:port" ("[v6]:port" for IPv6), or "" when unknown.
  const std::string& remoteAddr() const { return remoteAddr_; }
  // Whether the request came over TLS.
  bool secure() const { return secure_; }

  // Set by the server when it builds the request.
  std::string method_, path_, target_, rawQuery_, remoteAddr_;
  bool secure_ = false;
  // The route pattern the multiplexer handed the request to; "" when none
  // (a redirect or 404 of its own). Requests are counted by it.
  std::string route_;
  Headers headers_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Reply headers, to be changed before the status is written.
  virtual Headers& headers() = 0;
  // Sends the status line and headers; later calls are ignored.
  virtual void writeHeader(int status) = 0;
  // Body bytes; writes status 200 first when no status was written. A reply
  // without Content-Length is sent chunked (or, for short replies completed
  // before the handler returns, with a computed length).
  virtual Status write(std::string_view data) = 0;
  // Ends a reply that cannot be completed: what was written goes out, then
  // the connection closes without the body's proper end (no last chunk, or
  // short of the declared length), so the client sees a cut transfer and
  // never mistakes a part for the whole. Later writes fail.
  virtual void abort() {}
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// Exact and subtree ("/x/") routes, longest match wins; redirects for missing
// trailing slashes of subtrees and for unclean paths; 404 otherwise.
class Mux {
 public:
  void handle(std::string pattern, Handler handler);
  void serve(Request& req, ResponseWriter& w) const;

 private:
  std::map<std::string, Handler> routes_;
};

// The plain error reply: text/plain; charset=utf-8, nosniff, message + "\n".
void error(ResponseWriter& w, std::string_view message, int status);

class TlsContext;

struct ServerOptions {
  std::string port = "8080";  // listened on all interfaces unless `host` is set
  // An IP address to listen on alone ("127.0.0.1", "::1"); "" for all.
  std::string host;
  // HTTPS on this port when set (every connection begins with a TLS handshake).
  std::shared_ptr<TlsContext> tls;
  std::chrono::milliseconds readTimeout = std::chrono::minutes(30);
  std::chrono::milliseconds writeTimeout = std::chrono::minutes(30);
  // Between requests of a keep-alive connection, and before the first byte
  // of a fresh connection.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
  // A request header must be complete this long after its first byte.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(60);
  // A body that is not a long transfer must be complete this long after its
  // header (or after the interim 100 Continue answer): a peer cannot hold a
  // connection for the whole read timeout by sending a byte now and then.
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(30);
  // Upload and download bodies (startLongTransfer) fail after this long
  // without a byte moving, instead of at the read and write timeouts.
  std::chrono::milliseconds stallTimeout = std::chrono::minutes(5);
  // The progress floor of those transfers: fewer than minTransferRate bytes
  // a second on average over a window of minRateWindow (windows counted from
  // the transfer's start) ends them. 0: no floor.
  int64_t minTransferRate = 0;
  std::chrono::milliseconds minRateWindow = std::chrono::minutes(1);
  // Connections served at once; a connection beyond it is answered 503 and
  // closed. 0: no limit.
  int maxConnections = 0;
  // The same per peer address (an IPv4 address, an IPv6 /64), and of those
  // the ones still sending a request header or a body that is not a long
  // transfer (a fresh connection counts as such until its request is in):
  // one address cannot take the whole connection budget. 0: no cap.
  int maxConnectionsPerAddress = 0;
  int maxPendingPerAddress = 0;
  // Requests whose header outgrows 64 KiB, at once: each may hold up to the
  // 1 MiB header limit; one beyond them is answered 503 and closed.
  int maxLargeHeaders = 64;
  // While the server stops (Server::drain), the Retry-After of its 503 answers.
  int drainRetryAfterSeconds = 30;
  // Told the port actually bound, once listening (port "0" picks a free one).
  std::function<void(int port)> onListening;
  // When set and it turns true, the accept loop ends, every connection is
  // ended and joined, and listenAndServe returns "http: Server closed".
  std::shared_ptr<const std::atomic<bool>> stop;
};

// Where one listening socket is. The limits and timeouts of the options
// apply to every socket of a server; `host`, `port` and `tls` to this one.
struct Endpoint {
  std::string host;                 // "" for all interfaces
  std::string port;                 // a number or a service name; "0" picks a free port
  std::shared_ptr<TlsContext> tls;  // null: plain HTTP
};

// Serves HTTP on one or more listening sockets, one thread per connection.
// The server owns every thread it starts: stop() (or the destructor) ends
// the accept loop and every connection and joins them all.
class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens (before start); returns the port bound. Errors read
  // like the usual ones ("listen tcp :8080: bind: address already in use").
  Result<int> listen(const Endpoint& endpoint);
  // Accepts on every socket listened on, on a thread of the server's own.
  void start();
  // Stops taking on work: from now on every request (on a new connection
  // or one already open) is answered 503 with Retry-After and its
  // connection closed; requests already being served go on.
  void drain();
  // Requests being served right now: their header is read and their reply
  // not yet complete. Connections that merely wait for one are not counted.
  int busy() const;
  // Stops accepting, ends every connection (a transfer still running fails
  // as if its peer had gone) and joins every thread. Idempotent.
  void stop();

  // The accept loop in the calling thread instead of start(): returns when
  // `stop` turns true (after stop()) or with an error of the listening
  // socket.
  Status serveUntil(const std::atomic<bool>* stop);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves plain HTTP (or HTTPS with options.tls) on options.host and
// options.port. Returns only with an error (for example the port is in use),
// or "http: Server closed" once options.stop turns true.
Status listenAndServe(const ServerOptions& options, Handler handler);

}  // namespace floe::http
