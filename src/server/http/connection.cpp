// The connection loop: one request after another on one socket, each
// operation under its deadline, the handler run between reading the request
// and completing its reply.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>

#include "common/log.h"
#include "common/strings.h"
#include "metrics/server_metrics.h"
#include "server/http/chunked.h"
#include "server/http/server_internal.h"

namespace floe::http::detail {

// A deadline `d` from now; zero or less means none, as with the usual server settings.
Clock::time_point after(std::chrono::milliseconds d) {
  if (d.count() <= 0) return Clock::time_point::max();
  return Clock::now() + d;
}

namespace {

constexpr const char* kMalformedChunk = "malformed chunked encoding";
// The first byte of every TLS connection: a handshake record.
constexpr unsigned char kTlsHandshakeRecord = 0x16;

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

std::string ioErrorText(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream || ec == net::error::eof ||
      ec == net::ssl::error::stream_truncated) {
    return "unexpected EOF";
  }
  if (ec.category() == boost::system::system_category()) return errnoText(ec.value());
  return ec.message();
}

std::string errnoText(int err) { return lowerFirst(std::strerror(err)); }

Result<size_t> ServerRequest::readBody(char* buf, size_t n) { return conn_.readBody(buf, n); }
void ServerRequest::startLongTransfer() { conn_.startLongTransfer(); }

Connection::~Connection() {
  releaseLargeHeader();
  state_->addresses.leave(addressKey_, pending_);
}

void Connection::endPending() {
  if (!pending_) return;
  pending_ = false;
  state_->addresses.endPending(addressKey_);
}

void Connection::startLongTransfer() {
  longTransfer_ = true;
  // Only an upload body has a floor: a download's pace is also the store's.
  if (!bodyDone()) floor_.start(options_.minTransferRate, options_.minRateWindow);
  endPending();
}

template <class Start>
beast::error_code Connection::runWithDeadline(Clock::time_point deadline, Start start, size_t* bytes) {
  beast::error_code result;
  size_t transferred = 0;
  bool done = false;
  if (deadline == Clock::time_point::max()) stream_.expires_never();
  else stream_.expires_at(deadline);
  // Operations that transfer report a count; the handshake and shutdown do not.
  start([&](beast::error_code ec, size_t n = 0) {
    result = ec;
    transferred = n;
    done = true;
  });
  ioc_.restart();
  while (!done && ioc_.run_one() != 0) {
  }
  // Let the cancelled deadline timer finish too, so that nothing is left
  // pending between operations.
  ioc_.restart();
  ioc_.poll();
  if (!done) result = net::error::operation_aborted;
  if (bytes != nullptr) *bytes = transferred;
  return result;
}

Result<size_t> Connection::readBody(char* buf, size_t n) {
  if (bodyError_) return *bodyError_;
  if (!parser_ || bodyDone()) return size_t{0};
  if (n == 0) return size_t{0};
  if (continuePending()) {
    continueSent_ = true;
    // A reply already under way makes the interim answer meaningless.
    if (response_ == nullptr || !response_->committed()) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      Status st = writeAll({net::buffer(kContinue, sizeof kContinue - 1)});
      if (!st.ok()) {
        bodyError_ = st.error();
        return *bodyError_;
      }
      // The client sends its body only now.
      bodyDeadline_ = after(options_.bodyTimeout);
    }
  }
  // A long transfer fails only when nothing moves for the stall timeout
  // (each call that waits starts that time afresh) or it falls below its
  // floor. Any other body must be in by the body deadline, and the whole
  // request by the read deadline.
  Clock::time_point deadline = longTransfer_ ? after(options_.stallTimeout) : std::min(readDeadline_, bodyDeadline_);
  auto got = readBodyBytes(buf, n, deadline);
  if (!got.ok()) return got;
  bodyRead_ += static_cast<int64_t>(*got);
  if (bodyDone()) {
    finishBody();
    floor_.stop();
    endPending();
  }
  return got;
}

