// Sources and checks shared by the object-store tests.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>
#include <memory>
#include <string>

#include "common/io.h"
#include "server/storage/s3_backend.h"
#include "support/memory_reader.h"
#include "server/storage/s3_client.h"
#include "support/s3server.h"

namespace floe::testing {

// Byte i of every test stream; a stored object that is shifted, cut or
// repeated does not match it. The top byte of a 64-bit product depends on
// every bit of i, so the pattern never repeats: parts stored out of order
// (their sizes are whole MiB) do not match either.
inline char patternByte(uint64_t i) { return static_cast<char>((i * 0x9E3779B97F4A7C15ull) >> 56); }

// A source of `size` pattern bytes, handed out in uneven pieces like a
// network body; optionally failing instead of ending after failAt bytes.
// Streams of different offsets differ: bytes of one found in another show.
class PatternReader : public Reader {
 public:
  explicit PatternReader(uint64_t size, int64_t failAt = -1, uint64_t offset = 0)
      : size_(size), failAt_(failAt), offset_(offset) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (failAt_ >= 0 && pos_ >= static_cast<uint64_t>(failAt_)) return Error("client went away");
    uint64_t end = failAt_ >= 0 ? static_cast<uint64_t>(failAt_) : size_;
    size_t piece = 1 + (calls_++ * 7919) % (300 * 1024);
    size_t take = static_cast<size_t>(std::min<uint64_t>({n, piece, end - pos_}));
    for (size_t i = 0; i < take; ++i) buf[i] = patternByte(offset_ + pos_ + i);
    pos_ += take;
    return take;
  }
  uint64_t delivered() const { return pos_; }

 private:
  uint64_t size_, pos_ = 0, calls_ = 0;
  int64_t failAt_;
  uint64_t offset_;
};

using StringSource = MemoryReader;

// Reads the whole stream; returns the error text instead when a read fails.
inline std::string readAll(ReadCloser& r, std::string* error = nullptr) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    if (!n.ok()) {
      if (error) *error = n.error().message();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Checks a downloaded stream against the pattern without holding it whole.
inline ::testing::AssertionResult matchesPattern(ReadCloser& r, uint64_t size, uint64_t offset = 0) {
  std::string buf(1 << 20, '\0');
  uint64_t pos = 0;
  for (;;) {
    auto n = r.read(buf.data(), buf.size());
    if (!n.ok()) return ::testing::AssertionFailure() << "read failed at " << pos << ": " << n.error().message();
    if (*n == 0) break;
    for (size_t i = 0; i < *n; ++i) {
      if (buf[i] != patternByte(offset + pos + i))
        return ::testing::AssertionFailure() << "byte " << (pos + i) << " differs";
    }
    pos += *n;
  }
  if (pos != size) return ::testing::AssertionFailure() << "got " << pos << " bytes, want " << size;
  return ::testing::AssertionSuccess();
}

// Counts the elements named `element` in every page of a listing (the store
// pages after 1000 entries).
inline int countListed(const S3Server& s3, const std::string& bucket,
                       std::vector<std::pair<std::string, std::string>> query, const std::string& element,
                       const std::string& markerName, const std::string& nextName) {
  auto c = s3::Client::create(s3.endpoint(), s3.accessKey(), s3.secretKey(), false);
  if (!c.ok()) throw std::runtime_error(c.error().message());
  int n = 0;
  for (;;) {
    auto r = (*c)->perform({"GET", bucket, "", query, {}, {}});
    if (!r.ok()) throw std::runtime_error(r.error().message());
    if (r->status == 404) return 0;  // no bucket, nothing in it
    if (r->status != 200) throw std::runtime_error(s3::storeError(*r, false).message());
    const std::string open = "<" + element + ">";
    for (size_t at = r->body.find(open); at != std::string::npos; at = r->body.find(open, at + 1)) ++n;
    if (s3::xmlText(r->body, "IsTruncated") != "true") return n;
    std::string next = s3::xmlText(r->body, nextName);
    if (next.empty()) return n;
    bool set = false;
    for (auto& [k, v] : query) {
      if (k == markerName) v = next, set = true;
    }
    if (!set) query.emplace_back(markerName, next);
  }
}

// Multipart uploads the store still holds for a bucket (none after a finished
// or aborted one), as ListMultipartUploads tells.
inline int pendingUploads(const S3Server& s3, const std::string& bucket) {
  return countListed(s3, bucket, {{"uploads", ""}}, "Upload", "key-marker", "NextKeyMarker");
}

// Objects in a bucket (under a prefix), as ListObjectsV2 tells.
inline int objectCount(const S3Server& s3, const std::string& bucket, const std::string& prefix = "") {
  std::vector<std::pair<std::string, std::string>> q = {{"list-type", "2"}};
  if (!prefix.empty()) q.emplace_back("prefix", prefix);
  return countListed(s3, bucket, q, "Contents", "continuation-token", "NextContinuationToken");
}

}  // namespace floe::testing
