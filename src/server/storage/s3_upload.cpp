#include "server/storage/s3_upload.h"

#include "common/crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"
#include "common/strings.h"
#include "server/storage/frame_scanner.h"
#include "server/storage/s3_sigv4.h"

namespace floe::s3 {

uint64_t firstPartSize(int64_t estimate, const UploadLimits& limits) {
  uint64_t first = limits.partSize;
  uint64_t half = static_cast<uint64_t>(std::max(1, limits.maxParts / 2));
  if (estimate > 0) {
    uint64_t need = (static_cast<uint64_t>(estimate) + half - 1) / half;
    need = (need + kMiB - 1) / kMiB * kMiB;
    first = std::max(first, need);
  }
  return std::min(first, std::max<uint64_t>(limits.maxPartSize, limits.partSize));
}

uint64_t partSizeAt(int number, uint64_t first, const UploadLimits& limits) {
  int half = std::max(1, limits.maxParts / 2);
  uint64_t cap = std::max<uint64_t>(limits.maxPartSize, first);
  if (number <= half) return first;
  int step = std::max(1, limits.maxParts / 20);
  int doublings = (number - half - 1) / step + 1;
  uint64_t size = first;
  for (int i = 0; i < doublings && size < cap; ++i) size *= 2;
  return std::min(size, cap);
}

uint64_t scheduleCapacity(uint64_t first, const UploadLimits& limits) {
  uint64_t total = 0;
  for (int n = 1; n <= limits.maxParts; ++n) total += partSizeAt(n, first, limits);
  return total;
}

std::string volumeKey(const std::string& key, int n) { return n <= 1 ? key : key + ".v" + std::to_string(n); }

int volumeOf(std::string_view key, std::string* base) {
  size_t dot = key.rfind(".v");
  if (dot != std::string_view::npos && dot + 2 < key.size() && key[dot + 2] != '0') {
    std::string_view digits = key.substr(dot + 2);
    if (digits.size() <= 6 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      int n = std::stoi(std::string(digits));
      if (n >= 2) {
        if (base) *base = std::string(key.substr(0, dot));
        return n;
      }
    }
  }
  if (base) *base = std::string(key);
  return 0;
}

namespace {

// A part too large to hold in memory, in a file of its own that has no name
// (O_TMPFILE, or unlinked at once): it goes when the part is sent, even when
// the process dies.
class SpoolFile : public BodySource {
 public:
  static Result<std::unique_ptr<SpoolFile>> open(const std::string& dirSetting) {
    std::string dir = dirSetting;
    if (dir.empty()) {
      const char* t = std::getenv("TMPDIR");
      dir = t && *t ? t : "/tmp";
    }
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::string path = dir + "/floekeep-part-XXXXXX";
      fd = ::mkostemp(path.data(), O_CLOEXEC);
      if (fd < 0) return Error(strf("cannot make a spool file for a part in %s: %s", dir.c_str(), std::strerror(errno)));
      ::unlink(path.c_str());
    }
    return std::unique_ptr<SpoolFile>(new SpoolFile(fd));
  }
  ~SpoolFile() override { ::close(fd_); }

  Status append(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(size_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Error(strf("cannot spool a part: %s", std::strerror(n < 0 ? errno : ENOSPC)));
      size_ += static_cast<uint64_t>(n);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return okStatus();
  }
  uint64_t size() const override { return size_; }
  Result<size_t> readAt(uint64_t offset, char* buf, size_t n) const override {
    for (;;) {
      ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Error(strf("cannot read a spooled part: %s", std::strerror(errno)));
      return static_cast<size_t>(got);
    }
  }

 private:
  explicit SpoolFile(int fd) : fd_(fd) {}
  int fd_;
  uint64_t size_ = 0;
};

// Bytes read from the stream and not yet placed in a part, read from its front.
class Pending {
 public:
  size_t size() const { return buf_.size() - off_; }
  bool empty() const { return size() == 0; }
  std::string_view front(size_t n) const { return std::string_view(buf_).substr(off_, n); }
  void drop(size_t n) {
    off_ += n;
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
  }
  // Room for n more bytes at the end; commit(got) keeps what was written there.
  char* room(size_t n) {
    if (off_ > 0 && off_ >= buf_.size() / 2) {
      buf_.erase(0, off_);
      off_ = 0;
    }
    used_ = buf_.size();
    buf_.resize(used_ + n);
    return buf_.data() + used_;
  }
  void commit(size_t got) { buf_.resize(used_ + got); }
  void release() {
    if (empty()) std::string().swap(buf_);
  }