void Connection::startBody() {
  body_ = BodyState{};
  ahead_.clear();
  aheadOff_ = 0;
  if (parser_->is_done()) return;  // no body, or an empty one
  if (parser_->chunked()) {
    body_.stage = BodyStage::kChunkSize;
  } else if (auto cl = parser_->content_length()) {
    body_.stage = BodyStage::kLength;
    body_.left = *cl;
  } else {
    return;  // a request without framing has no body
  }
  // What the header read took beyond the header is the body's beginning.
  auto data = buffer_.data();
  ahead_.resize(data.size());
  net::buffer_copy(net::buffer(ahead_), data);
  buffer_.consume(buffer_.size());
}

void Connection::finishBody() {
  if (aheadOff_ < ahead_.size()) {
    size_t rest = ahead_.size() - aheadOff_;
    auto room = buffer_.prepare(rest);
    net::buffer_copy(room, net::buffer(ahead_.data() + aheadOff_, rest));
    buffer_.commit(rest);
  }
  ahead_.clear();
  ahead_.shrink_to_fit();
  aheadOff_ = 0;
}

Error Connection::failBody(Error e) {
  bodyError_ = e;
  broken_ = true;
  return e;
}

Result<size_t> Connection::receive(char* buf, size_t n, Clock::time_point deadline) {
  if (!floor_.active()) return tls_ ? receiveTls(buf, n, deadline) : receivePlain(buf, n, deadline);
  const auto start = Clock::now();
  Clock::time_point until = deadline;
  bool floorBinds = false;
  if (start + floor_.allowance() < until) {
    until = start + floor_.allowance();
    floorBinds = true;
  }
  auto got = tls_ ? receiveTls(buf, n, until) : receivePlain(buf, n, until);
  const auto end = Clock::now();
  if (!got.ok()) {
    if (floorBinds && end >= until) return Error(kBelowMinimumRate);
    return got;
  }
  if (!floor_.waited(end - start, *got)) return Error(kBelowMinimumRate);
  return got;
}

Result<size_t> Connection::receivePlain(char* buf, size_t n, Clock::time_point deadline) {
  const int fd = stream_.socket().native_handle();
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, MSG_DONTWAIT);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return Error("unexpected EOF");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(errnoText(errno));
    int timeoutMs = -1;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Error("i/o timeout");
      timeoutMs = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, timeoutMs);
    if (rc < 0 && errno != EINTR) return Error(errnoText(errno));
    if (rc == 0) return Error("i/o timeout");
  }
}

Result<size_t> Connection::receiveTls(char* buf, size_t n, Clock::time_point deadline) {
  // The library may hold decrypted bytes already, so the socket alone
  // cannot tell whether any have arrived: the read goes through its stream.
  size_t got = 0;
  auto ec = runWithDeadline(
      deadline, [&](auto&& handler) { tls_->async_read_some(net::buffer(buf, n), std::move(handler)); }, &got);
  if (ec) {
    broken_ = true;
    return Error(ioErrorText(ec));
  }
  return got;
}

Result<size_t> Connection::takeBody(char* buf, size_t n, Clock::time_point deadline) {
  if (aheadOff_ < ahead_.size()) {
    size_t k = std::min(n, ahead_.size() - aheadOff_);
    std::memcpy(buf, ahead_.data() + aheadOff_, k);
    aheadOff_ += k;
    return k;
  }
  return receive(buf, n, deadline);
}

Status Connection::readFramingLine(std::string* line, size_t limit, Clock::time_point deadline) {
  line->clear();
  for (;;) {
    // Look for the line's end in what was read ahead.
    const char* start = ahead_.data() + aheadOff_;
    size_t avail = ahead_.size() - aheadOff_;
    const void* lf = avail > 0 ? std::memchr(start, '\n', avail) : nullptr;
    size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : avail;
    if (line->size() + take > limit + 2) return Error(kMalformedChunk);
    line->append(start, take);
    aheadOff_ += take;
    if (lf) {
      if (line->size() < 2 || (*line)[line->size() - 2] != '\r') return Error(kMalformedChunk);
      line->resize(line->size() - 2);
      return okStatus();
    }
    // Nothing left ahead: read a little more framing (and whatever body
    // bytes follow it, which the next take hands out first).
    ahead_.resize(kFramingRead);
    aheadOff_ = 0;
    auto got = receive(ahead_.data(), ahead_.size(), deadline);
    if (!got.ok()) {
      ahead_.clear();
      return got.error();
    }
    ahead_.resize(*got);
  }
}

