// Walks a send stream from standard input as the server verifies a stored
// one, and reports its speed.
//   floe_bench_walk < stream
// Prints one line: "bytes=<stream bytes> records=<records> seconds=<elapsed>",
// or the walk's error on stderr with exit status 1.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "server/storage/stream_walk.h"

namespace {

class StdinReader : public floe::Reader {
 public:
  floe::Result<size_t> read(char* buf, size_t n) override {
    while (true) {
      ssize_t r = ::read(0, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return floe::Error(std::string("read stdin: ") + std::strerror(errno));
    }
  }
};

}  // namespace

int main() {
  StdinReader in;
  auto t0 = std::chrono::steady_clock::now();
  auto r = floe::stream::walkStream(in);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r.ok()) {
    std::fprintf(stderr, "walk failed: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("bytes=%llu records=%llu seconds=%.6f\n", static_cast<unsigned long long>(r->bytes),
              static_cast<unsigned long long>(r->records), secs);
  return 0;
}
