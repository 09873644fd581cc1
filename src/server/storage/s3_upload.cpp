#include "server/storage/s3_upload.h"

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"
#include "common/strings.h"

namespace floe::s3 {

namespace {

// Fills buf from the reader until it holds `want` bytes or the reader ends.
Result<size_t> fill(Reader& r, char* buf, size_t want) {
  size_t got = 0;
  while (got < want) {
    auto n = r.read(buf + got, want - got);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// One multipart upload: the caller's thread reads parts, worker threads send
// them. Its buffers come from the pool, at most partsInFlight + 1 at once: one
// per sending worker and one being filled.
class MultipartUpload {
 public:
  MultipartUpload(Client& c, const std::string& bucket, const std::string& key, const std::string& uploadId,
                  const UploadLimits& limits)
      : client_(c),
        bucket_(bucket),
        key_(key),
        uploadId_(uploadId),
        limits_(limits),
        inFlight_(static_cast<size_t>(std::max(1, limits.partsInFlight))),
        buffers_(limits.pool ? *limits.pool : PartPool::shared(), limits.partSize, inFlight_ + 1),
        queue_(inFlight_ + 1) {}

  ~MultipartUpload() { stopWorkers(); }

  Status run(Reader& data, int64_t size) {
    for (size_t i = 0; i < inFlight_; ++i) workers_.emplace_back([this] { work(); });
    int64_t total = 0;
    int partNumber = 0;
    std::optional<Error> readErr;
    for (;;) {
      // Waits while partsInFlight parts are queued or sending.
      auto buf = buffers_.take();
      if (!buf.ok()) {
        // Cancelled by a failed part, whose error is reported below.
        if (!partErrored()) readErr = buf.error();
        break;
      }
      auto got = fill(data, buf->data(), limits_.partSize);
      if (!got.ok()) {
        readErr = got.error();
        break;
      }
      if (*got == 0 && partNumber > 0) break;  // the stream ended on a part boundary
      if (partNumber == limits_.maxParts) {
        readErr = Error(strf("the stream is larger than the largest object a multipart upload can store "
                             "(%d parts of %zu bytes, %lld bytes); nothing was stored",
                             limits_.maxParts, limits_.partSize,
                             static_cast<long long>(limits_.maxParts) * static_cast<long long>(limits_.partSize)));
        break;
      }
      buf->setSize(*got);
      total += static_cast<int64_t>(*got);
      if (size >= 0 && total > size) {
        readErr = Error(strf("the stream is longer than its declared size of %lld bytes", static_cast<long long>(size)));
        break;
      }
      submit(++partNumber, std::move(*buf));
      if (*got < limits_.partSize) break;  // a short part is the last one
    }
    if (readErr) queue_.cancel();  // parts still queued would only be aborted
    stopWorkers();
    if (!readErr && !partErr_ && size >= 0 && total != size) {
      readErr = Error(strf("the stream ended after %lld of its declared %lld bytes", static_cast<long long>(total),
                           static_cast<long long>(size)));
    }
    std::optional<Error> failure = readErr ? readErr : partErr_;
    if (!failure) {
      auto st = client_.completeMultipartUpload(bucket_, key_, uploadId_, etags_);
      if (st.ok()) return okStatus();
      failure = st.error();
    }
    // Best effort: the caller's error is the one that matters; a store that also
    // refuses the abort keeps only invisible parts.
    (void)client_.abortMultipartUpload(bucket_, key_, uploadId_);
    return *failure;
  }

 private:
  struct Part {
    int number;
    PartPool::Buffer data;
  };

  bool partErrored() {
    std::lock_guard<std::mutex> l(mu_);
    return partErr_.has_value();
  }

  void submit(int number, PartPool::Buffer buf) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (etags_.size() < static_cast<size_t>(number)) etags_.resize(number);
    }
    // Never waits: no more parts exist than the queue holds.
    (void)queue_.push({number, std::move(buf)});
  }

  void work() {
    while (std::optional<Part> p = queue_.pop()) {
      auto etag = client_.uploadPart(bucket_, key_, uploadId_, p->number, p->data.filled());
      // Back to the pool before anything else: the reader may be waiting for it.
      p->data = PartPool::Buffer();
      std::lock_guard<std::mutex> l(mu_);
      if (etag.ok()) {
        etags_[p->number - 1] = *etag;
      } else if (!partErr_) {
        partErr_ = etag.error();
        // No point sending more after a failure, nor reading more parts.
        queue_.cancel();
        buffers_.cancel();
      }
    }
  }

  void stopWorkers() {
    queue_.finish();
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  Client& client_;
  const std::string& bucket_;
  const std::string& key_;
  std::string uploadId_;
  UploadLimits limits_;

  const size_t inFlight_;
  PartPool::Holder buffers_;  // before queue_: the parts queued hold its buffers
  BoundedQueue<Part> queue_;  // parts waiting for a worker
  std::mutex mu_;             // partErr_ and etags_
  std::optional<Error> partErr_;
  std::vector<std::string> etags_;
  std::vector<std::thread> workers_;
};

}  // namespace

Status uploadObject(Client& client, const std::string& bucket, const std::string& key, Reader& data, int64_t size,
                    const UploadLimits& limits) {
  if (size < -1) return Error(strf("invalid object size %lld", static_cast<long long>(size)));
  if (size >= 0 && static_cast<uint64_t>(size) <= limits.partSize) {
    std::string body(static_cast<size_t>(size), '\0');
    auto got = fill(data, body.data(), body.size());
    if (!got.ok()) return got.error();
    if (*got != body.size())
      return Error(strf("the stream ended after %zu of its declared %lld bytes", *got, static_cast<long long>(size)));
    char extra;
    auto more = data.read(&extra, 1);
    if (!more.ok()) return more.error();
    if (*more != 0)
      return Error(strf("the stream is longer than its declared size of %lld bytes", static_cast<long long>(size)));
    return client.putObject(bucket, key, body, kObjectContentType);
  }
  if (size > 0 && static_cast<uint64_t>(size) > static_cast<uint64_t>(limits.maxParts) * limits.partSize) {
    return Error(strf("an object of %lld bytes is larger than a multipart upload of %d parts of %zu bytes can store",
                      static_cast<long long>(size), limits.maxParts, limits.partSize));
  }
  auto id = client.createMultipartUpload(bucket, key, kObjectContentType);
  if (!id.ok()) return id.error();
  MultipartUpload up(client, bucket, key, *id, limits);
  return up.run(data, size);
}

}  // namespace floe::s3