Result<size_t> Connection::readBodyBytes(char* buf, size_t n, Clock::time_point deadline) {
  std::string line;
  for (;;) {
    switch (body_.stage) {
      case BodyStage::kDone:
        return size_t{0};
      case BodyStage::kLength:
      case BodyStage::kChunkData: {
        auto got = takeBody(buf, static_cast<size_t>(std::min<uint64_t>(n, body_.left)), deadline);
        if (!got.ok()) return failBody(got.error());
        body_.left -= *got;
        if (body_.left == 0) body_.stage = body_.stage == BodyStage::kLength ? BodyStage::kDone : BodyStage::kChunkEnd;
        return got;
      }
      case BodyStage::kChunkEnd: {
        if (Status st = readFramingLine(&line, 0, deadline); !st.ok()) return failBody(st.error());
        if (!line.empty()) return failBody(Error(kMalformedChunk));
        body_.stage = BodyStage::kChunkSize;
        break;
      }
      case BodyStage::kChunkSize: {
        if (Status st = readFramingLine(&line, kMaxChunkLine, deadline); !st.ok()) return failBody(st.error());
        auto size = parseChunkSizeLine(line);
        if (!size) return failBody(Error(kMalformedChunk));
        body_.left = *size;
        body_.stage = *size == 0 ? BodyStage::kTrailer : BodyStage::kChunkData;
        break;
      }
      case BodyStage::kTrailer: {
        // Trailer fields are checked and dropped; an empty line ends the body.
        if (Status st = readFramingLine(&line, kMaxChunkLine, deadline); !st.ok()) return failBody(st.error());
        body_.trailerBytes += line.size() + 2;
        if (body_.trailerBytes > kMaxTrailerBytes) return failBody(Error("chunked trailer too large"));
        if (line.empty()) {
          body_.stage = BodyStage::kDone;
          return size_t{0};
        }
        if (!validTrailerField(line)) return failBody(Error(kMalformedChunk));
        break;
      }
    }
  }
}

Status Connection::writeAll(const std::vector<net::const_buffer>& buffers) {
  if (broken_ && !stream_.socket().is_open()) return Error("use of closed network connection");
  beast::error_code ec;
  if (longTransfer_) {
    // Piece by piece, each under the stall timeout from its start.
    size_t total = 0;
    for (const auto& b : buffers) total += b.size();
    size_t sent = 0;
    while (!ec && sent < total) {
      std::vector<net::const_buffer> rest;
      size_t skip = sent;
      for (const auto& b : buffers) {
        if (skip >= b.size()) {
          skip -= b.size();
          continue;
        }
        rest.push_back(b + skip);
        skip = 0;
      }
      size_t n = 0;
      ec = runWithDeadline(
          after(options_.stallTimeout),
          [&](auto&& handler) { onStream([&](auto& s) { s.async_write_some(rest, std::move(handler)); }); }, &n);
      sent += n;
    }
  } else {
    ec = runWithDeadline(writeDeadline_, [&](auto&& handler) {
      onStream([&](auto& s) { net::async_write(s, buffers, std::move(handler)); });
    });
  }
  if (ec) {
    broken_ = true;
    return Error("write: " + ioErrorText(ec));
  }
  return okStatus();
}

bool Connection::takeLargeHeader() {
  if (holdsLargeHeader_) return true;
  std::atomic<int>& large = state_->largeHeaders;
  if (options_.maxLargeHeaders > 0 && large.fetch_add(1) >= options_.maxLargeHeaders) {
    large.fetch_sub(1);
    return false;
  }
  if (options_.maxLargeHeaders <= 0) large.fetch_add(1);
  holdsLargeHeader_ = true;
  return true;
}

