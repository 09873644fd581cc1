// floesend's HTTP exchanges over libcurl, all to the configured server: a
// JSON POST (the negotiation), a small GET read whole (status, lists,
// plans), a GET whose body goes to a sink piece by piece (restore
// downloads), and a POST whose body is produced while it is sent, with
// chunked transfer coding (the upload stream).
//
// None has an overall time limit (a backup or restore may take hours), but
// every transfer fails once no byte has moved for the stall timeout, with an
// ErrorCode::kStalled error. A connection that could not be made, or that
// failed before the server answered, is ErrorCode::kUnreachable. The
// caller decides what a status other than 200 means; the replies carry it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace floe::client {

class RateLimiter;

// What every exchange of one run shares, from the settings.
struct HttpSettings {
  // A PEM file of the CAs that may sign the server's certificate, instead
  // of the system's (SERVER_CA_FILE); "" trusts the system's.
  std::string caFile;
  // A transfer that moves no byte this long fails (TRANSFER_STALL_TIMEOUT);
  // zero: never.
  std::chrono::milliseconds stallTimeout{std::chrono::minutes(5)};
  // Shared by the upload body and restore downloads (BANDWIDTH_LIMIT);
  // null: no limit.
  std::shared_ptr<RateLimiter> limiter;
};

struct HttpReply {
  long status = 0;
  std::string body;
  std::string retryAfter;  // the Retry-After header as sent ("" when absent)
};

struct HeaderField {
  std::string name;
  std::string value;
};

// Header values with line breaks or other control bytes are refused before
// anything is sent.
Status checkHeaders(const std::vector<HeaderField>& headers);

// The body source of a streamed POST. Returns false to abort the request: the
// body then ends without its last chunk, so the server sees a cut stream.
// Writing 0 bytes with true ends the body normally.
using BodySource = std::function<bool(char* buf, size_t cap, size_t& written)>;
// Takes one piece of a 200 reply's body; an error stops the transfer.
using BodySink = std::function<Status(const char* data, size_t n)>;
// Progress callback: body bytes sent or received so far.
using ProgressFn = std::function<void(uint64_t)>;

// A download handed to a sink.
struct StreamedReply {
  long status = 0;
  // The body of a reply other than 200 (at most a few KiB), which the sink never sees.
  std::string errorBody;
  std::string retryAfter;
  uint64_t bytes = 0;  // body bytes given to the sink
};

// The message of a server's reply: its JSON "message" (or "error"), else
// its text, else "status N".
std::string serverMessage(long status, const std::string& body);
// "401 Unauthorized", "503 Service Unavailable", "status 418".
std::string statusText(long status);
// A refusal as the client reports it: the status and the server's message,
// "401 Unauthorized: Authentication failed" ("401 Unauthorized" when the
// reply says no more).
std::string refusal(long status, const std::string& body);

class HttpClient {
 public:
  static constexpr std::chrono::minutes kReplyWait{30};

  explicit HttpClient(HttpSettings settings) : settings_(std::move(settings)) {}

  // A transport failure reads like `Post "URL": <what went wrong>`.
  Result<HttpReply> postJSON(const std::string& url, const std::string& body,
                             const std::vector<HeaderField>& headers = {});
  // A small reply read whole (at most 64 MiB), for JSON listings and plans.
  // A redirect is followed only within the same server (scheme, host and
  // port): the key header must never reach another host.
  Result<HttpReply> getSmall(const std::string& url, const std::vector<HeaderField>& headers);
  // GET url with the headers, the body of a 200 reply handed to `sink`. No
  // redirect is followed. Fails when the transfer does not end cleanly: a
  // connection closed before the end of the body (short of its
  // Content-Length, or without the last chunk), a sink error (returned as
  // it is), or a transport error.
  Result<StreamedReply> getToSink(const std::string& url, const std::vector<HeaderField>& headers, BodySink sink,
                                  ProgressFn progress = nullptr);
  // POST with a body produced as it is sent. Once the body has ended, the
  // reply is awaited for at most kReplyWait (or the stall timeout when that
  // is longer): the server may still be storing what it took.
  Result<HttpReply> postStream(const std::string& url, const std::vector<HeaderField>& headers, BodySource body,
                               ProgressFn progress);

  const HttpSettings& settings() const { return settings_; }

 private:
  HttpSettings settings_;
};

}  // namespace floe::client
