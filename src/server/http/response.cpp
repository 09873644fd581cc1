// Response framing: the status line and headers, the body by declared
// length, chunks or until close, reason phrases and content sniffing.
#include "common/encoding.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "server/http/server_internal.h"
#include "server/http/url.h"

namespace floe::http::detail {

namespace {

// Turns a handler's status, headers and body writes into one HTTP reply on the connection.
// writeHeader fixes a copy of the headers and any declared length but sends nothing; write gathers
// body bytes in pending_ until they outgrow kReplyBuffer, when commit chooses the framing and
// sends the head, and sendBody carries what follows. finish comes last: it sends what is still
// held, ends a chunked body and settles whether the connection must close. The first failed send
// is kept in failed_ and stops further body output.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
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

}  // namespace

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
  // Beast answers an unknown code with a text starting with '<', so 299 becomes "status code 299".
  auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  if (text.empty() || text.front() == '<') return "status code " + std::to_string(code);
  return std::string(text);
}

// Replies with these statuses end at the blank line; a client would take body bytes after it for
// the start of the next reply.
bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

std::string detectContentType(std::string_view data) {
  data = data.substr(0, 512);
  size_t first = 0;
  while (first < data.size() &&
         (data[first] == ' ' || data[first] == '\t' || data[first] == '\n' || data[first] == '\r' ||
          data[first] == '\f')) {
    ++first;
  }
  std::string_view rest = data.substr(first);
  // Entries must be upper case, because hasPrefixFold folds only the data.
  static const char* html[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",
                               "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P",
                               "<!--"};
  for (const char* tag : html) {
    std::string_view t(tag);
    // The byte after the tag must end it: "<b>" matches "<B" but "<bogus" does not. The strict
    // size test keeps that index in range.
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
    // Tab, line feed, form feed, carriage return and escape still count as text, as do bytes from
    // 0x80 up, so UTF-8 passes.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// The first call wins. Header changes the handler makes afterwards do not reach the reply, since
// commit reads only the copy taken here.
void ServerResponse::writeHeader(int status) {
  if (wroteHeader_) return;
  wroteHeader_ = true;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  sentHeaders_ = handlerHeaders_;
  std::string cl = sentHeaders_.get("Content-Length");
  if (!cl.empty()) {
    // Eighteen digits always fit in an int64_t, so the length cannot overflow.
    auto length = cl.size() <= 18 ? parseDigits(cl) : std::nullopt;
    if (length) {
      declaredLength_ = *length;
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
  // An oversized write is refused whole: with 10 declared and 8 written, 3 more bytes fail and
  // written_ stays 8.
  if (declaredLength_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declaredLength_) {
    return Error("http: wrote more than the declared Content-Length");
  }
  written_ += static_cast<int64_t>(data.size());
  if (!committed_) {
    if (pending_.size() + data.size() <= kReplyBuffer) {
      pending_.append(data);
      return okStatus();
    }
    // commit sends and empties pending_, so the new data is measured again below: a small piece is
    // held, one above kReplyBuffer goes straight out.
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

// Sends both pieces as one body part, or one chunk, without joining them in memory. The views must
// stay valid until writeAll returns.
Status ServerResponse::sendBody(std::string_view a, std::string_view b) {
  if (failed_) return *failed_;
  // The empty case matters for chunked framing, where a chunk of size zero would end the body
  // early.
  if (head_ || framing_ == Framing::kNone || a.size() + b.size() == 0) return okStatus();
  std::vector<net::const_buffer> bufs;
  char size[32];
  if (framing_ == Framing::kChunked) {
    // Chunk sizes are hexadecimal: 300 bytes give "12c".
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

// `final` means the handler is done, so written_ is the whole body length; otherwise more may
// follow.
Status ServerResponse::commit(bool final) {
  // Set before sending, so that a failed attempt is not followed by a second head.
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

  if (!h.has("Date")) addExtra("Date", formatHttpDate(now()));
  // A declared length takes precedence. Otherwise a finished 5-byte reply gets Content-Length: 5,
  // while a HEAD reply for which nothing was written gets no length, as the real size is unknown.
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
    // HTTP/1.0 has no chunks, so only the end of the connection can mark the end of the body.
    framing_ = Framing::kUntilClose;
    closeAfter_ = true;
  }
  // Sniffing needs the held bytes, so it must come before pending_ is moved out below.
  if (!h.has("Content-Type") && bodyAllowed && !pending_.empty()) {
    addExtra("Content-Type", detectContentType(pending_));
  }
  if (framing_ == Framing::kChunked) addExtra("Transfer-Encoding", "chunked");
  // Must follow the framing choice, which may have set closeAfter_.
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
    // A header with an invalid name is dropped without failing the reply.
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
  // A HEAD reply may announce a Content-Length here, but its held bytes are discarded.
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
  // Nothing has gone out yet, so the exact length can still be stated in the head.
  if (!committed_) {
    (void)commit(true);
  } else {
    if (!pending_.empty()) {
      std::string head = std::move(pending_);
      pending_.clear();
      (void)sendBody(head, {});
    }
    // The zero chunk tells the peer the body is complete, so it is withheld after a failed send.
    if (framing_ == Framing::kChunked && !failed_ && !head_) {
      Status st = conn_.writeAll({net::buffer("0\r\n\r\n", 5)});
      if (!st.ok()) failed_ = st.error();
    }
  }
  // With 10 bytes declared and 7 written, the peer would take the next reply's first bytes as the
  // missing 3; closing prevents that.
  if (failed_ || shortBody()) closeAfter_ = true;
}

}  // namespace floe::http::detail
