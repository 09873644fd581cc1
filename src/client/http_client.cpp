#include "client/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

#include "client/rate_limit.h"
#include "common/json.h"
#include "common/strings.h"
#include "common/timefmt.h"

namespace floe::client {

namespace {

void globalInit() {
  // curl_global_init must not race with other curl use, so the first request does it once for all
  // threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

constexpr size_t kMaxErrorBody = 4096;
constexpr uint64_t kMaxSmallBody = uint64_t{64} << 20;

using Clock = std::chrono::steady_clock;

// What one exchange is: "taking data" (an upload body), "sending data" (a
// download), or a small request and its answer. Names the side that stopped
// when a transfer stalls.
enum class Kind { kSmall, kUpload, kDownload };

struct Exchange {
  Easy easy;
  Slist headers;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Kind kind = Kind::kSmall;
  std::chrono::milliseconds stall{0};
  // Progress as curl reports it, and when it last changed; reset too when
  // our own callbacks return, so that time spent producing the body or
  // storing what arrived never counts as the server's stall.
  curl_off_t moved = -1;
  Clock::time_point lastMove = Clock::now();
  bool bodyEnded = false;  // the upload body source has ended the body
  Clock::time_point bodyEndedAt;
  bool stalled = false;
  bool replyTooLate = false;
  std::string retryAfter;
};

// The URL as error texts show it: an API key in the query (which floesend
// never puts there itself) is a secret that must not end up in a terminal
// or a cron mail.
std::string shownURL(const std::string& url) {
  std::string out = url;
  size_t q = out.find('?');
  if (q == std::string::npos) return out;
  size_t pos = q;
  while (pos < out.size()) {
    size_t start = pos + 1;
    size_t end = out.find('&', start);
    if (end == std::string::npos) end = out.size();
    if (out.compare(start, 8, "api_key=") == 0 && end > start + 8) {
      out.replace(start + 8, end - start - 8, "xxxxx");
      end = start + 8 + 5;
    }
    pos = end;
  }
  return out;
}

size_t onHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * nmemb);
  // A new status line (after a 100 or a redirect) starts a new header block.
  if (line.rfind("HTTP/", 0) == 0) ex->retryAfter.clear();
  constexpr std::string_view kName = "retry-after:";
  if (line.size() > kName.size()) {
    bool match = true;
    for (size_t i = 0; i < kName.size() && match; ++i) {
      match = std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
    }
    if (match) ex->retryAfter = std::string(trimSpace(line.substr(kName.size())));
  }
  return size * nmemb;
}

int onProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(user);
  auto now = Clock::now();
  if (dlnow + ulnow != ex->moved) {
    ex->moved = dlnow + ulnow;
    ex->lastMove = now;
  }
  if (ex->kind == Kind::kUpload && ex->bodyEnded && dlnow == 0) {
    // The whole body went out: what is left is the server storing it.
    auto wait = std::max<std::chrono::milliseconds>(HttpClient::kReplyWait, ex->stall);
    if (now - ex->bodyEndedAt > wait) {
      ex->replyTooLate = true;
      return 1;
    }
    return 0;
  }
  if (ex->stall.count() > 0 && now - ex->lastMove > ex->stall) {
    ex->stalled = true;
    return 1;
  }
  return 0;
}

// Appends a header; false when curl could not take it.
bool addHeader(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

Result<std::unique_ptr<Exchange>> newExchange(const HttpSettings& settings, Kind kind, const std::string& url,
                                              const std::vector<HeaderField>& headers) {
  FLOE_TRY(checkHeaders(headers));
  globalInit();
  auto ex = std::make_unique<Exchange>();
  ex->easy.reset(curl_easy_init());
  if (!ex->easy) return Error("cannot create an HTTP handle");
  ex->kind = kind;
  ex->stall = settings.stallTimeout;
  CURL* c = ex->easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, ex->errbuf);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "floesend/1.0");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 0L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, ex.get());
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, ex.get());
  // The certificate is always verified, against the private CA when one is
  // named; a failure ends the exchange, never falls back.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings.caFile.c_str());
  // Nothing waits for a 100-continue that may never come.
  if (!addHeader(ex->headers, "Expect:")) return Error("cannot build the request headers");
  for (const auto& h : headers) {
    // curl drops "Name: " with nothing after it; "Name;" is its form for a header sent empty.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    if (!addHeader(ex->headers, line)) return Error("cannot build the request headers");
  }
  return ex;
}

