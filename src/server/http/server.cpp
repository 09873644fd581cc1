// The HTTP/1.x server: one thread per connection, each with its own
// io_context so that every socket operation runs under a deadline (blocking
// socket calls would ignore them). Request bodies are streamed to the handler,
// replies are buffered only while small and otherwise sent chunked.
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <thread>

#include "common/log.h"
#include "common/strings.h"
#include "server/http/http.h"
#include "server/http/url.h"

namespace floe::http {
namespace {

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
constexpr size_t kFieldOverhead = 64;
// Replies up to this size finished by the handler go out with a computed
// Content-Length; beyond it the reply streams.
constexpr size_t kReplyBuffer = 64 * 1024;
// Socket reads go through a buffer of this size.
constexpr size_t kReadBuffer = 64 * 1024;
// What is read and thrown away of a body the handler left unread before the
// connection is given up instead.
constexpr size_t kMaxDrainBytes = 256 * 1024;
// How long a closing connection waits for the peer to take the last reply
// before the socket goes (closing with unread input would reset it and the
// peer could lose the reply).
constexpr auto kLingerOnClose = std::chrono::milliseconds(500);

// A deadline `d` from now; zero or less means none, as with the usual server settings.
Clock::time_point after(std::chrono::milliseconds d) {
  if (d.count() <= 0) return Clock::time_point::max();
  return Clock::now() + d;
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string errnoText(int err) { return lowerFirst(std::strerror(err)); }

std::string ioErrorText(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "i/o timeout";
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream ||
      ec == net::error::eof) {
    return "unexpected EOF";
  }
  if (ec.category() == boost::system::system_category()) return errnoText(ec.value());
  return ec.message();
}

std::string httpDate() {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string reasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: break;
  }
  auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  if (text.empty() || text.front() == '<') return "status code " + std::to_string(code);
  return std::string(text);
}

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The content type of a reply whose handler named none, judged from its first
// bytes the way browsers expect servers to label untyped content.
std::string detectContentType(std::string_view data) {
  data = data.substr(0, 512);
  size_t first = 0;
  while (first < data.size() &&
         (data[first] == ' ' || data[first] == '\t' || data[first] == '\n' || data[first] == '\r' ||
          data[first] == '\f')) {
    ++first;
  }
  std::string_view rest = data.substr(first);
  static const char* html[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",
                               "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P",
                               "<!--"};
  for (const char* tag : html) {
    std::string_view t(tag);
    if (hasPrefixFold(rest, t) && rest.size() > t.size() &&
        (rest[t.size()] == ' ' || rest[t.size()] == '>' || t == "<!--")) {
      return "text/html; charset=utf-8";
    }
  }
  if (rest.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  if (data.substr(0, 5) == "%PDF-") return "application/pdf";
  if (data.substr(0, 3) == std::string_view("\x1f\x8b\x08", 3)) return "application/x-gzip";
  if (data.substr(0, 4) == std::string_view("PK\x03\x04", 4)) return "application/zip";
  if (data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (data.substr(0, 3) == std::string_view("\xff\xd8\xff", 3)) return "image/jpeg";
  if (data.substr(0, 6) == "GIF87a" || data.substr(0, 6) == "GIF89a") return "image/gif";
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string sanitizeHeaderValue(std::string v) {
  // A line break in a value would start a header (or a body) of the caller's choosing.
  for (char& c : v) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return v;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}


// Parses one request straight into our own header list (the library's own
// field container caps a single value at 64 KiB) and hands body bytes to
// whatever buffer the reader of the body offers, so nothing is held.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Headers headers;
  size_t headerCharge = 0;
  // Where the next body bytes go.
  char* out = nullptr;
  size_t room = 0;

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
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  size_t take(beast::string_view body, beast::error_code& ec) {
    size_t n = std::min(room, body.size());
    if (n > 0) std::memcpy(out, body.data(), n);
    out += n;
    room -= n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }
};

class Connection;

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

class ServerResponse : public ResponseWriter {
 public:
  ServerResponse(Connection& conn, bool head, bool http11) : conn_(conn), head_(head), http11_(http11) {}

  Headers& headers() override { return handlerHeaders_; }
  void writeHeader(int status) override;
  Status write(std::string_view data) override;
  bool headerWritten() const override { return wroteHeader_; }
  Status flush() override;

  // After the handler returned: completes the reply. The connection decides
  // beforehand whether it stays open.
  void finish();
  bool committed() const { return committed_; }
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

class Connection {
 public:
  Connection(const ServerOptions& options, std::shared_ptr<const Handler> handler)
      : options_(options), handler_(std::move(handler)), stream_(ioc_) {}
  void startLongTransfer() { longTransfer_ = options_.stallTimeout.count() > 0; }

  tcp::socket& socket() { return stream_.socket(); }
  void run() noexcept;

  Result<size_t> readBody(char* buf, size_t n);
  Status writeAll(const std::vector<net::const_buffer>& buffers);
  bool bodyDone() const { return parser_ && parser_->is_done(); }
  bool bodyFailed() const { return bodyError_.has_value(); }
  bool continuePending() const { return expectContinue_ && !continueSent_; }
  void noContinue() { expectContinue_ = false; }

 private:
  enum class Next { kServe, kClose, kQuiet };

  void serve();
  Next readRequestHeader(bool first);
  bool serveOne(bool first);
  void replyAndClose(int status, std::string_view detail);
  void closeGracefully();
  // Runs the operation started by `start` to completion under `deadline`.
  template <class Start>
  beast::error_code runWithDeadline(Clock::time_point deadline, Start start, size_t* bytes = nullptr);

  ServerOptions options_;
  std::shared_ptr<const Handler> handler_;
  net::io_context ioc_{1};
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  int64_t bodyRead_ = 0;  // body bytes taken by the handler
  std::string remote_;
  Clock::time_point readDeadline_{};
  Clock::time_point writeDeadline_{};
  bool expectContinue_ = false;
  bool continueSent_ = false;
  ServerResponse* response_ = nullptr;
  std::optional<Error> bodyError_;
  bool broken_ = false;  // the socket can no longer carry a request
  bool longTransfer_ = false;  // this request's body moves under the stall timeout
};

Result<size_t> ServerRequest::readBody(char* buf, size_t n) { return conn_.readBody(buf, n); }
void ServerRequest::startLongTransfer() { conn_.startLongTransfer(); }

template <class Start>
beast::error_code Connection::runWithDeadline(Clock::time_point deadline, Start start, size_t* bytes) {
  beast::error_code result;
  size_t transferred = 0;
  bool done = false;
  if (deadline == Clock::time_point::max()) stream_.expires_never();
  else stream_.expires_at(deadline);
  start([&](beast::error_code ec, size_t n) {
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
  if (!parser_ || parser_->is_done()) return size_t{0};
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
    }
  }
  for (;;) {
    parser_->out = buf;
    parser_->room = n;
    beast::error_code ec;
    if (longTransfer_) {
      // One socket read at a time, each with the stall timeout from now:
      // only a connection on which nothing moves fails.
      ec = runWithDeadline(after(options_.stallTimeout), [&](auto&& handler) {
        bhttp::async_read_some(stream_, buffer_, *parser_, std::move(handler));
      });
    } else {
      ec = runWithDeadline(readDeadline_, [&](auto&& handler) {
        bhttp::async_read(stream_, buffer_, *parser_, std::move(handler));
      });
    }
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = n - parser_->room;
    parser_->out = nullptr;
    parser_->room = 0;
    bodyRead_ += static_cast<int64_t>(got);
    if (ec) {
      bodyError_ = Error(ioErrorText(ec));
      broken_ = true;
      if (got > 0) return got;
      return *bodyError_;
    }
    if (got > 0) return got;
    if (parser_->is_done()) return size_t{0};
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
          [&](auto&& handler) { stream_.async_write_some(rest, std::move(handler)); }, &n);
      sent += n;
    }
  } else {
    ec = runWithDeadline(writeDeadline_, [&](auto&& handler) {
      net::async_write(stream_, buffers, std::move(handler));
    });
  }
  if (ec) {
    broken_ = true;
    return Error("write: " + ioErrorText(ec));
  }
  return okStatus();
}

void ServerResponse::writeHeader(int status) {
  if (wroteHeader_) return;
  wroteHeader_ = true;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  sentHeaders_ = handlerHeaders_;
  std::string cl = sentHeaders_.get("Content-Length");
  if (!cl.empty()) {
    bool valid = cl.size() <= 18;
    for (char c : cl) valid = valid && c >= '0' && c <= '9';
    if (valid) {
      declaredLength_ = std::stoll(cl);
    } else {
      log::line("http: invalid Content-Length of " + quote(cl));
      sentHeaders_.remove("Content-Length");
    }
  }
  // The framing is ours to choose.
  sentHeaders_.remove("Transfer-Encoding");
  if (equalFold(sentHeaders_.get("Connection"), "close")) closeAfter_ = true;
}

Status ServerResponse::write(std::string_view data) {
  if (failed_) return *failed_;
  if (!wroteHeader_) writeHeader(200);
  if (!bodyAllowedForStatus(status_)) {
    return Error("http: request method or response status code does not allow body");
  }
  if (data.empty()) return okStatus();
  if (declaredLength_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declaredLength_) {
    return Error("http: wrote more than the declared Content-Length");
  }
  written_ += static_cast<int64_t>(data.size());
  if (!committed_) {
    if (pending_.size() + data.size() <= kReplyBuffer) {
      pending_.append(data);
      return okStatus();
    }
    FLOE_TRY(commit(false));
  }
  if (pending_.size() + data.size() <= kReplyBuffer) {
    pending_.append(data);
    return okStatus();
  }
  std::string head = std::move(pending_);
  pending_.clear();
  return sendBody(head, data);
}

Status ServerResponse::flush() {
  if (failed_) return *failed_;
  if (!wroteHeader_) writeHeader(200);
  if (!committed_) return commit(false);
  if (pending_.empty()) return okStatus();
  std::string head = std::move(pending_);
  pending_.clear();
  return sendBody(head, {});
}

Status ServerResponse::sendBody(std::string_view a, std::string_view b) {
  if (failed_) return *failed_;
  if (head_ || framing_ == Framing::kNone || a.size() + b.size() == 0) return okStatus();
  std::vector<net::const_buffer> bufs;
  char size[32];
  if (framing_ == Framing::kChunked) {
    int len = std::snprintf(size, sizeof size, "%zx\r\n", a.size() + b.size());
    bufs.push_back(net::buffer(size, static_cast<size_t>(len)));
  }
  if (!a.empty()) bufs.push_back(net::buffer(a.data(), a.size()));
  if (!b.empty()) bufs.push_back(net::buffer(b.data(), b.size()));
  if (framing_ == Framing::kChunked) bufs.push_back(net::buffer("\r\n", 2));
  Status st = conn_.writeAll(bufs);
  if (!st.ok()) failed_ = st.error();
  return st;
}

Status ServerResponse::commit(bool final) {
  committed_ = true;
  Headers& h = sentHeaders_;
  const bool bodyAllowed = bodyAllowedForStatus(status_);
  std::string extra;
  auto addExtra = [&](std::string_view name, std::string_view value) {
    extra.append(name);
    extra += ": ";
    extra.append(value);
    extra += "\r\n";
  };

  if (!h.has("Date")) addExtra("Date", httpDate());
  if (declaredLength_ >= 0) {
    framing_ = Framing::kLength;
  } else if (final && bodyAllowed && (!head_ || written_ > 0)) {
    framing_ = Framing::kLength;
    addExtra("Content-Length", std::to_string(written_));
  } else if (!bodyAllowed || head_) {
    framing_ = Framing::kNone;
  } else if (http11_) {
    framing_ = Framing::kChunked;
  } else {
    framing_ = Framing::kUntilClose;
    closeAfter_ = true;
  }
  if (!h.has("Content-Type") && bodyAllowed && !pending_.empty()) {
    addExtra("Content-Type", detectContentType(pending_));
  }
  if (framing_ == Framing::kChunked) addExtra("Transfer-Encoding", "chunked");
  if (!h.has("Connection")) {
    if (closeAfter_) addExtra("Connection", "close");
    else if (!http11_) addExtra("Connection", "keep-alive");
  }

  std::string out = http11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(status_);
  out += ' ';
  out += reasonPhrase(status_);
  out += "\r\n";
  for (const auto& [name, value] : h.all()) {
    if (!validHeaderName(name)) continue;
    out += canonicalHeaderKey(name);
    out += ": ";
    out += sanitizeHeaderValue(value);
    out += "\r\n";
  }
  out += extra;
  out += "\r\n";

  std::string body = std::move(pending_);
  pending_.clear();
  if (head_ || framing_ == Framing::kNone || body.empty()) {
    Status st = conn_.writeAll({net::buffer(out)});
    if (!st.ok()) failed_ = st.error();
    return st;
  }
  if (framing_ == Framing::kChunked) {
    // The header and the first chunk in one go.
    char size[32];
    int len = std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    out.append(size, static_cast<size_t>(len));
    Status st = conn_.writeAll({net::buffer(out), net::buffer(body), net::buffer("\r\n", 2)});
    if (!st.ok()) failed_ = st.error();
    return st;
  }
  Status st = conn_.writeAll({net::buffer(out), net::buffer(body)});
  if (!st.ok()) failed_ = st.error();
  return st;
}

void ServerResponse::finish() {
  if (!wroteHeader_) writeHeader(200);
  if (!committed_) {
    (void)commit(true);
  } else {
    if (!pending_.empty()) {
      std::string head = std::move(pending_);
      pending_.clear();
      (void)sendBody(head, {});
    }
    if (framing_ == Framing::kChunked && !failed_ && !head_) {
      Status st = conn_.writeAll({net::buffer("0\r\n\r\n", 5)});
      if (!st.ok()) failed_ = st.error();
    }
  }
  if (failed_ || shortBody()) closeAfter_ = true;
}

Connection::Next Connection::readRequestHeader(bool first) {
  longTransfer_ = false;
  if (buffer_.size() == 0) {
    // Before the first byte of a request, on a fresh connection as between
    // requests, the connection may idle only so long.
    size_t n = 0;
    auto ec = runWithDeadline(
        after(options_.idleTimeout.count() > 0 ? options_.idleTimeout : options_.readTimeout),
        [&](auto&& handler) { stream_.async_read_some(buffer_.prepare(4096), std::move(handler)); }, &n);
    if (ec) return Next::kQuiet;
    buffer_.commit(n);
  }
  // From the first byte: the whole request under the read timeout, its
  // header under the (shorter) header timeout.
  readDeadline_ = after(options_.readTimeout);
  auto headerDeadline = std::min(readDeadline_, after(options_.headerTimeout));
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  parser_->body_limit(boost::none);
  auto ec = runWithDeadline(headerDeadline, [&](auto&& handler) {
    bhttp::async_read_header(stream_, buffer_, *parser_, std::move(handler));
  });
  // A large header leaves a large buffer; the connection keeps only what the
  // body reads need.
  if (buffer_.capacity() > 2 * kReadBuffer) {
    buffer_.shrink_to_fit();
    buffer_.reserve(kReadBuffer);
  }
  if (!ec) return Next::kServe;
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

void Connection::replyAndClose(int status, std::string_view detail) {
  writeDeadline_ = after(options_.writeTimeout.count() > 0 ? std::min<std::chrono::milliseconds>(options_.writeTimeout, std::chrono::seconds(10))
                                                            : std::chrono::seconds(10));
  // Refusals of a body coding carry only the reason; others the status and it.
  std::string text = status == 501 ? std::string() : std::to_string(status) + " " + reasonPhrase(status);
  if (!detail.empty()) {
    if (!text.empty()) text += ": ";
    text += detail;
  }
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
  (void)writeAll({net::buffer(out)});
  broken_ = true;
}

bool Connection::serveOne(bool first) {
  Next next = readRequestHeader(first);
  if (next != Next::kServe) return false;
  writeDeadline_ = after(options_.writeTimeout);
  bodyError_.reset();
  expectContinue_ = false;
  continueSent_ = false;

  bodyRead_ = 0;
  ServerRequest req(*this);
  req.remoteAddr_ = remote_;
  req.method_ = parser_->method;
  req.target_ = parser_->target;
  const bool http11 = parser_->version >= 11;

  // The target: origin form "/path?query", absolute form "http://host/path",
  // or "*" (answered by the multiplexer).
  std::string_view target = req.target_;
  if (target != "*") {
    std::string_view pathPart = target;
    if (target.empty() || target[0] != '/') {
      size_t scheme = target.find("://");
      if (scheme == std::string_view::npos || scheme == 0) {
        replyAndClose(400, "");
        return false;
      }
      std::string_view afterHost = target.substr(scheme + 3);
      size_t slash = afterHost.find_first_of("/?");
      pathPart = slash == std::string_view::npos ? std::string_view() : afterHost.substr(slash);
    }
    size_t q = pathPart.find('?');
    if (q != std::string_view::npos) {
      req.rawQuery_ = std::string(pathPart.substr(q + 1));
      pathPart = pathPart.substr(0, q);
    }
    auto decoded = unescape(pathPart, EscapeMode::kPath);
    if (!decoded) {
      replyAndClose(400, "");
      return false;
    }
    req.path_ = std::move(*decoded);
  } else {
    req.path_ = "*";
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
    expectContinue_ = http11 && !parser_->is_done();
    req.headers_.remove("Expect");
  } else if (!expect.empty()) {
    std::string out = "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)writeAll({net::buffer(out)});
    broken_ = true;
    return false;
  }

  ServerResponse w(*this, req.method_ == "HEAD", http11);
  response_ = &w;
  struct ResetResponse {
    ServerResponse*& p;
    ~ResetResponse() { p = nullptr; }
  } reset{response_};
  if (!parser_->keep_alive()) w.setCloseAfter();

  try {
    (*handler_)(req, w);
  } catch (const std::exception& e) {
    log::line("http: panic serving " + remote_ + ": " + e.what());
    broken_ = true;
    return false;
  } catch (...) {
    log::line("http: panic serving " + remote_ + ": unknown exception");
    broken_ = true;
    return false;
  }

  // A body the handler left unread: without the interim answer the client
  // has not sent it, otherwise a little of it is skipped to keep the
  // connection; a larger rest costs the connection.
  if (!bodyDone() || bodyFailed()) {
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
  w.finish();
  return !w.wantsClose() && !broken_;
}

void Connection::closeGracefully() {
  beast::error_code ec;
  if (!stream_.socket().is_open()) return;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    // Take what the peer still sends until it closes, for a short while.
    auto until = Clock::now() + kLingerOnClose;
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
  try {
    // The reads take what room the buffer has; a small one would cut a large
    // body into tiny reads.
    buffer_.reserve(kReadBuffer);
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
    for (bool first = true;; first = false) {
      if (!serveOne(first)) break;
    }
    closeGracefully();
  } catch (const std::exception& e) {
    log::line("http: connection from " + remote_ + " failed: " + e.what());
  } catch (...) {
    log::line("http: connection from " + remote_ + " failed");
  }
}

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
  if (port.size() > 5 || std::stoi(port) > 65535) {
    return Error("listen tcp: address " + port + ": invalid port");
  }
  return static_cast<uint16_t>(std::stoi(port));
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
    if (count_ > 1) log::line("http: accepting again after " + std::to_string(count_) + " connections failed or refused");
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
  const bool v6Socket = v6;
  auto shared = std::make_shared<const Handler>(std::move(handler));
  auto live = std::make_shared<std::atomic<int>>(0);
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
      auto conn = std::make_unique<Connection>(options, shared);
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