 private:
  std::string buf_;
  size_t off_ = 0, used_ = 0;
};

struct Part {
  int number = 0;
  int64_t start = 0;
  uint64_t size = 0;
  PartPool::Buffer mem;
  std::unique_ptr<SpoolFile> file;
  std::string md5;
  bool cleanEnd = false;    // ends at a frame end: a point a resume can start from
  int64_t decodedEnd = -1;  // the decoded offset there
  std::string digestState;  // the stream's SHA-256 state at the part's end
};

// Parts in flight (being sent or waiting), counted for both kinds; spooled
// parts are bounded here, memory ones by the pool too.
class Slots {
 public:
  explicit Slots(size_t n) : free_(n) {}
  bool take() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return cancelled_ || free_ > 0; });
    if (cancelled_) return false;
    --free_;
    return true;
  }
  void give() {
    std::lock_guard<std::mutex> l(mu_);
    ++free_;
    cv_.notify_all();
  }
  void cancel() {
    std::lock_guard<std::mutex> l(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;
  bool cancelled_ = false;
};

// Past this many bytes without a frame end the stream is not framed as
// floesend frames it; parts are then cut anywhere (no resume point).
constexpr size_t kMaxUnframed = 8 * kMiB;
constexpr size_t kReadPiece = 1 * kMiB;

class Uploader {
 public:
  Uploader(Client& c, const std::string& bucket, const std::string& key, Reader& in, const UploadRequest& req,
           const UploadLimits& limits)
      : client_(c),
        bucket_(bucket),
        key_(key),
        in_(in),
        req_(req),
        limits_(limits),
        inFlight_(static_cast<size_t>(std::max(1, limits.partsInFlight))),
        framed_(req.onCheckpoint && req.codec != StreamCodec::kNone),
        scanner_(req.codec),
        buffers_(limits.pool ? *limits.pool : PartPool::shared(), limits.partSize, inFlight_ + 1),
        slots_(inFlight_ + 1) {}

  ~Uploader() { stopWorkers(); }

  Result<UploadResult> run() {
    int volume = 1;
    std::string uploadId;
    int nextPart = 1;
    uint64_t first = firstPartSize(req_.sizeHint >= 0 ? req_.sizeHint : req_.size, limits_);
    if (const UploadCheckpoint* cp = req_.resumeFrom) {
      FLOE_TRY(checkResumable(*cp));
      volume = cp->volume;
      uploadId = cp->uploadId;
      first = cp->firstPart ? cp->firstPart : first;
      pos_ = cp->stored;
      volumeStart_ = cp->volumeStart;
      // The digest goes on from where the stored part of the stream ends.
      auto resumed = floe::Sha256::importState(cp->digestState);
      if (!resumed) return Error("the checkpoint carries no digest of the stream stored so far");
      digest_ = std::move(resumed);
      scanner_ = storage::FrameScanner(req_.codec, {cp->stored, cp->decoded});
      lastPlaced_ = {cp->stored, cp->decoded};
      etags_.clear();
      for (const auto& p : cp->parts) {
        etags_.push_back(p.etag);
        stored_.push_back(p);
      }
      nextPart = static_cast<int>(cp->parts.size()) + 1;
    }
    first_ = first;
    for (;;) {
      std::string object = volumeKey(key_, volume);
      volume_ = volume;  // a failure from here on removes the volumes before it
      object_ = object;
      if (uploadId.empty()) {
        Headers meta = volume == 1 ? req_.metadata : Headers{{"x-amz-meta-floe-volume", std::to_string(volume)}};
        auto id = client_.createMultipartUpload(bucket_, object, kObjectContentType, meta);
        if (!id.ok()) return failed(id.error());
        uploadId = *id;
        volumeStart_ = pos_;
        etags_.clear();
        stored_.clear();
        nextPart = 1;
        // The volumes before are stored whole: a resume starts from this one
        // (its start is a frame end), not from the upload just completed.
        if (volume > 1 && req_.onCheckpoint && lastPlaced_.offset == pos_) {
          UploadCheckpoint cp;
          cp.key = key_;
          cp.volume = volume;
          cp.objectKey = object;
          cp.uploadId = uploadId;
          cp.stored = pos_;
          cp.decoded = lastPlaced_.decoded;
          cp.volumeStart = pos_;
          cp.firstPart = first_;
          cp.digestState = digest_->exportState();
          std::lock_guard<std::mutex> order(reportMu_);
          req_.onCheckpoint(cp);
        }
      }
      uploadId_ = uploadId;
      auto more = sendVolume(nextPart);
      if (!more.ok()) return failed(more.error());
      // Checked before the last volume completes: a stream shorter than
      // declared must never show as an object, even for a moment.
      if (!*more && req_.size >= 0 && pos_ != req_.size) {
        return failed(Error(strf("the stream ended after %lld of its declared %lld bytes",
                                 static_cast<long long>(pos_), static_cast<long long>(req_.size))));
      }
      auto st = client_.completeMultipartUpload(bucket_, object, uploadId, etags_);
      if (!st.ok()) return failed(st.error());
      uploadId_.clear();
      if (!*more) break;
      ++volume;
      uploadId.clear();
    }
    return UploadResult{pos_, volume, digest_->hexDigest()};
  }

 private:
  // The parts of the checkpoint must still be there, as they were.
  Status checkResumable(const UploadCheckpoint& cp) {
    if (cp.key != key_) return Error("the checkpoint belongs to another stream (" + cp.key + ")");
    auto parts = client_.listParts(bucket_, cp.objectKey, cp.uploadId);
    if (!parts.ok()) {
      return Error("the upload to resume is no longer in the store: " + parts.error().message());
    }
    for (const auto& want : cp.parts) {
      auto it = std::find_if(parts->begin(), parts->end(), [&](const PartInfo& p) { return p.number == want.number; });
      if (it == parts->end() || it->etag != want.etag || it->size != want.size) {
        return Error(strf("the upload to resume no longer holds part %d as it was stored", want.number));
      }
    }
    return okStatus();
  }

  // Aborts the open volume (unless resumable) and removes earlier volumes:
  // a failed stream leaves nothing behind under its key.
  Error failed(Error e) {
    cancel();
    stopWorkers();
    if (!uploadId_.empty() && !req_.onCheckpoint) {
      // Best effort: the caller's error is the one that matters; a store that
      // also refuses the abort keeps only invisible parts.
      (void)client_.abortMultipartUpload(bucket_, object_, uploadId_);
    }
    if (!req_.onCheckpoint) {
      for (int v = 1; v < volume_; ++v) (void)client_.deleteObject(bucket_, volumeKey(key_, v));
    }
    return e;
  }

  void cancel() {
    cancel_.store(true);
    std::lock_guard<std::mutex> l(queueMu_);
    if (queue_) queue_->cancel();
    buffers_.cancel();
    slots_.cancel();
  }

  // Reads at most n more bytes into pending; false at the stream's end.
  Result<bool> readMore(size_t n) {
    if (eof_) return false;
    char* room = pending_.room(n);
    auto got = in_.read(room, n);
    if (!got.ok()) {
      pending_.commit(0);
      return got.error();
    }
    pending_.commit(*got);
    if (*got == 0) {
      eof_ = true;
      return false;
    }
    if (framed_) scanner_.feed(std::string_view(room, *got));
    read_ += static_cast<int64_t>(*got);
    if (req_.size >= 0 && read_ > req_.size - (req_.resumeFrom ? req_.resumeFrom->stored : 0)) {
      return Error(strf("the stream is longer than its declared size of %lld bytes", static_cast<long long>(req_.size)));
    }
    return true;
  }

  // Moves the first n pending bytes into the part.
  Status place(Part& p, size_t n) {
    std::string_view bytes = pending_.front(n);
    md5_.update(bytes);
    digest_->update(bytes.data(), bytes.size());
    if (p.file) {
      FLOE_TRY(p.file->append(bytes));
    } else {
      std::memcpy(p.mem.data() + p.size, bytes.data(), n);
    }
    p.size += n;
    pos_ += static_cast<int64_t>(n);
    pending_.drop(n);
    return okStatus();
  }

  // Fills the next part: `target` bytes, or fewer at the stream's end, or,
  // when resumable, up to the last frame end that fits.
  Status fill(Part& p, uint64_t target, bool lastOfVolume) {
    p.start = pos_;
    md5_.reset();
    const int64_t limit = pos_ + static_cast<int64_t>(target);
    if (!framed_ && !p.file) {
      // Nothing to look for in the bytes: read straight into the part.
      FLOE_TRY(place(p, std::min(static_cast<size_t>(target), pending_.size())));
      while (pos_ < limit && !eof_) {
        size_t want = static_cast<size_t>(limit - pos_);
        auto got = in_.read(p.mem.data() + p.size, want);
        if (!got.ok()) return got.error();
        if (*got == 0) {
          eof_ = true;
          break;
        }
        md5_.update(std::string_view(p.mem.data() + p.size, *got));
        digest_->update(p.mem.data() + p.size, *got);
        p.size += *got;
        pos_ += static_cast<int64_t>(*got);
        read_ += static_cast<int64_t>(*got);
        if (req_.size >= 0 && read_ > req_.size - (req_.resumeFrom ? req_.resumeFrom->stored : 0)) {
          return Error(
              strf("the stream is longer than its declared size of %lld bytes", static_cast<long long>(req_.size)));
        }
      }
      lastPlaced_ = {pos_, req_.codec == StreamCodec::kNone ? pos_ : -1};
      return finishPart(p);
    }
    for (;;) {
      size_t room = static_cast<size_t>(limit - pos_);
      if (framed_ && !scanner_.lost()) {
        storage::FrameScanner::Point end = scanner_.lastEnd();
        if (end.offset > pos_ && end.offset <= limit) {
          FLOE_TRY(place(p, static_cast<size_t>(end.offset - pos_)));
          lastPlaced_ = end;
        } else if (pending_.size() > kMaxUnframed) {
          FLOE_TRY(place(p, std::min(room, pending_.size())));
        }
      } else {
        FLOE_TRY(place(p, std::min(room, pending_.size())));
        if (!framed_) lastPlaced_ = {pos_, req_.codec == StreamCodec::kNone ? pos_ : -1};
      }
      if (pos_ == limit) break;
      if (framed_ && pos_ + static_cast<int64_t>(pending_.size()) >= limit) {
        // What follows the last frame end does not fit: the part ends at that
        // frame end when it is large enough to be a part, otherwise at the limit.
        uint64_t placed = static_cast<uint64_t>(pos_ - p.start);
        if (placed >= kMinPartSize || (lastOfVolume && placed > 0)) break;
        FLOE_TRY(place(p, static_cast<size_t>(limit - pos_)));
        break;
      }
      if (eof_) {
        FLOE_TRY(place(p, std::min(room, pending_.size())));
        break;
      }
      // Never past the part's end: a frame end before it would go unseen.
      size_t want = static_cast<size_t>(limit - pos_) - pending_.size();
      auto more = readMore(std::min(kReadPiece, want));
      if (!more.ok()) return more.error();
      if (!*more && pending_.empty()) break;
    }
    if (framed_ && eof_ && pending_.empty() && !scanner_.lost() && scanner_.lastEnd().offset == pos_) {
      lastPlaced_ = scanner_.lastEnd();
    }
    return finishPart(p);
  }

  Status finishPart(Part& p) {
    p.cleanEnd = lastPlaced_.offset == pos_;
    p.decodedEnd = p.cleanEnd ? lastPlaced_.decoded : -1;
    // Only a resumable upload needs the state at each part's end.
    if (req_.onCheckpoint && p.cleanEnd) p.digestState = digest_->exportState();
    p.md5 = md5_.base64();
    if (limits_.afterDigest && !p.file) limits_.afterDigest(p.number, p.mem.data(), p.size);
    return okStatus();
  }

  // Whether the stream goes on after what was placed.
  Result<bool> more() {
    if (!pending_.empty()) return true;
    return readMore(64 * 1024);
  }

  // Sends the parts of one volume from part `number` on. True when the
  // stream goes on in another volume.
  Result<bool> sendVolume(int number) {
    partErr_.reset();
    cancel_.store(false);
    {
      std::lock_guard<std::mutex> l(queueMu_);
      queue_ = std::make_unique<BoundedQueue<Part>>(inFlight_ + 1);
    }
    for (size_t i = 0; i < inFlight_; ++i) workers_.emplace_back([this] { work(); });
    uint64_t volumeBytes = static_cast<uint64_t>(pos_ - volumeStart_);
    bool goesOn = false;
    std::optional<Error> err;
    for (;; ++number) {
      if (!slots_.take()) break;  // cancelled by a failed part
      uint64_t target = partSizeAt(number, first_, limits_);
      bool lastOfVolume = false;
      if (target >= limits_.maxObjectSize - volumeBytes) {
        target = limits_.maxObjectSize - volumeBytes;
        lastOfVolume = true;
      }
      Part p;
      p.number = number;
      if (target <= limits_.partSize) {
        auto buf = buffers_.take();
        if (!buf.ok()) {
          slots_.give();
          if (!partErrored()) err = buf.error();
          break;
        }
        p.mem = std::move(*buf);
      } else {
        auto f = SpoolFile::open(limits_.spoolDir);
        if (!f.ok()) {
          slots_.give();
          err = f.error();
          break;
        }
        p.file = std::move(*f);
      }
      Status st = fill(p, target, lastOfVolume);
      if (!st.ok()) {
        slots_.give();
        err = st.error();
        break;
      }
      if (p.size == 0 && number > 1) {
        slots_.give();
        break;  // the stream ended on a part boundary
      }
      if (number > limits_.maxParts) {
        slots_.give();
        err = Error(strf("the stream is larger than the largest object a multipart upload can store "
                         "(%d parts, %llu bytes); nothing was stored",
                         limits_.maxParts, static_cast<unsigned long long>(scheduleCapacity(first_, limits_))));
        break;
      }
      volumeBytes += p.size;
      bool full = lastOfVolume && p.size > 0 && (volumeBytes == limits_.maxObjectSize || pos_ - p.start < static_cast<int64_t>(target));
      if (p.file) p.mem = PartPool::Buffer();
      submit(std::move(p));
      if (eof_ && pending_.empty()) break;
      if (full) {
        auto m = more();
        if (!m.ok()) {
          err = m.error();
          break;
        }
        goesOn = *m;
        break;
      }
    }
    if (err) {
      // A resumable upload lets the parts already read finish, for a moment:
      // each one stored is stream the resume need not send again.
      if (req_.onCheckpoint) drainFor(std::chrono::seconds(1));
      cancel();
    }
    stopWorkers();
    std::lock_guard<std::mutex> l(mu_);
    if (err) return *err;
    if (partErr_) return *partErr_;
    return goesOn;
  }

  bool partErrored() {
    std::lock_guard<std::mutex> l(mu_);
    return partErr_.has_value();
  }

  void submit(Part p) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (etags_.size() < static_cast<size_t>(p.number)) etags_.resize(p.number);
      if (stored_.size() < static_cast<size_t>(p.number)) stored_.resize(p.number);
      if (clean_.size() < static_cast<size_t>(p.number)) clean_.resize(p.number);
      clean_[p.number - 1] = {p.cleanEnd, p.start + static_cast<int64_t>(p.size), p.decodedEnd, p.digestState};
    }
    // Never waits: no more parts exist than the slots allow.
    (void)queue_->push(std::move(p));
  }

  void work() {
    while (std::optional<Part> p = queue_->pop()) {
      PartBody body;
      body.md5 = p->md5;
      if (p->file) {
        body.source = p->file.get();
      } else {
        body.bytes = std::string_view(p->mem.data(), p->size);
      }
      auto etag = client_.uploadPart(bucket_, object_, uploadId_, p->number, body, &cancel_);
      int number = p->number;
      uint64_t size = p->size;
      // Back to the pool (or the disk) before anything else: the reader may be waiting for it.
      p.reset();
      slots_.give();
      std::unique_lock<std::mutex> l(mu_);
      if (etag.ok()) {
        etags_[number - 1] = *etag;
        stored_[number - 1] = StoredPart{number, *etag, static_cast<int64_t>(size)};
        reportLocked(l);
      } else if (!partErr_) {
        partErr_ = etag.error();
        l.unlock();
        // No point sending more after a failure, nor reading more parts.
        cancel();
      }
    }
    std::lock_guard<std::mutex> l(mu_);
    ++workersDone_;
    doneCv_.notify_all();
  }

  // After a part was stored: the checkpoint moves to the last clean part end
  // of the stored prefix, reported in order.
  void reportLocked(std::unique_lock<std::mutex>& l) {
    if (!req_.onCheckpoint) return;
    size_t n = reported_;
    while (n < stored_.size() && !stored_[n].etag.empty()) ++n;
    size_t at = n;
    while (at > reported_ && !(at - 1 < clean_.size() && clean_[at - 1].clean)) --at;
    if (at <= reported_ || at == 0) return;
    reported_ = at;
    UploadCheckpoint cp;
    cp.key = key_;
    cp.volume = volume_;
    cp.objectKey = object_;
    cp.uploadId = uploadId_;
    cp.parts.assign(stored_.begin(), stored_.begin() + static_cast<std::ptrdiff_t>(at));
    cp.stored = clean_[at - 1].end;
    cp.decoded = clean_[at - 1].decoded;
    cp.digestState = clean_[at - 1].digestState;
    cp.volumeStart = volumeStart_;
    cp.firstPart = first_;
    l.unlock();
    std::lock_guard<std::mutex> order(reportMu_);
    req_.onCheckpoint(cp);
    l.lock();
  }

  // Lets the workers send what is queued, until they are done or the time is up.
  void drainFor(std::chrono::milliseconds grace) {
    {
      std::lock_guard<std::mutex> l(queueMu_);
      if (queue_) queue_->finish();
    }
    std::unique_lock<std::mutex> l(mu_);
    doneCv_.wait_for(l, grace, [&] { return workersDone_ == workers_.size(); });
  }

  void stopWorkers() {
    {
      std::lock_guard<std::mutex> l(queueMu_);
      if (queue_) queue_->finish();
    }
    for (auto& t : workers_) t.join();
    workers_.clear();
    workersDone_ = 0;
    {
      std::lock_guard<std::mutex> l(queueMu_);
      queue_.reset();
    }
    std::lock_guard<std::mutex> l(mu_);
    reported_ = 0;
    clean_.clear();
  }

  struct Clean {
    bool clean = false;
    int64_t end = 0;
    int64_t decoded = -1;
    std::string digestState;
  };

  Client& client_;
  const std::string& bucket_;
  const std::string& key_;
  Reader& in_;
  const UploadRequest& req_;
  UploadLimits limits_;
  const size_t inFlight_;
  const bool framed_;  // parts end at frame ends

  storage::FrameScanner scanner_;
  storage::FrameScanner::Point lastPlaced_;
  Pending pending_;
  Md5 md5_;
  // The SHA-256 of the stream as stored, byte by byte in order: the digest
  // recorded with it (its state goes with each checkpoint, so a resumed
  // upload's digest is the whole stream's).
  std::unique_ptr<floe::Sha256> digest_ = std::make_unique<floe::Sha256>();
  bool eof_ = false;
  int64_t pos_ = 0;          // the stream's offset of the next byte to place
  int64_t read_ = 0;         // bytes read from the reader
  int64_t volumeStart_ = 0;
  uint64_t first_ = 0;

  std::string object_, uploadId_;
  int volume_ = 1;
  std::atomic<bool> cancel_{false};
  PartPool::Holder buffers_;  // before queue_: the parts queued hold its buffers
  Slots slots_;
  std::mutex queueMu_;  // queue_ itself; a volume has a queue of its own
  std::unique_ptr<BoundedQueue<Part>> queue_;
  std::mutex mu_;  // partErr_, etags_, stored_, clean_, reported_
  std::mutex reportMu_;
  std::optional<Error> partErr_;
  std::vector<std::string> etags_;
  std::vector<StoredPart> stored_;
  std::vector<Clean> clean_;
  size_t reported_ = 0;
  size_t workersDone_ = 0;
  std::condition_variable doneCv_;
  std::vector<std::thread> workers_;
};

}  // namespace

