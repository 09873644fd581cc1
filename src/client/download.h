// A GET whose body is handed to a sink piece by piece as it arrives, so that
// a stream of any size passes through a bounded amount of memory. Used for
// restore streams and the small JSON replies of the key-in-header endpoints.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/http_client.h"
#include "common/error.h"

namespace floe::client {

// Takes one piece of a 200 reply's body; an error stops the transfer.
using BodySink = std::function<Status(const char* data, size_t n)>;

struct StreamedReply {
  long status = 0;
  // The body of a reply other than 200 (at most a few KiB), which the sink never sees.
  std::string errorBody;
  uint64_t bytes = 0;  // body bytes given to the sink
};

// GET url with the headers. No redirect is followed (the key header must
// never reach another host). Fails when the transfer does not end cleanly:
// a connection closed before the end of the body (short of its
// Content-Length, or without the last chunk), a sink error (returned as it
// is), or a transport error. `progress` is called with the bytes so far.
Result<StreamedReply> httpGetToSink(const std::string& url, const std::vector<HeaderField>& headers, BodySink sink,
                                    std::function<void(uint64_t)> progress = nullptr);

// A small reply read whole (at most 64 MiB), for JSON listings and plans.
Result<HttpReply> httpGetSmall(const std::string& url, const std::vector<HeaderField>& headers);

}  // namespace floe::client