void Connection::releaseLargeHeader() {
  if (!holdsLargeHeader_) return;
  holdsLargeHeader_ = false;
  state_->largeHeaders.fetch_sub(1);
}

Connection::Next Connection::readRequestHeader(bool first) {
  longTransfer_ = false;
  floor_.stop();
  releaseLargeHeader();
  // Back to one read's worth unless what the last request left needs more.
  if (buffer_.size() <= kReadBuffer) buffer_.max_size(kReadBuffer);
  if (buffer_.size() == 0) {
    // Before the first byte of a request, on a fresh connection as between
    // requests, the connection may idle only so long.
    size_t n = 0;
    auto ec = runWithDeadline(
        after(options_.idleTimeout.count() > 0 ? options_.idleTimeout : options_.readTimeout),
        [&](auto&& handler) {
          onStream([&](auto& s) { s.async_read_some(buffer_.prepare(4096), std::move(handler)); });
        },
        &n);
    if (ec) return Next::kQuiet;
    buffer_.commit(n);
  }
  // A kept-alive connection that begins its next request counts again
  // among those of its address still sending one (a fresh one counts from
  // its start).
  if (!pending_) {
    if (!state_->addresses.beginPending(addressKey_)) {
      replyAndClose(503, "too many requests in progress from this address", "Retry-After: 1\r\n");
      return Next::kClose;
    }
    pending_ = true;
  }
  // The header reads take what room the buffer has; a small one would cut a
  // large header into tiny reads. Taken only once a request comes: a
  // connection that merely waits holds a few KiB.
  if (buffer_.capacity() < kReadBuffer) buffer_.reserve(kReadBuffer);
  // From the first byte: the whole request under the read timeout, its
  // header under the (shorter) header timeout.
  readDeadline_ = after(options_.readTimeout);
  auto headerDeadline = std::min(readDeadline_, after(options_.headerTimeout));
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  parser_->body_limit(boost::none);
  auto readHeader = [&] {
    return runWithDeadline(headerDeadline, [&](auto&& handler) {
      onStream([&](auto& s) { bhttp::async_read_header(s, buffer_, *parser_, std::move(handler)); });
    });
  };
  auto ec = readHeader();
  if (ec == bhttp::error::buffer_overflow) {
    // The header fills the read buffer: it may go on to the header limit
    // only while few others do, so that a flood of large headers cannot
    // hold more than a bounded amount of memory. The parser has taken
    // nothing yet and goes on where it stopped.
    if (!takeLargeHeader()) {
      replyAndClose(503, "too many large request headers at once");
      return Next::kClose;
    }
    buffer_.max_size(kMaxHeaderBytes + kReadBuffer);
    ec = readHeader();
  }
  // A large header leaves a large buffer; the connection keeps only one
  // read's worth for the next request's header.
  if (buffer_.capacity() > 2 * kReadBuffer) {
    buffer_.shrink_to_fit();
    buffer_.reserve(kReadBuffer);
  }
  if (!ec) {
    startBody();
    return Next::kServe;
  }
  if (ec == bhttp::error::header_limit) {
    replyAndClose(431, "");
    return Next::kClose;
  }
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    replyAndClose(400, "");
    return Next::kClose;
  }
  return Next::kQuiet;
}

void Connection::replyAndClose(int status, std::string_view detail, std::string_view extraHeaders) {
  writeDeadline_ = after(options_.writeTimeout.count() > 0 ? std::min<std::chrono::milliseconds>(options_.writeTimeout, std::chrono::seconds(10))
                                                            : std::chrono::seconds(10));
  // Refusals of a body coding carry only the reason; others the status and it.
  std::string text = status == 501 ? std::string() : std::to_string(status) + " " + reasonPhrase(status);
  if (!detail.empty()) {
    if (!text.empty()) text += ": ";
    text += detail;
  }
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\n" + std::string(extraHeaders) +
                    "Connection: close\r\n\r\n" + text;
  (void)writeAll({net::buffer(out)});
  broken_ = true;
}

