// Feeds a stream from standard input through LocalBackend::Receive, as the
// upload handler does with a request body, and reports time and peak memory.
//   floe_bench_receive SNAPSHOT_KEY [--compressed] < stream
// Prints one line: "bytes=<read> seconds=<elapsed> maxrss_kib=<peak RSS of this process>".
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "server/storage/local_backend.h"

namespace {

class StdinReader : public floe::Reader {
 public:
  floe::Result<size_t> read(char* buf, size_t n) override {
    while (true) {
      ssize_t r = ::read(0, buf, n);
      if (r >= 0) {
        total += static_cast<size_t>(r);
        return static_cast<size_t>(r);
      }
      if (errno != EINTR) return floe::Error(std::string("read stdin: ") + std::strerror(errno));
    }
  }
  size_t total = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SNAPSHOT_KEY [--compressed] < stream\n", argv[0]);
    return 2;
  }
  bool compressed = argc > 2 && std::string(argv[2]) == "--compressed";
  StdinReader in;
  floe::LocalBackend backend;
  auto t0 = std::chrono::steady_clock::now();
  floe::Status st = backend.Receive(argv[1], in, compressed);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  if (!st.ok()) {
    std::fprintf(stderr, "receive failed: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("bytes=%zu seconds=%.3f maxrss_kib=%ld\n", in.total, secs, ru.ru_maxrss);
  return 0;
}
