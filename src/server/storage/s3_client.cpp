#include "server/storage/s3_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include "common/bounded_queue.h"
#include "common/encoding.h"
#include "common/strings.h"
#include "server/storage/s3_sigv4.h"

namespace floe::s3 {

namespace {

using Clock = std::chrono::steady_clock;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensureCurl() { static CurlGlobal once; }

}  // namespace

// Easy handles with their live connection, handed out one per request. At
// most maxIdle handles wait between requests; one idle longer than
// maxIdleSeconds is closed by the janitor, so no socket lingers on a server
// that forgot it long ago.
class HandlePool {
 public:
  explicit HandlePool(TransportOptions o) : opts_(o), janitor_([this] { janitorLoop(); }) {}
  ~HandlePool() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    janitor_.join();
    for (auto& i : idle_) curl_easy_cleanup(i.handle);
  }

  CURL* acquire() {
    {
      std::lock_guard<std::mutex> l(mu_);
      pruneLocked();
      if (!idle_.empty()) {
        CURL* h = idle_.back().handle;  // the most recently used connection is the least likely to be stale
        idle_.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* h, bool reusable) {
    if (!reusable) {
      curl_easy_cleanup(h);
      return;
    }
    std::vector<CURL*> drop;
    {
      std::lock_guard<std::mutex> l(mu_);
      idle_.push_back({h, Clock::now()});
      while (idle_.size() > opts_.maxIdleConnections) {
        drop.push_back(idle_.front().handle);
        idle_.pop_front();
      }
    }
    cv_.notify_all();
    for (CURL* d : drop) curl_easy_cleanup(d);
  }

  size_t idle() const {
    std::lock_guard<std::mutex> l(mu_);
    return idle_.size();
  }

  long maxIdleSeconds() const { return opts_.maxIdleSeconds; }

 private:
  struct Idle {
    CURL* handle;
    Clock::time_point since;
  };

  void pruneLocked() {
    auto limit = Clock::now() - std::chrono::seconds(opts_.maxIdleSeconds);
    while (!idle_.empty() && idle_.front().since <= limit) {
      curl_easy_cleanup(idle_.front().handle);
      idle_.pop_front();
    }
  }

  void janitorLoop() {
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      if (idle_.empty()) {
        cv_.wait(l);
      } else {
        cv_.wait_until(l, idle_.front().since + std::chrono::seconds(opts_.maxIdleSeconds));
      }
      pruneLocked();
    }
  }

  TransportOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;
  bool stop_ = false;
  std::thread janitor_;
};

namespace {

// One handle of the pool for the length of one request. It goes back when the
// lease ends: kept for the next request once keep() confirmed that the
// request completed, closed otherwise (its connection is in an unknown state).
class HandleLease {
 public:
  explicit HandleLease(HandlePool& pool) : pool_(pool), h_(pool.acquire()) {}
  ~HandleLease() {
    if (!h_) return;
    // The options pointing into the request's frame go before the handle waits for another.
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, nullptr);
    pool_.release(h_, reusable_);
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;

  CURL* get() const { return h_; }
  void keep(bool reusable) { reusable_ = reusable; }

 private:
  HandlePool& pool_;
  CURL* h_;
  bool reusable_ = false;
};

}  // namespace

std::string Response::header(std::string_view lowerName) const {
  for (const auto& [k, v] : headers) {
    if (k == lowerName) return v;
  }
  return "";
}

std::string xmlUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "quot") out += '"';
    else if (ent == "amp") out += '&';
    else if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "apos") out += '\'';
    else if (!ent.empty() && ent[0] == '#') {
      unsigned long cp = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X')
                             ? std::strtoul(std::string(ent.substr(2)).c_str(), nullptr, 16)
                             : std::strtoul(std::string(ent.substr(1)).c_str(), nullptr, 10);
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    } else {
      out += s[i];
      continue;
    }
    i = semi;
  }
  return out;
}

