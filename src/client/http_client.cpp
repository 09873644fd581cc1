/*
 * Sends single HTTP requests through curl and returns the status and the whole reply body in
 * memory. Each request builds an Exchange with the shared options, adds its own options and
 * headers, and ends in perform, which attaches the headers, runs the transfer and moves the reply
 * out. An Exchange therefore serves one request. A status other than 200 is not an error here;
 * only a transfer that fails is, so callers judge the status themselves.
 */
#include "client/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "common/strings.h"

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
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Must return the full byte count, as curl takes any other number for a write error. The body is
// gathered without a size limit.
size_t collectBody(char* data, size_t size, size_t nmemb, void* user) {
  static_cast<std::string*>(user)->append(data, size * nmemb);
  return size * nmemb;
}

// Appends a header; false when curl could not take it.
bool addHeader(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  // curl returns the head of the same list, so the pointer is let go before the reset; otherwise
  // the reset would free the list it is taking over.
  list.release();
  list.reset(next);
  return true;
}

struct Exchange {
  Easy easy;
  Slist headers;
  char errbuf[CURL_ERROR_SIZE] = {0};
  HttpReply reply;
};

Result<std::unique_ptr<Exchange>> newExchange(const std::string& url) {
  globalInit();
  auto ex = std::make_unique<Exchange>();
  ex->easy.reset(curl_easy_init());
  if (!ex->easy) return Error("cannot create an HTTP handle");
  CURL* c = ex->easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, ex->errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex->reply.body);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "floesend/1.0");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Zero means no overall time limit, so a long upload is not cut off.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 0L);
  // Nothing waits for a 100-continue that may never come.
  if (!addHeader(ex->headers, "Expect:")) return Error("cannot build the request headers");
  return ex;
}

// The URL as error texts show it: an API key in the query is a secret that
// must not end up in a terminal or a cron mail.
std::string redactedURL(const std::string& url) {
  std::string out = url;
  size_t q = out.find('?');
  if (q == std::string::npos) return out;
  size_t pos = q;
  while (pos < out.size()) {
    size_t start = pos + 1;
    size_t end = out.find('&', start);
    if (end == std::string::npos) end = out.size();
    // For "?client_id=a&api_key=k1&x=2" the first round finds no match and moves to the first "&";
    // the second replaces "k1" with "xxxxx". An empty value is left as it is.
    if (out.compare(start, 8, "api_key=") == 0 && end > start + 8) {
      out.replace(start + 8, end - start - 8, "xxxxx");
      // The replacement may change the length, so the end is worked out again: 8 characters of
      // name and 5 of mask after start. The next round then begins exactly at the following "&" or
      // stops at the end of the text.
      end = start + 8 + 5;
    }
    pos = end;
  }
  return out;
}

Result<HttpReply> perform(Exchange& ex, const char* method, const std::string& url) {
  // Attached only now because callers add headers after newExchange, and the first append to an
  // empty list changes its head.
  curl_easy_setopt(ex.easy.get(), CURLOPT_HTTPHEADER, ex.headers.get());
  CURLcode rc = curl_easy_perform(ex.easy.get());
  if (rc != CURLE_OK) {
    // The buffer holds curl's detailed text when there is one; the general text for the code is
    // the fallback.
    std::string why = ex.errbuf[0] ? std::string(ex.errbuf) : std::string(curl_easy_strerror(rc));
    return Error(strf("%s %s: %s", method, quote(redactedURL(url)).c_str(), why.c_str()));
  }
  curl_easy_getinfo(ex.easy.get(), CURLINFO_RESPONSE_CODE, &ex.reply.status);
  return std::move(ex.reply);
}

}  // namespace

Result<HttpReply> httpPostJSON(const std::string& url, const std::string& body) {
  auto ex = newExchange(url);
  if (!ex.ok()) return ex.error();
  CURL* c = (*ex)->easy.get();
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // curl keeps this pointer without copying, so body must live until perform returns. The size set
  // above lets the body hold zero bytes.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  if (!addHeader((*ex)->headers, "Content-Type: application/json")) return Error("cannot build the request headers");
  return perform(**ex, "Post", url);
}

Result<HttpReply> httpGet(const std::string& url) {
  auto ex = newExchange(url);
  if (!ex.ok()) return ex.error();
  CURL* c = (*ex)->easy.get();
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Redirects are followed for this GET only, at most 10; both POST functions keep curl's default
  // of not following them.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  return perform(**ex, "Get", url);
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

namespace {

struct StreamState {
  BodySource* body;
  ProgressFn* progress;
  uint64_t sent = 0;
};

size_t readBody(char* buf, size_t size, size_t nitems, void* user) {
  auto* st = static_cast<StreamState*>(user);
  size_t written = 0;
  // False from the source breaks off the request, so the server does not see a finished body. True
  // with nothing written is different: returning 0 tells curl the body is complete.
  if (!(*st->body)(buf, size * nitems, written)) return CURL_READFUNC_ABORT;
  st->sent += written;
  if (*st->progress) (*st->progress)(st->sent);
  return written;
}

}  // namespace

Result<HttpReply> httpPostStream(const std::string& url, const std::vector<HeaderField>& headers,
                                 BodySource body, ProgressFn progress) {
  FLOE_TRY(checkHeaders(headers));
  auto ex = newExchange(url);
  if (!ex.ok()) return ex.error();
  CURL* c = (*ex)->easy.get();
  // Holds pointers to this function's own parameters, which is enough because perform finishes the
  // transfer before returning.
  StreamState state{&body, &progress};
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody);
  curl_easy_setopt(c, CURLOPT_READDATA, &state);
  // Large chunks: many small ones cost more than the compression itself.
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
  for (const auto& h : headers) {
    // curl drops "Name: " with nothing after it; "Name;" is its form for a header sent empty.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    if (!addHeader((*ex)->headers, line)) return Error("cannot build the request headers");
  }
  // The body's length is not known ahead, so it goes out in chunks, and its end is marked by the
  // last chunk rather than by a length.
  if (!addHeader((*ex)->headers, "Transfer-Encoding: chunked")) return Error("cannot build the request headers");
  return perform(**ex, "Post", url);
}

}  // namespace floe::client