bool Connection::serveOne(bool first) {
  Next next = readRequestHeader(first);
  if (next != Next::kServe) return false;
  // In progress from here until its reply is complete: a stopping server
  // lets it finish.
  struct InProgress {
    std::atomic<int>& n;
    explicit InProgress(std::atomic<int>& c) : n(c) { n.fetch_add(1); }
    ~InProgress() { n.fetch_sub(1); }
  } inProgress(state_->busy);
  if (state_->draining.load()) {
    replyAndClose(503, "server is shutting down, retry later",
                  "Retry-After: " + std::to_string(options_.drainRetryAfterSeconds) + "\r\n");
    return false;
  }
  writeDeadline_ = after(options_.writeTimeout);
  bodyDeadline_ = after(options_.bodyTimeout);
  bodyError_.reset();
  expectContinue_ = false;
  continueSent_ = false;
  if (bodyDone()) endPending();

  bodyRead_ = 0;
  ServerRequest req(*this);
  const bool http11 = parser_->version >= 11;
  if (!prepareRequest(req, http11)) return false;

  ServerResponse w(*this, req.method_ == "HEAD", http11);
  response_ = &w;
  struct ResetResponse {
    ServerResponse*& p;
    ~ResetResponse() { p = nullptr; }
  } reset{response_};
  if (!parser_->keep_alive()) w.setCloseAfter();

  if (!runHandler(req, w)) return false;
  settleUnreadBody(req, w);
  endPending();
  // Counted before the reply completes: a client that has its answer finds
  // its request counted. A handler that wrote nothing answers 200.
  if (w.status() == 0) w.writeHeader(200);
  // Routes, not paths: the label set stays as small as the route table.
  metrics::server()
      .httpRequests.with({req.route_.empty() ? "none" : req.route_, metrics::statusClass(w.status())})
      .inc();
  // A stopping server keeps no connection open past the reply in progress.
  if (state_->draining.load()) w.setCloseAfter();
  w.finish();
  return !w.wantsClose() && !broken_;
}

bool Connection::prepareRequest(ServerRequest& req, bool http11) {
  req.remoteAddr_ = remote_;
  req.secure_ = tls_.has_value();
  req.method_ = parser_->method;
  req.target_ = parser_->target;
  if (!splitTarget(req.target_, &req.path_, &req.rawQuery_)) {
    replyAndClose(400, "");
    return false;
  }

  req.headers_ = std::move(parser_->headers);
  auto hosts = req.headers_.values("Host");
  if (http11 && hosts.empty()) {
    replyAndClose(400, "missing required Host header");
    return false;
  }
  if (hosts.size() > 1) {
    replyAndClose(400, "too many Host headers");
    return false;
  }

  // Only plain chunked framing is understood; a body in any other coding
  // could not be told apart from the next request.
  auto codings = req.headers_.values("Transfer-Encoding");
  if (!codings.empty() && (codings.size() != 1 || !equalFold(codings[0], "chunked"))) {
    replyAndClose(501, "Unsupported transfer encoding");
    return false;
  }
  if (parser_->chunked()) {
    req.contentLength_ = -1;
  } else if (auto cl = parser_->content_length()) {
    req.contentLength_ = static_cast<int64_t>(*cl);
  }
  std::string expect = req.headers_.get("Expect");
  if (equalFold(expect, "100-continue")) {
    expectContinue_ = http11 && !bodyDone();
    req.headers_.remove("Expect");
  } else if (!expect.empty()) {
    std::string out = "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)writeAll({net::buffer(out)});
    broken_ = true;
    return false;
  }
  return true;
}

bool Connection::runHandler(ServerRequest& req, ServerResponse& w) {
  try {
    state_->handler(req, w);
    return true;
  } catch (const std::exception& e) {
    log::line("http: panic serving " + remote_ + ": " + e.what());
  } catch (...) {
    log::line("http: panic serving " + remote_ + ": unknown exception");
  }
  broken_ = true;
  return false;
}