std::string xmlText(std::string_view xml, std::string_view localName) {
  size_t pos = 0;
  while ((pos = xml.find('<', pos)) != std::string_view::npos) {
    size_t nameStart = pos + 1;
    if (nameStart < xml.size() && (xml[nameStart] == '/' || xml[nameStart] == '?' || xml[nameStart] == '!')) {
      pos = nameStart;
      continue;
    }
    size_t nameEnd = xml.find_first_of(" \t\r\n/>", nameStart);
    if (nameEnd == std::string_view::npos) return "";
    std::string_view name = xml.substr(nameStart, nameEnd - nameStart);
    size_t colon = name.find(':');
    if (colon != std::string_view::npos) name = name.substr(colon + 1);
    size_t close = xml.find('>', nameEnd);
    if (close == std::string_view::npos) return "";
    if (name != localName) {
      pos = close;
      continue;
    }
    if (xml[close - 1] == '/') return "";  // <Name/>
    size_t end = xml.find("</", close + 1);
    if (end == std::string_view::npos) return "";
    return xmlUnescape(xml.substr(close + 1, end - close - 1));
  }
  return "";
}

Error storeError(const Response& resp, bool objectRequest) {
  std::string code = xmlText(resp.body, "Code");
  std::string message = xmlText(resp.body, "Message");
  if (code.empty()) {
    switch (resp.status) {
      case 301: code = "PermanentRedirect"; break;
      case 400: code = "BadRequest"; break;
      case 403: code = "AccessDenied"; message = "Access Denied."; break;
      case 404:
        code = objectRequest ? "NoSuchKey" : "NoSuchBucket";
        message = objectRequest ? "The specified key does not exist." : "The specified bucket does not exist.";
        break;
      case 405: code = "MethodNotAllowed"; break;
      case 409: code = "Conflict"; break;
      case 501: code = "NotImplemented"; break;
      case 503: code = "SlowDown"; break;
      default: code = "UnexpectedStatus"; break;
    }
  }
  if (message.empty()) message = strf("HTTP status %ld", resp.status);
  return Error(code + ": " + message);
}

Status validBucketName(const std::string& b) {
  bool ok = b.size() >= 3 && b.size() <= 63;
  for (size_t i = 0; ok && i < b.size(); ++i) {
    char c = b[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    bool inner = c == '.' || c == '-' || c == '_';
    if (!alnum && !(inner && i > 0 && i + 1 < b.size())) ok = false;
  }
  if (ok && b.find("..") != std::string::npos) ok = false;
  if (!ok) return Error("invalid bucket name " + quote(b));
  return okStatus();
}

Status validObjectName(const std::string& key) {
  if (key.empty()) return Error("object name cannot be empty");
  if (!validUtf8(key)) return Error("object name " + quote(key) + " is not valid UTF-8");
  return okStatus();
}

void Client::limitRequestsFor(long ms) {
  if (ms <= 0) {
    requestsEndBy_.store(0);
    return;
  }
  int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch()).count();
  requestsEndBy_.store(nowMs + ms);
}

Result<std::shared_ptr<Client>> Client::create(const std::string& endpoint, const std::string& accessKey,
                                               const std::string& secretKey, bool useSSL, TransportOptions options) {
  // host or host:port only: anything that could change where the request goes
  // or what path it asks for is refused before a request is made.
  auto bad = [&](const char* why) {
    return Error(strf("invalid endpoint %s: %s", quote(endpoint).c_str(), why));
  };
  if (endpoint.empty()) return bad("it is empty");
  if (endpoint.find("://") != std::string::npos) return bad("give a host name or host:port, without a scheme");
  std::string host = endpoint, port;
  if (host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return bad("unclosed '[' in an IPv6 address");
    std::string rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return bad("unexpected text after the IPv6 address");
      port = rest.substr(1);
      if (port.empty()) return bad("empty port");
    }
    host = host.substr(0, close + 1);
    if (host.size() < 3) return bad("empty IPv6 address");
    for (char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return bad("invalid IPv6 address");
    }
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (port.empty()) return bad("empty port");
    }
    if (host.empty()) return bad("empty host name");
    for (char c : host) {
      bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
      if (!ok) return bad("a host name may hold only letters, digits, '.', '-' and '_'");
    }
  }
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return bad("the port must be a number");
    long p = std::stol(port);
    if (p < 1 || p > 65535) return bad("the port must lie between 1 and 65535");
    // The default port is left out of Host, as HTTP clients and the store's verifier expect.
    if ((useSSL && p == 443) || (!useSSL && p == 80)) port.clear();
  }
  if (!options.caFile.empty()) {
    // Told now, not as a TLS failure at the first request.
    FILE* f = std::fopen(options.caFile.c_str(), "r");
    if (!f) return Error(strf("cannot read the CA file %s: %s", quote(options.caFile).c_str(), std::strerror(errno)));
    std::fclose(f);
  }
  ensureCurl();
  std::shared_ptr<Client> c(new Client());
  c->caFile_ = options.caFile;
  c->fixedRegion_ = options.region;
  c->scheme_ = useSSL ? "https" : "http";
  c->host_ = port.empty() ? host : host + ":" + port;
  c->accessKey_ = accessKey;
  c->secretKey_ = secretKey;
  c->ssl_ = useSSL;
  c->pool_ = std::make_unique<HandlePool>(options);
  c->options_ = options;
  return c;
}