// The failure of a transfer that did not complete, in the exchange's terms.
Error transportError(Exchange& ex, CURLcode rc, const char* method, const std::string& url, uint64_t bodyBytes) {
  std::string where = strf("%s %s", method, quote(shownURL(url)).c_str());
  if (ex.stalled) {
    const char* what = ex.kind == Kind::kUpload     ? "the server stopped taking data"
                       : ex.kind == Kind::kDownload ? "the server stopped sending data"
                                                    : "the server stopped answering";
    return Error(strf("%s: %s: nothing moved for %s (TRANSFER_STALL_TIMEOUT)", where.c_str(), what,
                      formatDuration(ex.stall).c_str()),
                 ErrorCode::kStalled);
  }
  if (ex.replyTooLate) {
    auto wait = std::max<std::chrono::milliseconds>(HttpClient::kReplyWait, ex.stall);
    return Error(strf("%s: the server did not answer within %s after the stream ended", where.c_str(),
                      formatDuration(wait).c_str()),
                 ErrorCode::kStalled);
  }
  std::string why = ex.errbuf[0] ? std::string(ex.errbuf) : std::string(curl_easy_strerror(rc));
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return Error(where + ": " + why, ErrorCode::kUnreachable);
    case CURLE_PEER_FAILED_VERIFICATION: return Error(where + ": the server's certificate does not verify: " + why);
    case CURLE_SSL_CACERT_BADFILE: return Error(where + ": the CA file (SERVER_CA_FILE) cannot be used: " + why);
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
      if (ex.kind == Kind::kDownload && bodyBytes > 0) {
        return Error(strf("%s: download cut short after %llu bytes (%s)", where.c_str(),
                          static_cast<unsigned long long>(bodyBytes), why.c_str()));
      }
      break;
    default: break;
  }
  // A small exchange that lost its connection before any answer failed to
  // reach the server as much as one that never connected.
  long status = 0;
  curl_easy_getinfo(ex.easy.get(), CURLINFO_RESPONSE_CODE, &status);
  bool lost = rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING;
  if (ex.kind == Kind::kSmall && lost && status == 0) return Error(where + ": " + why, ErrorCode::kUnreachable);
  return Error(where + ": " + why);
}

// Must return the full byte count, as curl takes any other number for a write error. The body is
// gathered without a size limit.
size_t collectBody(char* data, size_t size, size_t nmemb, void* user) {
  static_cast<std::string*>(user)->append(data, size * nmemb);
  return size * nmemb;
}

Result<HttpReply> perform(Exchange& ex, const char* method, const std::string& url, HttpReply reply) {
  curl_easy_setopt(ex.easy.get(), CURLOPT_HTTPHEADER, ex.headers.get());
  CURLcode rc = curl_easy_perform(ex.easy.get());
  if (rc != CURLE_OK) return transportError(ex, rc, method, url, 0);
  curl_easy_getinfo(ex.easy.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  reply.retryAfter = ex.retryAfter;
  return reply;
}

// The scheme, host and port of a URL ("" when it does not parse).
std::string origin(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  std::string out;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, CURLU_DEFAULT_PORT) != CURLUE_OK) return "";
    out += std::string(v) + "|";
    curl_free(v);
  }
  return out;
}

struct SinkState {
  Exchange* ex = nullptr;
  BodySink* sink = nullptr;
  ProgressFn* progress = nullptr;
  RateLimiter* limiter = nullptr;
  StreamedReply reply;
  std::optional<Error> sinkError;
  bool statusKnown = false;
};

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<SinkState*>(user);
  size_t n = size * nmemb;
  if (!t->statusKnown) {
    curl_easy_getinfo(t->ex->easy.get(), CURLINFO_RESPONSE_CODE, &t->reply.status);
    t->statusKnown = true;
  }
  if (t->reply.status != 200) {
    // An error reply is kept for its message, never fed to the sink.
    size_t room = kMaxErrorBody - std::min(kMaxErrorBody, t->reply.errorBody.size());
    t->reply.errorBody.append(data, std::min(room, n));
    return n;
  }
  Status s = (*t->sink)(data, n);
  if (!s.ok()) {
    t->sinkError = s.error();
    return 0;  // makes curl stop with a write error
  }
  t->reply.bytes += n;
  if (t->limiter) t->limiter->take(n);
  if (*t->progress) (*t->progress)(t->reply.bytes);
  t->ex->lastMove = Clock::now();
  return n;
}

struct SourceState {
  Exchange* ex = nullptr;
  BodySource* body = nullptr;
  ProgressFn* progress = nullptr;
  RateLimiter* limiter = nullptr;
  uint64_t sent = 0;
};

size_t readBody(char* buf, size_t size, size_t nitems, void* user) {
  auto* st = static_cast<SourceState*>(user);
  size_t cap = size * nitems;
  // Limited, the body goes out in pieces of one bucket's worth.
  if (st->limiter) cap = std::min(cap, st->limiter->burst());
  size_t written = 0;
  if (!(*st->body)(buf, cap, written)) return CURL_READFUNC_ABORT;
  if (written == 0) {
    st->ex->bodyEnded = true;
    st->ex->bodyEndedAt = Clock::now();
    return 0;
  }
  if (st->limiter) st->limiter->take(written);
  st->sent += written;
  if (*st->progress) (*st->progress)(st->sent);
  st->ex->lastMove = Clock::now();
  return written;
}

}  // namespace

std::string serverMessage(long status, const std::string& body) {
  std::string message, error;
  if (json::decode(body, {{"message", &message}, {"error", &error}}).ok()) {
    if (!message.empty()) return message;
    if (!error.empty()) return error;
  }
  std::string t(trimSpace(body));
  return t.empty() ? strf("status %ld", status) : t;
}