Result<UploadResult> uploadStream(Client& client, const std::string& bucket, const std::string& key, Reader& data,
                                  const UploadRequest& req, const UploadLimits& limits) {
  int64_t size = req.size;
  if (size < -1) return Error(strf("invalid object size %lld", static_cast<long long>(size)));
  if (!req.resumeFrom && size >= 0 && static_cast<uint64_t>(size) <= limits.partSize) {
    std::string body(static_cast<size_t>(size), '\0');
    size_t got = 0;
    Md5 md5;
    while (got < body.size()) {
      auto n = data.read(body.data() + got, body.size() - got);
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      md5.update(std::string_view(body.data() + got, *n));
      got += *n;
    }
    if (got != body.size())
      return Error(strf("the stream ended after %zu of its declared %lld bytes", got, static_cast<long long>(size)));
    char extra;
    auto more = data.read(&extra, 1);
    if (!more.ok()) return more.error();
    if (*more != 0)
      return Error(strf("the stream is longer than its declared size of %lld bytes", static_cast<long long>(size)));
    std::string digest = md5.base64();
    if (limits.afterDigest) limits.afterDigest(1, body.data(), body.size());
    Headers hs = {{"content-md5", digest}};
    hs.insert(hs.end(), req.metadata.begin(), req.metadata.end());
    FLOE_TRY(client.putObject(bucket, key, body, kObjectContentType, hs));
    return UploadResult{size, 1, ""};
  }
  if (size > 0) {
    uint64_t first = firstPartSize(req.sizeHint >= 0 ? req.sizeHint : size, limits);
    uint64_t perObject = std::min(limits.maxObjectSize, scheduleCapacity(first, limits));
    if (perObject < limits.maxObjectSize && static_cast<uint64_t>(size) > perObject) {
      return Error(strf("an object of %lld bytes is larger than a multipart upload of %d parts can store "
                        "(%llu bytes)",
                        static_cast<long long>(size), limits.maxParts, static_cast<unsigned long long>(perObject)));
    }
  }
  Uploader up(client, bucket, key, data, req, limits);
  return up.run();
}

Status uploadObject(Client& client, const std::string& bucket, const std::string& key, Reader& data, int64_t size,
                    const UploadLimits& limits) {
  UploadRequest req;
  req.size = size;
  auto r = uploadStream(client, bucket, key, data, req, limits);
  if (!r.ok()) return r.error();
  return okStatus();
}

}  // namespace floe::s3