Client::~Client() = default;

size_t Client::idleConnections() const { return pool_->idle(); }

namespace {

struct Transfer {
  Response resp;
  Client::Sink* sink = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  CURL* handle = nullptr;
  std::string_view body;
  const BodySource* source = nullptr;
  size_t sent = 0;
  bool sinkFailed = false;
  bool cancelled = false;
  std::optional<Error> sourceErr;
  size_t bodySize() const { return source ? static_cast<size_t>(source->size()) : body.size(); }
};

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->resp.headers.clear();  // a new answer (after 100 Continue)
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name = toLower(line.substr(0, colon));
    std::string value(trimSpace(line.substr(colon + 1)));
    t->resp.headers.emplace_back(std::move(name), std::move(value));
  }
  return size * n;
}

size_t onWrite(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (t->sink && status >= 200 && status < 300) {
    if (!t->sink->write(data, len)) {
      t->sinkFailed = true;
      return 0;
    }
    return len;
  }
  // Error answers are small XML documents; anything beyond this is noise.
  if (t->resp.body.size() < (1u << 20)) t->resp.body.append(data, len);
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = std::min(size * n, t->bodySize() - t->sent);
  if (t->source) {
    auto got = t->source->readAt(t->sent, buf, len);
    if (!got.ok() || (*got == 0 && len > 0)) {
      t->sourceErr = got.ok() ? Error("the part's spool file ended early") : got.error();
      return CURL_READFUNC_ABORT;
    }
    len = *got;
  } else {
    std::memcpy(buf, t->body.data() + t->sent, len);
  }
  t->sent += len;
  return len;
}

// A request on a reused connection that the server had closed is sent again
// by libcurl; it rewinds the body through this.
int onSeek(void* p, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(p);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->bodySize()) return CURL_SEEKFUNC_FAIL;
  t->sent = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  if ((t->sink && t->sink->cancelled()) || (t->cancel && t->cancel->load())) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

// curl's buffers, allocated for each transfer and freed at its end. A
// download reads into the receive buffer; every other answer is a few headers
// and a short XML body. A body, even one whole in memory, is copied piece by
// piece into the upload buffer before it is sent (libcurl copies a body given
// as POSTFIELDS the same way), so that buffer sets only the size of each
// send: every part in flight holds one, and sends larger than curl's smallest
// buffer (one TLS record) saved no CPU the server's benchmark could tell.
// Small buffers also leave less behind: freed into a thread's allocator arena
// below its trim threshold, a buffer stays resident after the upload.
constexpr long kDownloadBuffer = 256L * 1024;
constexpr long kAnswerBuffer = 16L * 1024;
constexpr long kUploadBuffer = 16L * 1024;

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& h) { list = curl_slist_append(list, h.c_str()); }
};

// The options of one request on handle h; everything they point at lives in
// the caller's frame for the length of the transfer.
void setTransferOptions(CURL* h, const Client::Request& req, const std::string& url, curl_slist* headers, Transfer& t,
                        char* errbuf, long maxAgeSeconds, const std::string& caFile) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // keys may hold "." and ".." segments
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, maxAgeSeconds);
  // Each pooled handle holds at most its own one connection; the pool bounds the total.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, req.method == "GET" ? kDownloadBuffer : kAnswerBuffer);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  if (t.sink || t.cancel) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  }

  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.bodySize()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
  } else if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data() ? req.body.data() : "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

}  // namespace

