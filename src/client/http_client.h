// The three HTTP exchanges of floesend over libcurl: a JSON POST, a GET that
// follows redirects, and a POST whose body is produced while it is sent, with
// chunked transfer coding. None has an overall time limit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace floe::client {

struct HttpReply {
  long status = 0;
  std::string body;
};

// A transport failure reads like `Post "URL": <what went wrong>`.
Result<HttpReply> httpPostJSON(const std::string& url, const std::string& body);
Result<HttpReply> httpGet(const std::string& url);

// The body source of a streamed POST. Returns false to abort the request: the
// body then ends without its last chunk, so the server sees a cut stream.
// Writing 0 bytes with true ends the body normally.
using BodySource = std::function<bool(char* buf, size_t cap, size_t& written)>;

struct HeaderField {
  std::string name;
  std::string value;
};

// Header values with line breaks or other control bytes are refused before
// anything is sent.
Status checkHeaders(const std::vector<HeaderField>& headers);

// Progress callback: total body bytes handed to the transport so far.
using ProgressFn = std::function<void(uint64_t)>;

Result<HttpReply> httpPostStream(const std::string& url, const std::vector<HeaderField>& headers,
                                 BodySource body, ProgressFn progress);

}  // namespace floe::client
