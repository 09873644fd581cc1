#include "server/storage/s3_upload.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/strings.h"

namespace floe::s3 {

namespace {

// Fills buf from the reader until it holds `want` bytes or the reader ends.
Result<size_t> fill(Reader& r, char* buf, size_t want) {
  size_t got = 0;
  while (got < want) {
    auto n = r.read(buf + got, want - got);
    if (!n) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// One multipart upload: the caller's thread reads parts, worker threads send
// them. Buffers are recycled, so an upload holds at most partsInFlight + 1 parts.
class MultipartUpload {
 public:
  MultipartUpload(Client& c, const std::string& bucket, const std::string& key, const std::string& uploadId,
                  const UploadLimits& limits)
      : client_(c), bucket_(bucket), key_(key), uploadId_(uploadId), limits_(limits) {}

  ~MultipartUpload() { stopWorkers(); }

  Status run(Reader& data, int64_t size) {
    int workers = std::max(1, limits_.partsInFlight);
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
    int64_t total = 0;
    int partNumber = 0;
    std::optional<Error> readErr;
    for (;;) {
      std::unique_ptr<std::string> buf = takeBuffer();
      if (!buf) break;  // a part failed; its error is reported below
      auto got = fill(data, buf->data(), limits_.partSize);
      if (!got) {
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
      buf->resize(*got);
      total += static_cast<int64_t>(*got);
      if (size >= 0 && total > size) {
        readErr = Error(strf("the stream is longer than its declared size of %lld bytes", static_cast<long long>(size)));
        break;
      }
      submit(++partNumber, std::move(buf));
      if (*got < limits_.partSize) break;  // a short part is the last one
    }
    if (readErr) {
      std::lock_guard<std::mutex> l(mu_);
      abandoned_ = true;  // parts still queued would only be aborted
    }
    stopWorkers();
    if (!readErr && !partErr_ && size >= 0 && total != size) {
      readErr = Error(strf("the stream ended after %lld of its declared %lld bytes", static_cast<long long>(total),
                           static_cast<long long>(size)));
    }
    std::optional<Error> failure = readErr ? readErr : partErr_;
    if (!failure) {
      auto st = client_.completeMultipartUpload(bucket_, key_, uploadId_, etags_);
      if (st) return okStatus();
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
    std::unique_ptr<std::string> data;
  };

  // A free buffer once fewer than partsInFlight parts are queued or sending; null after a failure.
  std::unique_ptr<std::string> takeBuffer() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return partErr_ || busy_ < static_cast<size_t>(std::max(1, limits_.partsInFlight)); });
    if (partErr_) return nullptr;
    std::unique_ptr<std::string> b;
    if (!free_.empty()) {
      b = std::move(free_.back());
      free_.pop_back();
    } else {
      b = std::make_unique<std::string>();
    }
    b->resize(limits_.partSize);
    return b;
  }

  void submit(int number, std::unique_ptr<std::string> buf) {
    std::lock_guard<std::mutex> l(mu_);
    if (etags_.size() < static_cast<size_t>(number)) etags_.resize(number);
    queue_.push_back({number, std::move(buf)});
    ++busy_;
    cv_.notify_all();
  }

  void work() {
    for (;;) {
      Part p;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return !queue_.empty() || closing_; });
        if (queue_.empty()) return;
        p = std::move(queue_.front());
        queue_.pop_front();
        if (partErr_ || abandoned_) {  // no point sending more after a failure
          --busy_;
          cv_.notify_all();
          continue;
        }
      }
      auto etag = client_.uploadPart(bucket_, key_, uploadId_, p.number, *p.data);
      std::lock_guard<std::mutex> l(mu_);
      if (etag) {
        etags_[p.number - 1] = *etag;
      } else if (!partErr_) {
        partErr_ = etag.error();
      }
      free_.push_back(std::move(p.data));
      --busy_;
      cv_.notify_all();
    }
  }

  void stopWorkers() {
    {
      std::lock_guard<std::mutex> l(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

  Client& client_;
  const std::string& bucket_;
  const std::string& key_;
  std::string uploadId_;
  UploadLimits limits_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Part> queue_;
  std::vector<std::unique_ptr<std::string>> free_;
  size_t busy_ = 0;  // parts queued or being sent
  bool closing_ = false;
  bool abandoned_ = false;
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
    if (!got) return got.error();
    if (*got != body.size())
      return Error(strf("the stream ended after %zu of its declared %lld bytes", *got, static_cast<long long>(size)));
    char extra;
    auto more = data.read(&extra, 1);
    if (!more) return more.error();
    if (*more != 0)
      return Error(strf("the stream is longer than its declared size of %lld bytes", static_cast<long long>(size)));
    return client.putObject(bucket, key, body, kObjectContentType);
  }
  if (size > 0 && static_cast<uint64_t>(size) > static_cast<uint64_t>(limits.maxParts) * limits.partSize) {
    return Error(strf("an object of %lld bytes is larger than a multipart upload of %d parts of %zu bytes can store",
                      static_cast<long long>(size), limits.maxParts, limits.partSize));
  }
  auto id = client.createMultipartUpload(bucket, key, kObjectContentType);
  if (!id) return id.error();
  MultipartUpload up(client, bucket, key, *id, limits);
  return up.run(data, size);
}

}  // namespace floe::s3