Result<Response> Client::performSigned(const Request& req, const std::string& region, Sink* sink) {
  std::string path = "/" + uriEncode(req.bucket, false);
  if (!req.key.empty()) path += "/" + uriEncode(req.key, true);
  std::string query = canonicalQuery(req.query);
  std::string url = scheme_ + "://" + host_ + path + (query.empty() ? "" : "?" + query);

  // Over plain HTTP the body is signed so that the store can tell a damaged
  // body from a sound one; TLS already protects it otherwise (and a part's
  // Content-MD5 lets the store check it either way).
  bool hasBody = !req.body.empty() || (req.source && req.source->size() > 0);
  std::string payloadHash;
  if (ssl_ && hasBody) {
    payloadHash = kUnsignedPayload;
  } else if (!req.payloadHash.empty()) {
    payloadHash = req.payloadHash;
  } else if (req.source) {
    Sha256 h;
    std::string buf(1 << 20, '\0');
    for (uint64_t at = 0; at < req.source->size();) {
      auto got = req.source->readAt(at, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), req.source->size() - at)));
      if (!got.ok()) return got.error();
      if (*got == 0) return Error("the part's spool file ended early");
      h.update(std::string_view(buf.data(), *got));
      at += *got;
    }
    payloadHash = h.hex();
  } else {
    payloadHash = sha256Hex(req.body);
  }
  std::string amzDate = amzDateNow();

  SigningRequest sr;
  sr.method = req.method;
  sr.canonicalUri = path;
  sr.query = req.query;
  sr.headers = req.headers;
  sr.headers.emplace_back("host", host_);
  sr.headers.emplace_back("x-amz-content-sha256", payloadHash);
  sr.headers.emplace_back("x-amz-date", amzDate);
  sr.payloadHash = payloadHash;
  Signature sig = signV4(sr, accessKey_, secretKey_, region, amzDate);

  HeaderList hl;
  // "Name:" alone would make curl drop the header (and the signature would
  // then name one that is not sent): an empty value is written "Name;".
  for (const auto& [k, v] : sr.headers) hl.add(v.empty() ? k + ";" : k + ": " + v);
  hl.add("Authorization: " + sig.authorization);
  hl.add("Expect:");  // no 100-continue round trip before each part
  if (req.method == "POST" && !req.body.empty()) {
    bool hasType = false;
    for (const auto& h : req.headers) hasType = hasType || equalFold(h.first, "content-type");
    if (!hasType) hl.add("Content-Type:");
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  HandleLease lease(*pool_);
  if (!lease.get()) return Error("failed to create a curl handle");
  Transfer t;
  t.sink = sink;
  t.cancel = req.cancel;
  t.handle = lease.get();
  t.body = req.body;
  t.source = req.source;
  setTransferOptions(lease.get(), req, url, hl.list, t, errbuf, pool_->maxIdleSeconds(), caFile_);
  // Set on every request: pooled handles keep what an earlier one set.
  curl_easy_setopt(lease.get(), CURLOPT_CONNECTTIMEOUT_MS, options_.connectTimeoutMs);
  curl_easy_setopt(lease.get(), CURLOPT_LOW_SPEED_LIMIT, options_.stallSeconds > 0 ? 1L : 0L);
  curl_easy_setopt(lease.get(), CURLOPT_LOW_SPEED_TIME, options_.stallSeconds);
  long totalMs = 0;
  if (int64_t endBy = requestsEndBy_.load(); endBy != 0) {
    int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch()).count();
    totalMs = static_cast<long>(std::max<int64_t>(1, endBy - nowMs));
  }
  if (req.limitMs > 0 && (totalMs == 0 || req.limitMs < totalMs)) totalMs = req.limitMs;
  curl_easy_setopt(lease.get(), CURLOPT_TIMEOUT_MS, totalMs);

  CURLcode rc = curl_easy_perform(lease.get());
  curl_easy_getinfo(lease.get(), CURLINFO_RESPONSE_CODE, &t.resp.status);
  lease.keep(rc == CURLE_OK);
  if (rc != CURLE_OK) {
    if (t.sinkFailed || t.cancelled) return Error("transfer cancelled");
    if (t.sourceErr) return *t.sourceErr;
    std::string why = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    // No connection, or one that failed before any answer: the store is not
    // reachable (what an operator can act on), not a refusal of this request.
    const bool unreachable = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                             rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_OPERATION_TIMEDOUT ||
                             (t.resp.status == 0 && (rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR ||
                                                     rc == CURLE_GOT_NOTHING || rc == CURLE_SSL_CONNECT_ERROR));
    return Error(strf("%s %s: %s", req.method.c_str(), url.c_str(), why.c_str()),
                 unreachable ? ErrorCode::kUnreachable : ErrorCode::kNone);
  }
  return std::move(t.resp);
}

