/*
 * Runs a GET through curl and hands each piece of a 200 body to the caller's sink, while the body
 * of any other reply is kept, cut to a limit, for its message. One Transfer on the stack links
 * httpGetToSink with the curl callback: it carries the sink and progress pointers in, and the byte
 * count, status and sink error out. httpGetSmall is the same path with a sink that gathers the
 * body into a string. A reply other than 200 is still a successful Result, so callers must check
 * the status.
 */
#include "client/download.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "common/strings.h"

namespace floe::client {

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

constexpr size_t kMaxErrorBody = 4096;
// 64 shifted left by 20 is 67,108,864 bytes. The type is 64-bit, as in the other byte counts.
constexpr uint64_t kMaxSmallBody = uint64_t{64} << 20;

struct Transfer {
  CURL* easy = nullptr;
  BodySink* sink = nullptr;
  std::function<void(uint64_t)>* progress = nullptr;
  StreamedReply reply;
  // Holds the sink's own error across curl, whose callback can only report a count.
  std::optional<Error> sinkError;
  bool statusKnown = false;
};

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  if (!t->statusKnown) {
    // Body data comes after the reply's headers, so the status is already known at the first
    // piece; it is asked for once and kept.
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->reply.status);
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
  // The callback may be empty, as it is by default, and calling an empty std::function throws.
  if (*t->progress) (*t->progress)(t->reply.bytes);
  return n;
}

// The URL as error texts show it, without its query: it may carry a key.
std::string shownURL(const std::string& url) { return url.substr(0, url.find('?')); }

}  // namespace

Result<StreamedReply> httpGetToSink(const std::string& url, const std::vector<HeaderField>& headers, BodySink sink,
                                    std::function<void(uint64_t)> progress) {
  FLOE_TRY(checkHeaders(headers));
  static std::once_flag once;
  // This flag is separate from the one in http_client.cpp, so the init may run once for each; curl
  // counts repeated calls.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Error("cannot create an HTTP handle");
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& h : headers) {
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    // Append returns the head of the same list. Ownership is released before the reset, which
    // would otherwise free the nodes it is about to hold; on failure the old list is still owned
    // and gets freed.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return Error("cannot build the request headers");
    (void)list.release();
    list.reset(next);
  }
  Transfer t;
  t.easy = easy.get();
  t.sink = &sink;
  t.progress = &progress;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "floesend/1.0");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
  // No overall limit (a restore may take hours), but a transfer that moves
  // nothing for five minutes is dead rather than slow.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 300L);
  CURLcode rc = curl_easy_perform(c);
  // Checked before rc: a sink error also surfaces as curl's general write error, which would hide
  // the real reason.
  if (t.sinkError) return *t.sinkError;
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR) {
      why = strf("download cut short after %llu bytes (%s)", static_cast<unsigned long long>(t.reply.bytes),
                 why.c_str());
    }
    return Error(strf("Get %s: %s", quote(shownURL(url)).c_str(), why.c_str()));
  }
  // A reply without a body never reaches onBody, so the status is read again here.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.reply.status);
  return std::move(t.reply);
}

Result<HttpReply> httpGetSmall(const std::string& url, const std::vector<HeaderField>& headers) {
  std::string body;
  auto r = httpGetToSink(url, headers, [&body](const char* data, size_t n) -> Status {
    // Tested before the append, so the string never passes the limit; exactly 64 MiB still fits.
    // The error stops the transfer and comes back unchanged.
    if (body.size() + n > kMaxSmallBody) return Error("reply too large");
    body.append(data, n);
    return okStatus();
  });
  if (!r.ok()) return r.error();
  HttpReply out;
  out.status = r->status;
  out.body = r->status == 200 ? std::move(body) : std::move(r->errorBody);
  return out;
}

}  // namespace floe::client
