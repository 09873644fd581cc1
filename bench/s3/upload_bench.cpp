// Streams standard input (size unknown, as a chunked upload is) into the
// object store through S3Backend::Store and reports how long it took.
//   floe_s3_upload_bench ENDPOINT ACCESS_KEY SECRET_KEY BUCKET KEY < data
// S3_MAX_PARTS sets the store's part limit and SIZE_HINT the estimate the
// upload is given (none otherwise).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/storage/s3_backend.h"
#include "server/storage/s3_client.h"

namespace {

// Counts the bytes that standard input yields while the backend pulls them through the reader,
// then asks the backend for the stored object's size and compares the two. The time is printed
// only when they agree, so a short or failed upload never gives a figure.
class FdReader : public floe::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  floe::Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) {
        total_ += static_cast<size_t>(r);
        return static_cast<size_t>(r);
      }
      // A read interrupted by a signal is tried again; other errors end the stream as a failure,
      // unlike the 0 that marks its end.
      if (errno != EINTR) return floe::Error("read failed");
    }
  }
  size_t total() const { return total_; }

 private:
  int fd_;
  size_t total_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s ENDPOINT ACCESS_KEY SECRET_KEY BUCKET KEY < data\n", argv[0]);
    return 2;
  }
  floe::S3Limits limits;
  if (const char* p = std::getenv("S3_MAX_PARTS")) limits.maxParts = std::atoi(p);
  floe::StoreOptions options;
  if (const char* h = std::getenv("SIZE_HINT")) options.sizeHint = std::atoll(h);
  auto backend = floe::NewS3Backend(argv[1], argv[2], argv[3], argv[4], false, {}, {}, limits);
  if (!backend.ok()) {
    std::fprintf(stderr, "%s\n", backend.error().message().c_str());
    return 1;
  }
  FdReader in(0);
  auto t0 = std::chrono::steady_clock::now();
  auto st = (*backend)->Store(argv[5], in, -1, options);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!st.ok()) {
    std::fprintf(stderr, "upload failed: %s\n", st.error().message().c_str());
    return 1;
  }
  auto size = (*backend)->GetSize(argv[5]);
  if (!size.ok() || static_cast<size_t>(*size) != in.total()) {
    std::fprintf(stderr, "stored size does not match: %s\n", size.ok() ? std::to_string(*size).c_str() : size.error().message().c_str());
    return 1;
  }
  std::printf("%zu bytes in %.2f s\n", in.total(), secs);
  return 0;
}