namespace {

// Collects the location answer while letting the caller's stream cancel it.
struct CollectingSink : Client::Sink {
  explicit CollectingSink(Client::Sink* outer) : outer(outer) {}
  bool write(const char* data, size_t n) override {
    body.append(data, n);
    return body.size() < (1u << 20);
  }
  bool cancelled() override { return outer && outer->cancelled(); }
  Client::Sink* outer;
  std::string body;
};

}  // namespace

Result<std::string> Client::bucketRegion(const std::string& bucket) { return bucketRegion(bucket, nullptr); }

Result<std::string> Client::bucketRegion(const std::string& bucket, Sink* cancelFrom) {
  if (!fixedRegion_.empty()) return fixedRegion_;
  {
    std::lock_guard<std::mutex> l(regionMu_);
    auto it = regions_.find(bucket);
    if (it != regions_.end()) return it->second;
  }
  Request req{"GET", bucket, "", {{"location", ""}}, {}, {}};
  // GetBucketLocation itself is signed for us-east-1, which AWS accepts for it in every region.
  CollectingSink sink(cancelFrom);
  auto r = performSigned(req, "us-east-1", &sink);
  if (!r.ok()) return r.error();
  if (r->body.empty()) r->body = std::move(sink.body);
  std::string region;
  // A store that takes no us-east-1 signature at all names its own region in
  // the refusal; the lookup is asked again, signed for that region.
  std::string named = r->status == 400 && xmlText(r->body, "Code") == "AuthorizationHeaderMalformed"
                          ? xmlText(r->body, "Region")
                          : "";
  if (!named.empty()) {
    CollectingSink again(cancelFrom);
    r = performSigned(req, named, &again);
    if (!r.ok()) return r.error();
    if (r->body.empty()) r->body = std::move(again.body);
    region = named;
  }
  if (r->status == 200) {
    std::string located = xmlText(r->body, "LocationConstraint");
    if (located == "EU") located = "eu-west-1";
    if (!located.empty()) region = located;
  } else if (r->status == 404 && xmlText(r->body, "Code") == "NoSuchBucket") {
    // created later in the default region (or the one the store named)
  } else if (r->status == 403 && xmlText(r->body, "Code") == "AccessDenied") {
    // Credentials allowed to use a bucket are not always allowed to ask where
    // it is; the operations themselves then tell whether the default region serves.
  } else {
    return storeError(*r, false);
  }
  if (region.empty()) region = "us-east-1";
  std::lock_guard<std::mutex> l(regionMu_);
  regions_[bucket] = region;
  return region;
}

Result<Response> Client::perform(const Request& req, Sink* sink) {
  FLOE_TRY(validBucketName(req.bucket));
  auto region = bucketRegion(req.bucket, sink);
  if (!region.ok()) return region.error();
  return performSigned(req, *region, sink);
}

Result<bool> Client::bucketExists(const std::string& bucket, long limitMs) {
  Request req{"HEAD", bucket, "", {}, {}, {}};
  req.limitMs = limitMs;
  auto r = perform(req);
  if (!r.ok()) return r.error();
  if (r->status == 200) return true;
  if (r->status == 404) return false;
  return storeError(*r, false);
}

Status Client::createBucket(const std::string& bucket) {
  auto r = perform({"PUT", bucket, "", {}, {}, {}});
  if (!r.ok()) return r.error();
  if (r->status != 200) return storeError(*r, false);
  return okStatus();
}