std::string statusText(long status) {
  static const std::pair<long, const char*> kReasons[] = {
      {400, "Bad Request"},           {401, "Unauthorized"}, {403, "Forbidden"},           {404, "Not Found"},
      {405, "Method Not Allowed"},    {409, "Conflict"},     {413, "Payload Too Large"},   {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {502, "Bad Gateway"},  {503, "Service Unavailable"}, {504, "Gateway Timeout"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return strf("%ld %s", status, reason);
  }
  return strf("status %ld", status);
}

std::string refusal(long status, const std::string& body) {
  // The server's own words when it gave any: a JSON "message" (or
  // "error"), or a plain-text body; a JSON reply without them says nothing.
  std::string message, error;
  std::string said;
  if (json::decode(body, {{"message", &message}, {"error", &error}}).ok()) {
    said = !message.empty() ? message : error;
  } else {
    said = std::string(trimSpace(body));
  }
  return said.empty() ? statusText(status) : statusText(status) + ": " + said;
}

Status checkHeaders(const std::vector<HeaderField>& headers) {
  for (const auto& h : headers) {
    // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, pass; a signed char would
    // make them negative and refuse them. Refusing CR and LF keeps a value from starting a new
    // header line.
    for (unsigned char ch : h.value) {
      if ((ch < 0x20 && ch != '\t') || ch == 0x7f) {
        return Error(strf("invalid value for header %s", h.name.c_str()));
      }
    }
  }
  return okStatus();
}

Result<HttpReply> HttpClient::postJSON(const std::string& url, const std::string& body,
                                       const std::vector<HeaderField>& headers) {
  std::vector<HeaderField> all = headers;
  all.push_back({"Content-Type", "application/json"});
  FLOE_ASSIGN_OR_RETURN(auto ex, newExchange(settings_, Kind::kSmall, url, all));
  HttpReply reply;
  CURL* c = ex->easy.get();
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  auto r = perform(*ex, "Post", url, HttpReply{});
  if (!r.ok()) return r.error();
  r->body = std::move(reply.body);
  return r;
}

Result<HttpReply> HttpClient::getSmall(const std::string& url, const std::vector<HeaderField>& headers) {
  std::string current = url;
  for (int hop = 0;; ++hop) {
    std::string body;
    FLOE_ASSIGN_OR_RETURN(auto ex, newExchange(settings_, Kind::kSmall, current, headers));
    CURL* c = ex->easy.get();
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxSmallBody));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    auto r = perform(*ex, "Get", current, HttpReply{});
    if (!r.ok()) return r.error();
    if (r->status >= 300 && r->status < 400 && hop < 10) {
      char* next = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
      if (next && origin(next) == origin(current) && !origin(next).empty()) {
        current = next;
        continue;
      }
    }
    if (body.size() > kMaxSmallBody) return Error("reply too large");
    r->body = std::move(body);
    return r;
  }
}

Result<StreamedReply> HttpClient::getToSink(const std::string& url, const std::vector<HeaderField>& headers,
                                            BodySink sink, ProgressFn progress) {
  FLOE_ASSIGN_OR_RETURN(auto ex, newExchange(settings_, Kind::kDownload, url, headers));
  SinkState t;
  t.ex = ex.get();
  t.sink = &sink;
  t.progress = &progress;
  t.limiter = settings_.limiter.get();
  CURL* c = ex->easy.get();
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Limited, a download arrives in pieces no larger than the bucket holds,
  // so that it flows evenly rather than in big gulps and long pauses.
  long buffer = 512L * 1024;
  if (t.limiter) buffer = std::clamp<long>(static_cast<long>(t.limiter->burst()), 16L * 1024, buffer);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, buffer);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, ex->headers.get());
  CURLcode rc = curl_easy_perform(c);
  if (t.sinkError) return *t.sinkError;
  if (rc != CURLE_OK) return transportError(*ex, rc, "Get", url, t.reply.bytes);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.reply.status);
  t.reply.retryAfter = ex->retryAfter;
  return std::move(t.reply);
}

Result<HttpReply> HttpClient::postStream(const std::string& url, const std::vector<HeaderField>& headers,
                                         BodySource body, ProgressFn progress) {
  std::vector<HeaderField> all = headers;
  FLOE_ASSIGN_OR_RETURN(auto ex, newExchange(settings_, Kind::kUpload, url, all));
  if (!addHeader(ex->headers, "Transfer-Encoding: chunked")) return Error("cannot build the request headers");
  SourceState state{ex.get(), &body, &progress, settings_.limiter.get()};
  HttpReply reply;
  CURL* c = ex->easy.get();
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody);
  curl_easy_setopt(c, CURLOPT_READDATA, &state);
  // Large chunks: many small ones cost more than the compression itself.
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  auto r = perform(*ex, "Post", url, HttpReply{});
  if (!r.ok()) return r.error();
  r->body = std::move(reply.body);
  return r;
}

}  // namespace floe::client
