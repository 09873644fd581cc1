// The pieces of the HTTP server shared by its units: request parsing,
// response framing, the connection loop and the listener. Internal to the
// HTTP layer; handlers see only http.h.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/process.h"
#include "server/http/http.h"
#include "server/http/tls.h"

namespace floe::http {

struct TlsContext::Pair {
  boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_server};
  std::string description;  // for log lines
};

}  // namespace floe::http

namespace floe::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// A request header may take 1 MiB; the slack matches what common servers
// allow on top for the request line and line ends.
constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;
// What one header field costs us beyond its name and value (the list entry,
// two strings and their allocations, the list's spare room): charged against
// the same limit, so that a header of many short lines cannot pin many times
// its size in memory.
constexpr size_t kFieldOverhead = 128;
// Replies up to this size finished by the handler go out with a computed
// Content-Length; beyond it the reply streams.
constexpr size_t kReplyBuffer = 64 * 1024;
// Request headers are read through a buffer of this size (bodies go straight
// to their reader); a header that outgrows it needs one of the server's
// permits for large headers.
constexpr size_t kReadBuffer = 64 * 1024;
// Bytes the body reader takes from the socket at a time while it looks for
// chunk framing; body bytes themselves go straight into the reader's buffer.
constexpr size_t kFramingRead = 16 * 1024;
// A chunk-size line or the trailer fields of a chunked body may take this much.
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kMaxTrailerBytes = 64 * 1024;
// What is read and thrown away of a body the handler left unread before the
// connection is given up instead.
constexpr size_t kMaxDrainBytes = 256 * 1024;
// How long a closing connection waits for the peer to take the last reply
// before the socket goes (closing with unread input would reset it and the
// peer could lose the reply).
constexpr auto kLingerOnClose = std::chrono::milliseconds(500);
// What a transfer that broke its progress floor fails with.
constexpr const char* kBelowMinimumRate = "transfer below the minimum rate";

// A deadline `d` from now; zero or less means none, as with the usual server settings.
Clock::time_point after(std::chrono::milliseconds d);
// The system's text for an errno value, starting in lower case.
std::string errnoText(int err);
// The text of a socket or parser error as the handlers see it.
std::string ioErrorText(const beast::error_code& ec);

// ---- request parsing (request_parser.cpp) ----