Status Client::putObject(const std::string& bucket, const std::string& key, std::string_view body,
                         const std::string& contentType, const Headers& extra) {
  FLOE_TRY(validObjectName(key));
  Headers hs = {{"content-type", contentType}};
  hs.insert(hs.end(), extra.begin(), extra.end());
  auto r = perform({"PUT", bucket, key, {}, hs, body});
  if (!r.ok()) return r.error();
  if (r->status != 200) return storeError(*r, true);
  return okStatus();
}

Result<std::string> Client::createMultipartUpload(const std::string& bucket, const std::string& key,
                                                  const std::string& contentType, const Headers& extra) {
  FLOE_TRY(validObjectName(key));
  Headers hs = {{"content-type", contentType}};
  hs.insert(hs.end(), extra.begin(), extra.end());
  auto r = perform({"POST", bucket, key, {{"uploads", ""}}, hs, {}});
  if (!r.ok()) return r.error();
  if (r->status != 200) return storeError(*r, true);
  std::string id = xmlText(r->body, "UploadId");
  if (id.empty()) return Error("the store answered CreateMultipartUpload without an upload id");
  return id;
}

Result<std::string> Client::uploadPart(const std::string& bucket, const std::string& key, const std::string& uploadId,
                                       int partNumber, std::string_view body) {
  PartBody b;
  b.bytes = body;
  b.md5 = md5Base64(body);
  return uploadPart(bucket, key, uploadId, partNumber, b);
}

Result<std::string> Client::uploadPart(const std::string& bucket, const std::string& key, const std::string& uploadId,
                                       int partNumber, const PartBody& body, const std::atomic<bool>* cancel) {
  Request req{"PUT", bucket, key, {{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadId}}, {}, body.bytes};
  if (!body.md5.empty()) req.headers.emplace_back("content-md5", body.md5);
  req.source = body.source;
  req.payloadHash = body.sha256;
  req.cancel = cancel;
  auto r = perform(req);
  if (!r.ok()) return r.error();
  if (r->status != 200) return storeError(*r, true);
  std::string etag = r->header("etag");
  if (etag.empty()) return Error(strf("the store answered part %d without an ETag", partNumber));
  return etag;
}

