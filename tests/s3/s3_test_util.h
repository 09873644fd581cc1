// Sources and checks shared by the object-store tests.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/io.h"
#include "server/storage/s3_backend.h"
#include "support/memory_reader.h"
#include "support/s3server.h"

namespace floe::testing {

// Byte i of every test stream; a stored object that is shifted, cut or
// repeated does not match it.
inline char patternByte(uint64_t i) { return static_cast<char>((i * 2654435761u) >> 11); }

// A source of `size` pattern bytes, handed out in uneven pieces like a
// network body; optionally failing instead of ending after failAt bytes.
class PatternReader : public Reader {
 public:
  explicit PatternReader(uint64_t size, int64_t failAt = -1) : size_(size), failAt_(failAt) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (failAt_ >= 0 && pos_ >= static_cast<uint64_t>(failAt_)) return Error("client went away");
    uint64_t end = failAt_ >= 0 ? static_cast<uint64_t>(failAt_) : size_;
    size_t piece = 1 + (calls_++ * 7919) % (300 * 1024);
    size_t take = static_cast<size_t>(std::min<uint64_t>({n, piece, end - pos_}));
    for (size_t i = 0; i < take; ++i) buf[i] = patternByte(pos_ + i);
    pos_ += take;
    return take;
  }
  uint64_t delivered() const { return pos_; }

 private:
  uint64_t size_, pos_ = 0, calls_ = 0;
  int64_t failAt_;
};

using StringSource = MemoryReader;

// Reads the whole stream; returns the error text instead when a read fails.
inline std::string readAll(ReadCloser& r, std::string* error = nullptr) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    if (!n) {
      if (error) *error = n.error().message();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Checks a downloaded stream against the pattern without holding it whole.
inline ::testing::AssertionResult matchesPattern(ReadCloser& r, uint64_t size) {
  std::string buf(1 << 20, '\0');
  uint64_t pos = 0;
  for (;;) {
    auto n = r.read(buf.data(), buf.size());
    if (!n) return ::testing::AssertionFailure() << "read failed at " << pos << ": " << n.error().message();
    if (*n == 0) break;
    for (size_t i = 0; i < *n; ++i) {
      if (buf[i] != patternByte(pos + i))
        return ::testing::AssertionFailure() << "byte " << (pos + i) << " differs";
    }
    pos += *n;
  }
  if (pos != size) return ::testing::AssertionFailure() << "got " << pos << " bytes, want " << size;
  return ::testing::AssertionSuccess();
}

// Multipart uploads the store still holds for a bucket (none after a finished or aborted one).
inline int pendingUploads(const S3Server& s3, const std::string& bucket) {
  std::filesystem::path dir = std::filesystem::path(s3.dataDir()) / bucket / "._S3rver_uploads";
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return 0;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

}  // namespace floe::testing
