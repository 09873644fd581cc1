// What sealing a stored stream costs: the complete record written onto an
// object of SIZE MiB, once as a metadata-only CopyObject onto itself and once
// as a multipart copy (UploadPartCopy of 64 MiB ranges), each timed.
//   floe_s3_seal_bench ENDPOINT ACCESS_KEY SECRET_KEY BUCKET SIZE_MIB
// Prints "self-copy SECONDS" and "multipart-copy SECONDS" (or the store's refusal).
#include <chrono>
#include <functional>
#include <cstdio>
#include <string>
#include <vector>

#include "server/storage/s3_backend.h"
#include "server/storage/s3_client.h"
#include "server/storage/stream_record.h"

namespace {

// SIZE bytes of a cheap pattern, as a stream of unknown length.
class Pattern : public floe::Reader {
 public:
  explicit Pattern(uint64_t size) : left_(size) {}
  floe::Result<size_t> read(char* buf, size_t n) override {
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, left_));
    for (size_t i = 0; i < take; ++i) buf[i] = static_cast<char>((pos_ + i) * 131);
    pos_ += take;
    left_ -= take;
    return take;
  }

 private:
  uint64_t left_, pos_ = 0;
};

double secondsOf(const std::function<floe::Status()>& f, std::string* err) {
  auto t0 = std::chrono::steady_clock::now();
  floe::Status st = f();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!st.ok()) *err = st.error().message();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s ENDPOINT ACCESS_KEY SECRET_KEY BUCKET SIZE_MIB\n", argv[0]);
    return 2;
  }
  uint64_t size = std::stoull(argv[5]) << 20;
  floe::S3Limits selfCopy;
  selfCopy.copyLimit = ~0ull;  // always the copy onto itself
  floe::S3Limits partCopy;
  partCopy.copyLimit = 64ull << 20;  // always in parts, of 64 MiB
  partCopy.copyPastLimit = false;
  auto a = floe::NewS3Backend(argv[1], argv[2], argv[3], argv[4], false, {}, {}, selfCopy);
  auto b = floe::NewS3Backend(argv[1], argv[2], argv[3], argv[4], false, {}, {}, partCopy);
  if (!a.ok() || !b.ok()) {
    std::fprintf(stderr, "%s\n", (a.ok() ? b : a).error().message().c_str());
    return 1;
  }
  const std::string key = "client1/seal-" + std::string(argv[5]) + ".zfs";
  Pattern data(size);
  floe::StreamRecord r;
  r.clientID = "client1";
  r.snapshotID = key;
  r.catalogueID = "bench";
  floe::StoreOptions o;
  o.record = r;
  auto stored = (*a)->Store(key, data, -1, o);
  if (!stored.ok()) {
    std::fprintf(stderr, "store failed: %s\n", stored.error().message().c_str());
    return 1;
  }
  r.size = stored->size;
  r.sha256 = std::string(64, '0');
  for (floe::S3Backend* backend : std::vector<floe::S3Backend*>{a->get(), b->get()}) {
    std::string err;
    double s = secondsOf([&] { return backend->Seal(key, r); }, &err);
    const char* label = backend == a->get() ? "self-copy" : "multipart-copy";
    auto d = backend->describe(key);
    auto got = backend->GetSize(key);
    if (err.empty() && (!got.ok() || *got != stored->size || !d.ok() || !d->has_value())) err = "the object changed";
    if (err.empty()) {
      std::printf("%s %.3f\n", label, s);
    } else {
      std::printf("%s refused after %.3f s: %s\n", label, s, err.c_str());
    }
  }
  (void)(*a)->Delete(key);
  return 0;
}