Status Client::completeMultipartUpload(const std::string& bucket, const std::string& key, const std::string& uploadId,
                                       const std::vector<std::string>& etags) {
  std::string xml = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (size_t i = 0; i < etags.size(); ++i) {
    xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + escapeMarkup(etags[i], MarkupQuotes::kXML) +
           "</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  auto r = perform({"POST", bucket, key, {{"uploadId", uploadId}}, {{"content-type", "application/xml"}}, xml});
  if (!r.ok()) return r.error();
  if (r->status != 200) return storeError(*r, true);
  // The store may fail the assembly after it has sent 200 (it can take a long
  // time); the failure then comes in the body.
  if (!xmlText(r->body, "Code").empty() && r->body.find("CompleteMultipartUploadResult") == std::string::npos)
    return storeError(*r, true);
  return okStatus();
}

Result<std::vector<PartInfo>> Client::listParts(const std::string& bucket, const std::string& key,
                                                const std::string& uploadId) {
  FLOE_TRY(validObjectName(key));
  std::vector<PartInfo> parts;
  std::string marker;
  for (int page = 0; page < 100000; ++page) {
    Request req{"GET", bucket, key, {{"uploadId", uploadId}, {"max-parts", "1000"}}, {}, {}};
    if (!marker.empty()) req.query.emplace_back("part-number-marker", marker);
    auto r = perform(req);
    if (!r.ok()) return r.error();
    if (r->status != 200) return storeError(*r, true);
    std::string_view body = r->body;
    for (size_t at = body.find("<Part>"); at != std::string_view::npos; at = body.find("<Part>", at + 1)) {
      size_t end = body.find("</Part>", at);
      if (end == std::string_view::npos) break;
      std::string_view part = body.substr(at, end - at);
      PartInfo p;
      auto n = parseDigits(xmlText(part, "PartNumber"));
      auto size = parseDigits(xmlText(part, "Size"));
      if (!n || !size) return Error("the store's part listing holds a part without number or size");
      p.number = static_cast<int>(*n);
      p.size = *size;
      p.etag = xmlText(part, "ETag");
      parts.push_back(std::move(p));
    }
    if (xmlText(r->body, "IsTruncated") != "true") return parts;
    std::string next = xmlText(r->body, "NextPartNumberMarker");
    if (next.empty() || next == marker) return Error("the store's part listing does not advance");
    marker = next;
  }
  return Error("the store's part listing does not end");
}

namespace {
// x-amz-copy-source names the source as /bucket/key, percent-encoded like a path.
std::string copySource(const std::string& bucket, const std::string& key) {
  return "/" + uriEncode(bucket, false) + "/" + uriEncode(key, true);
}
}  // namespace

Status Client::copyObject(const std::string& bucket, const std::string& key, const std::string& sourceKey,
                          const std::string& contentType, const Headers& metadata) {
  FLOE_TRY(validObjectName(key));
  FLOE_TRY(validObjectName(sourceKey));
  Headers hs = {{"content-type", contentType},
                {"x-amz-copy-source", copySource(bucket, sourceKey)},
                {"x-amz-metadata-directive", "REPLACE"}};
  hs.insert(hs.end(), metadata.begin(), metadata.end());
  auto r = perform({"PUT", bucket, key, {}, hs, {}});
  if (!r.ok()) return r.error();
  if (r->status != 200) return storeError(*r, true);
  // Like the assembly of a multipart upload, a copy can fail after its 200.
  if (!xmlText(r->body, "Code").empty() && r->body.find("CopyObjectResult") == std::string::npos)
    return storeError(*r, true);
  return okStatus();
}

Result<std::string> Client::uploadPartCopy(const std::string& bucket, const std::string& key,
                                           const std::string& uploadId, int partNumber, const std::string& sourceKey,
                                           int64_t first, int64_t last) {
  FLOE_TRY(validObjectName(sourceKey));
  Headers hs = {{"x-amz-copy-source", copySource(bucket, sourceKey)},
                {"x-amz-copy-source-range", strf("bytes=%lld-%lld", static_cast<long long>(first),
                                                 static_cast<long long>(last))}};
  auto r = perform({"PUT", bucket, key, {{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadId}}, hs, {}});
  if (!r.ok()) return r.error();
  if (r->status != 200) return storeError(*r, true);
  std::string etag = xmlText(r->body, "ETag");
  if (etag.empty()) return storeError(*r, true);
  return etag;
}

Result<ObjectInfo> Client::headObjectInfo(const std::string& bucket, const std::string& key) {
  FLOE_TRY(validObjectName(key));
  FLOE_ASSIGN_OR_RETURN(Response r, perform({"HEAD", bucket, key, {}, {}, {}}));
  if (r.status != 200) return storeError(r, true);
  ObjectInfo info;
  auto v = parseDigits(r.header("content-length"));
  if (!v) return Error("the store answered HeadObject without a valid Content-Length");
  info.size = *v;
  info.etag = r.header("etag");
  constexpr std::string_view kMeta = "x-amz-meta-";
  for (const auto& [k, val] : r.headers) {
    if (k.rfind(kMeta, 0) == 0) info.metadata[k.substr(kMeta.size())] = val;
  }
  return info;
}

Result<std::vector<DeleteFailure>> Client::deleteObjects(const std::string& bucket,
                                                         const std::vector<std::string>& keys) {
  if (keys.size() > 1000) return Error("a multi-object delete takes at most 1000 keys");
  std::vector<DeleteFailure> failed;
  if (keys.empty()) return failed;
  // Quiet: the answer lists only the keys that failed.
  std::string xml = "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Quiet>true</Quiet>";
  for (const auto& k : keys) {
    FLOE_TRY(validObjectName(k));
    xml += "<Object><Key>" + escapeMarkup(k, MarkupQuotes::kXML) + "</Key></Object>";
  }
  xml += "</Delete>";
  // The store demands the body's MD5 for this one request.
  auto r = perform({"POST", bucket, "", {{"delete", ""}},
                    {{"content-type", "application/xml"}, {"content-md5", md5Base64(xml)}}, xml});
  if (!r.ok()) return r.error();
  if (r->status != 200) return storeError(*r, false);
  std::string_view body = r->body;
  for (size_t at = body.find("<Error>"); at != std::string_view::npos; at = body.find("<Error>", at + 1)) {
    size_t end = body.find("</Error>", at);
    if (end == std::string_view::npos) break;
    std::string_view e = body.substr(at, end - at);
    std::string code = xmlText(e, "Code"), message = xmlText(e, "Message");
    failed.push_back({xmlText(e, "Key"), message.empty() ? code : code + ": " + message});
  }
  return failed;
}

Status Client::abortMultipartUpload(const std::string& bucket, const std::string& key, const std::string& uploadId) {
  auto r = perform({"DELETE", bucket, key, {{"uploadId", uploadId}}, {}, {}});
  if (!r.ok()) return r.error();
  if (r->status != 204 && r->status != 200) return storeError(*r, true);
  return okStatus();
}

Result<int64_t> Client::headObject(const std::string& bucket, const std::string& key) {
  FLOE_TRY(validObjectName(key));
  FLOE_ASSIGN_OR_RETURN(Response r, perform({"HEAD", bucket, key, {}, {}, {}}));
  if (r.status != 200) return storeError(r, true);
  std::string len = r.header("content-length");
  auto v = parseDigits(len);
  if (!v) return Error("the store answered HeadObject without a valid Content-Length");
  return *v;
}

Status Client::deleteObject(const std::string& bucket, const std::string& key) {
  FLOE_TRY(validObjectName(key));
  auto r = perform({"DELETE", bucket, key, {}, {}, {}});
  if (!r.ok()) return r.error();
  if (r->status != 204 && r->status != 200) return storeError(*r, true);
  return okStatus();
}

namespace {

// The object's bytes, fetched by a transfer thread into a bounded buffer and
// handed to the reader; the transfer pauses while the buffer is full.
class ObjectStream : public ReadCloser, public Client::Sink {
 public:
  static constexpr size_t kMaxBuffered = 4u << 20;

  ObjectStream(std::shared_ptr<Client> c, std::string bucket, std::string key)
      : client_(std::move(c)), bucket_(std::move(bucket)), key_(std::move(key)) {}
  ~ObjectStream() override { (void)close(); }

  Result<size_t> read(char* buf, size_t n) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return Error("read from a closed object stream");
      if (!started_) {
        started_ = true;
        thread_ = std::thread([this] { run(); });
      }
    }
    size_t got = 0;
    while (got < n) {
      if (offset_ == current_.size()) {
        // Waits only while nothing has been copied yet.
        std::optional<std::string> next = got == 0 ? chunks_.pop() : chunks_.tryPop();
        if (!next) break;
        current_ = std::move(*next);
        offset_ = 0;
      }
      size_t take = std::min(n - got, current_.size() - offset_);
      std::memcpy(buf + got, current_.data() + offset_, take);
      got += take;
      offset_ += take;
    }
    // Closed by another thread while this one waited: never report that as the end.
    if (chunks_.cancelled()) return Error("read from a closed object stream");
    if (got > 0) return got;
    std::lock_guard<std::mutex> l(mu_);
    if (err_) return *err_;
    return size_t{0};
  }

  Status close() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      closed_ = true;
    }
    chunks_.cancel();
    if (thread_.joinable()) thread_.join();
    return okStatus();
  }

  bool write(const char* data, size_t n) override { return chunks_.push(std::string(data, n), n); }

  bool cancelled() override { return chunks_.cancelled(); }

 private:
  void run() {
    std::optional<Error> err;
    auto r = client_->perform({"GET", bucket_, key_, {}, {}, {}}, this);
    if (!r.ok()) {
      err = r.error();
    } else if (r->status != 200) {
      err = storeError(*r, true);
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      err_ = std::move(err);
    }
    chunks_.finish();
  }

  std::shared_ptr<Client> client_;
  std::string bucket_, key_;
  std::mutex mu_;  // started_, closed_ and err_
  BoundedQueue<std::string> chunks_{kMaxBuffered};  // weighed in bytes
  std::string current_;  // the chunk being read, from offset_ on
  size_t offset_ = 0;
  bool started_ = false, closed_ = false;
  std::optional<Error> err_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<ReadCloser>> Client::getObject(const std::string& bucket, const std::string& key) {
  FLOE_TRY(validBucketName(bucket));
  FLOE_TRY(validObjectName(key));
  return std::unique_ptr<ReadCloser>(std::make_unique<ObjectStream>(shared_from_this(), bucket, key));
}

}  // namespace floe::s3