void Connection::settleUnreadBody(const ServerRequest& req, ServerResponse& w) {
  // A body the handler left unread: without the interim answer the client
  // has not sent it, otherwise a little of it is skipped to keep the
  // connection; a larger rest costs the connection.
  if (bodyDone() && !bodyFailed()) return;
  if (continuePending() || bodyFailed()) {
    w.setCloseAfter();
  } else if (!w.committed() &&
             (req.contentLength_ < 0 || req.contentLength_ - bodyRead_ < static_cast<int64_t>(kMaxDrainBytes))) {
    char scratch[16384];
    size_t drained = 0;
    while (drained <= kMaxDrainBytes) {
      auto n = readBody(scratch, sizeof scratch);
      if (!n.ok() || *n == 0) break;
      drained += *n;
    }
    if (!bodyDone() || bodyFailed()) w.setCloseAfter();
  } else {
    w.setCloseAfter();
  }
}

bool Connection::handshake() {
  // The first byte is looked at before the library takes it: a peer that
  // speaks plain HTTP to this port is told so in plain HTTP, rather than
  // getting a handshake failure it cannot read.
  const int fd = stream_.socket().native_handle();
  const auto until = after(options_.idleTimeout.count() > 0 ? options_.idleTimeout : options_.readTimeout);
  unsigned char firstByte = 0;
  for (;;) {
    ssize_t r = ::recv(fd, &firstByte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r == 1) break;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    int timeoutMs = -1;
    if (until != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      timeoutMs = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, timeoutMs);
    if (rc < 0 && errno != EINTR) return false;
    if (rc == 0) return false;
  }
  if (firstByte != kTlsHandshakeRecord) {
    // A request line begins with a method in capitals; anything else gets
    // no answer.
    if (firstByte >= 'A' && firstByte <= 'Z') {
      static const char kPlainRequest[] =
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
          "Content-Length: 48\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
      (void)runWithDeadline(after(std::chrono::seconds(10)), [&](auto&& handler) {
        net::async_write(stream_, net::buffer(kPlainRequest, sizeof kPlainRequest - 1), std::move(handler));
      });
    }
    return false;
  }
  tls_.emplace(stream_, tlsPair_->ctx);
  auto ec = runWithDeadline(
      after(options_.headerTimeout.count() > 0 ? options_.headerTimeout : options_.readTimeout),
      [&](auto&& handler) { tls_->async_handshake(net::ssl::stream_base::server, std::move(handler)); });
  if (ec) {
    broken_ = true;
    return false;
  }
  return true;
}

void Connection::closeGracefully() {
  beast::error_code ec;
  if (!stream_.socket().is_open()) return;
  auto until = Clock::now() + kLingerOnClose;
  if (tls_ && !broken_) {
    // The peer is told the stream ends here (a TLS peer reads the end of
    // the connection without it as a cut).
    (void)runWithDeadline(until, [&](auto&& handler) { tls_->async_shutdown(std::move(handler)); });
    if (!stream_.socket().is_open()) return;
  }
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    // Take what the peer still sends until it closes, for a short while.
    char scratch[16384];
    while (Clock::now() < until) {
      auto rc = runWithDeadline(until, [&](auto&& handler) {
        stream_.async_read_some(net::buffer(scratch), std::move(handler));
      });
      if (rc) break;
    }
  }
  stream_.socket().close(ec);
}

void Connection::run() noexcept {
  metrics::GaugeHold open(metrics::server().openConnections.get());
  try {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
      }
      remote_ = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
      remote_ += ":" + std::to_string(ep.port());
    }
    if (!tlsPair_ || handshake()) {
      for (bool first = true;; first = false) {
        bool more = serveOne(first);
        releaseLargeHeader();
        if (!more) break;
      }
    }
    closeGracefully();
  } catch (const std::exception& e) {
    log::line("http: connection from " + remote_ + " failed: " + e.what());
  } catch (...) {
    log::line("http: connection from " + remote_ + " failed");
  }
}

}  // namespace floe::http::detail