// Parses one request header straight into our own header list (the
// library's own field container caps a single value at 64 KiB). The body is
// not parsed here: the connection reads it itself, straight into the
// handler's buffer.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Headers headers;
  size_t headerCharge = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view methodText, beast::string_view targetText, int v,
                       beast::error_code&) override {
    method = std::string(methodText);
    target = std::string(targetText);
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    headerCharge += name.size() + value.size() + kFieldOverhead;
    if (headerCharge > kMaxHeaderBytes) {
      ec = bhttp::error::header_limit;
      return;
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers.add(name, std::string(value));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  // Only the header is ever parsed: body bytes are never taken here.
  size_t on_body_impl(beast::string_view, beast::error_code& ec) override {
    ec = bhttp::error::need_buffer;
    return 0;
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override {
    ec = bhttp::error::need_buffer;
    return 0;
  }
  void on_finish_impl(beast::error_code&) override {}
};

// Splits a request target (origin form "/path?query", absolute form
// "http://host/path", or "*") into its decoded path and raw query. False for a
// target that is none of these or whose path has a bad escape.
bool splitTarget(std::string_view target, std::string* path, std::string* rawQuery);

// ---- response (response.cpp) ----

std::string reasonPhrase(int code);
bool bodyAllowedForStatus(int status);
// The content type of a reply whose handler named none, judged from its first
// bytes the way browsers expect servers to label untyped content.
std::string detectContentType(std::string_view data);

class Connection;

class ServerResponse : public ResponseWriter {
 public:
  ServerResponse(Connection& conn, bool head, bool http11) : conn_(conn), head_(head), http11_(http11) {}

  Headers& headers() override { return handlerHeaders_; }
  void writeHeader(int status) override;
  Status write(std::string_view data) override;
  void abort() override;

  // After the handler returned: completes the reply. The connection decides
  // beforehand whether it stays open.
  void finish();
  bool committed() const { return committed_; }
  int status() const { return status_; }
  bool wantsClose() const { return closeAfter_; }
  void setCloseAfter() { closeAfter_ = true; }
  // The handler finished with fewer bytes than it declared.
  bool shortBody() const {
    return !head_ && declaredLength_ >= 0 && bodyAllowedForStatus(status_) && written_ != declaredLength_;
  }

 private:
  enum class Framing { kLength, kChunked, kUntilClose, kNone };

  Status commit(bool final);
  Status sendBody(std::string_view a, std::string_view b);

  Connection& conn_;
  const bool head_;
  const bool http11_;
  Headers handlerHeaders_;
  Headers sentHeaders_;  // as they were when the status was written
  int status_ = 0;
  bool wroteHeader_ = false;
  bool committed_ = false;
  bool closeAfter_ = false;
  Framing framing_ = Framing::kNone;
  int64_t declaredLength_ = -1;
  int64_t written_ = 0;
  std::string pending_;
  std::optional<Error> failed_;
};

// ---- what the listener and its connections share (listener.cpp) ----

// The address a peer's connections count under: an IPv4 address (IPv4
// mapped into IPv6 included), or the /64 network of an IPv6 address, since
// one host commonly holds a whole /64.
std::string addressKey(const net::ip::address& address);

// Connections per peer address: those open, and among them those still
// sending a request header or a body that is not a long transfer.
class AddressBudget {
 public:
  AddressBudget(int maxOpen, int maxPending) : maxOpen_(maxOpen), maxPending_(maxPending) {}
  enum class Verdict { kAdmitted, kTooManyOpen, kTooManyPending };
  // A new connection, counted open and pending (its request is still to come).
  Verdict admit(const std::string& key);
  // A kept-alive connection begins its next request: false, and nothing
  // counted, when its address has too many pending already.
  bool beginPending(const std::string& key);
  void endPending(const std::string& key);
  // The connection goes; `pending` says whether it was still counted so.
  void leave(const std::string& key, bool pending);

 private:
  struct Counts {
    int open = 0;
    int pending = 0;
  };
  const int maxOpen_, maxPending_;  // 0: no cap
  std::mutex mu_;
  // An address is in the map while it has a connection open. Guarded by mu_.
  std::unordered_map<std::string, Counts> counts_;
};

// The progress floor of an upload body: the time the connection spends
// waiting for the peer's bytes, cut into windows of a fixed length, each of
// which must bring at least rate × length bytes. Only waiting counts: while
// the handler is busy with the store the peer cannot send, and a slow store
// must not read as a slow peer. One thread at a time (the connection's).
class RateFloor {
 public:
  void start(int64_t bytesPerSecond, std::chrono::milliseconds window) {
    active_ = bytesPerSecond > 0 && window.count() > 0;
    window_ = window;
    need_ = bytesPerSecond * window.count() / 1000;
    waited_ = Clock::duration::zero();
    moved_ = 0;
  }
  void stop() { active_ = false; }
  bool active() const { return active_; }
  // How long the next wait may last without breaking the floor: the rest of
  // this window while it is short, else that and the whole next window.
  Clock::duration allowance() const {
    Clock::duration left = window_ - waited_;
    return moved_ >= need_ ? left + window_ : left;
  }
  // Counts a wait of `waited` that brought n bytes; false when a window
  // ended short.
  bool waited(Clock::duration waited, size_t n) {
    waited_ += waited;
    while (waited_ >= window_) {
      if (moved_ < need_) return false;
      waited_ -= window_;
      moved_ = 0;
    }
    moved_ += static_cast<int64_t>(n);
    return true;
  }

 private:
  bool active_ = false;
  std::chrono::milliseconds window_{0};
  int64_t need_ = 0;
  Clock::duration waited_{};  // in the current window
  int64_t moved_ = 0;         // in the current window
};

// The state one Server shares with each of its connections.
struct ServingState {
  ServingState(ServerOptions o, Handler h)
      : options(std::move(o)),
        handler(std::move(h)),
        addresses(options.maxConnectionsPerAddress, options.maxPendingPerAddress) {}

  // The thread of connection `id` is about to end: it is to be joined.
  void connectionEnded(uint64_t id);

  const ServerOptions options;
  const Handler handler;
  std::atomic<int> largeHeaders{0};  // requests holding a header beyond kReadBuffer
  AddressBudget addresses;
  std::atomic<bool> draining{false};
  std::atomic<int> busy{0};  // requests between their header and the end of their reply

  struct Live {
    std::thread thread;
    // A descriptor of the connection's own socket, kept here so that the
    // socket can be shut down from outside however the connection closes
    // its descriptor (a timeout closes it inside the library): a number
    // the system has handed out again is never touched. Closed when the
    // connection ends.
    Fd shutdownHandle;
  };
  std::mutex mu;
  std::map<uint64_t, Live> live;  // guarded by mu: every connection thread not yet joined
  std::vector<uint64_t> ended;    // guarded by mu: threads that finished, to be joined
  Fd wake;                        // an eventfd: written when a thread ends or the server stops, read by the accept loop
};

// ---- connection (connection.cpp) ----

class ServerRequest : public Request {
 public:
  explicit ServerRequest(Connection& conn) : conn_(conn) {}
  int64_t contentLength() const override { return contentLength_; }
  Result<size_t> readBody(char* buf, size_t n) override;
  void startLongTransfer() override;

  int64_t contentLength_ = 0;

 private:
  Connection& conn_;
};

class Connection {
 public:
  // `tls` null for plain HTTP. The connection is counted in the address
  // budget under `addressKey` already and leaves it when it goes.
  Connection(std::shared_ptr<ServingState> state, uint64_t id, std::shared_ptr<TlsContext::Pair> tls,
             std::string addressKey)
      : state_(std::move(state)),
        options_(state_->options),
        id_(id),
        tlsPair_(std::move(tls)),
        addressKey_(std::move(addressKey)),
        stream_(ioc_) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // A stall timeout of zero leaves such a transfer without any time limit.
  void startLongTransfer();

  tcp::socket& socket() { return stream_.socket(); }
  void run() noexcept;

  Result<size_t> readBody(char* buf, size_t n);
  Status writeAll(const std::vector<net::const_buffer>& buffers);
  bool bodyDone() const { return body_.stage == BodyStage::kDone; }
  bool bodyFailed() const { return bodyError_.has_value(); }
  bool continuePending() const { return expectContinue_ && !continueSent_; }
  void noContinue() { expectContinue_ = false; }

 private:
  enum class Next { kServe, kClose, kQuiet };
  // Where the body reader stands in the request's framing.
  enum class BodyStage { kDone, kLength, kChunkSize, kChunkData, kChunkEnd, kTrailer };
  struct BodyState {
    BodyStage stage = BodyStage::kDone;
    uint64_t left = 0;  // of the whole body, or of the current chunk
    size_t trailerBytes = 0;
  };
  using TlsStream = net::ssl::stream<beast::tcp_stream&>;

  void serve();
  // The TLS handshake of a fresh connection; false when it is to close.
  bool handshake();
  Next readRequestHeader(bool first);
  // One request and its reply; false when the connection is to close.
  bool serveOne(bool first);
  // The request from the parsed header; false after refusing it.
  bool prepareRequest(ServerRequest& req, bool http11);
  // False when the handler threw: the connection is given up.
  bool runHandler(ServerRequest& req, ServerResponse& w);
  // Drains a little of a body the handler left unread, or marks the
  // connection to close.
  void settleUnreadBody(const ServerRequest& req, ServerResponse& w);
  void replyAndClose(int status, std::string_view detail, std::string_view extraHeaders = {});
  void closeGracefully();
  // Runs the operation started by `start` to completion under `deadline`.
  template <class Start>
  beast::error_code runWithDeadline(Clock::time_point deadline, Start start, size_t* bytes = nullptr);
  // Calls f with the stream requests travel on: the TLS stream, or the TCP one.
  template <class F>
  void onStream(F&& f) {
    if (tls_)
      f(*tls_);
    else
      f(stream_);
  }

  // The body is read by the connection itself once the header is parsed:
  // its bytes go from the socket straight into the handler's buffer, as
  // much as has arrived per read, under one deadline per call.
  void startBody();
  // Called once the body is complete: what was read beyond it belongs to
  // the next request.
  void finishBody();
  Result<size_t> readBodyBytes(char* buf, size_t n, Clock::time_point deadline);
  // One receive of what has arrived (at most n bytes), waiting for the
  // first byte until `deadline`. The end of the stream is an error here:
  // the body is not complete yet. Plain connections read the socket
  // directly; TLS ones through the library's stream.
  Result<size_t> receive(char* buf, size_t n, Clock::time_point deadline);
  Result<size_t> receivePlain(char* buf, size_t n, Clock::time_point deadline);
  Result<size_t> receiveTls(char* buf, size_t n, Clock::time_point deadline);
  // Body bytes: first those already read ahead, then the socket.
  Result<size_t> takeBody(char* buf, size_t n, Clock::time_point deadline);
  // One line of chunk framing (without its CRLF); `limit` bounds its length.
  Status readFramingLine(std::string* line, size_t limit, Clock::time_point deadline);
  // Marks the body (and the connection) failed with `e`, which it returns.
  Error failBody(Error e);

  // A permit for this request's large header: taken when the header
  // outgrows kReadBuffer, given back when the request is done.
  bool takeLargeHeader();
  void releaseLargeHeader();
  // This connection no longer counts as sending its request.
  void endPending();

  std::shared_ptr<ServingState> state_;
  const ServerOptions& options_;
  const uint64_t id_;
  std::shared_ptr<TlsContext::Pair> tlsPair_;
  const std::string addressKey_;
  bool pending_ = true;  // counted among its address's connections still sending a request
  bool holdsLargeHeader_ = false;
  net::io_context ioc_{1};
  beast::tcp_stream stream_;
  std::optional<TlsStream> tls_;  // over stream_, once the handshake is under way
  // One read, or with a large-header permit a whole header and one read: its
  // capacity would otherwise double past what the header limit lets in.
  beast::flat_buffer buffer_{kReadBuffer};
  std::optional<RequestParser> parser_;
  BodyState body_;
  // Bytes read from the socket but not yet consumed by the body reader.
  std::vector<char> ahead_;
  size_t aheadOff_ = 0;
  int64_t bodyRead_ = 0;  // body bytes taken by the handler
  std::string remote_;
  Clock::time_point readDeadline_{};
  Clock::time_point bodyDeadline_{};
  Clock::time_point writeDeadline_{};
  bool expectContinue_ = false;
  bool continueSent_ = false;
  ServerResponse* response_ = nullptr;
  std::optional<Error> bodyError_;
  bool broken_ = false;  // the socket can no longer carry a request
  bool longTransfer_ = false;  // this request's body moves under the stall timeout
  RateFloor floor_;            // of this request's upload body
};

}  // namespace floe::http::detail
