#include "client/body_pipeline.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "client/lz4_frame.h"
#include "common/strings.h"
#include "common/xxhash32.h"

namespace floe::client {

namespace {

// Reads from the send pipe in large pieces: small reads multiply system calls.
constexpr size_t kReadPiece = size_t{1} << 20;
// Uncompressed bodies are handed over in pieces of this size.
constexpr size_t kRawPiece = size_t{1} << 20;
// Buffers of the uncompressed body: one being filled, one waiting, one being
// sent.
constexpr size_t kPlainPieces = 3;

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// The most one frame's output takes: the LZ4 frame's header, size word and
// a block one byte shorter than its input (a larger one is stored as it is,
// from the input buffer), or libzstd's bound.
size_t frameBound(StreamCodec c) {
  if (c == StreamCodec::kZstd) return ZSTD_compressBound(BodyPipeline::kFrameInput);
  return lz4frame::kHeaderSize + lz4frame::kBlockHeaderSize + BodyPipeline::kFrameInput;
}

}  // namespace

// One unit of the body travelling producer -> worker -> consumer. Its buffers
// come from the pools and go back as soon as no stage needs them: a frame's
// input once it is compressed (or, when an LZ4 block is stored as it is, once
// it is also sent), its compressed form once sent.
struct BodyPipeline::Piece {
  char* in = nullptr;
  size_t inLen = 0;
  char* out = nullptr;
  uint64_t index = 0;
  // The frame header and size word of a stored LZ4 block, and the frame's
  // end mark and checksum.
  char head[lz4frame::kHeaderSize + lz4frame::kBlockHeaderSize] = {};
  char tail[lz4frame::kTrailerSize] = {};
  // What goes into the body, in order: at most three spans (a stored LZ4
  // block goes out from its input, between its header and trailer).
  const char* part[3] = {nullptr, nullptr, nullptr};
  size_t partLen[3] = {0, 0, 0};
  bool ready = false;   // compressed
  bool checked = true;  // its LZ4 content checksum written (zstd's is the worker's)
  bool failed = false;
  bool sent = false;
  bool sendsInput = false;
};

char* BodyPipeline::Pool::take() {
  if (free.empty()) {
    // Never zero-filled: every byte sent was written first.
    store.emplace_back(new char[size]);
    return store.back().get();
  }
  char* b = free.front();
  free.pop_front();
  return b;
}

BodyPipeline::BodyPipeline(Reader& source, BodyOptions options, std::function<Status()> finish)
    : source_(source), options_(std::move(options)), finish_(std::move(finish)) {
  if (options_.threads < 1) options_.threads = 1;
  if (options_.codec == StreamCodec::kNone) {
    inPool_ = Pool{kRawPiece, kPlainPieces, {}, {}};
  } else {
    // The reader fills one frame's input while every worker compresses one;
    // the consumer sends one frame (and holds back the newest) while every
    // worker writes one.
    inPool_ = Pool{kFrameInput, options_.threads + 1, {}, {}};
    outPool_ = Pool{frameBound(options_.codec), options_.threads + 1, {}, {}};
  }
  // A piece lives at most as long as one of its buffers.
  for (size_t i = 0; i < inPool_.count + outPool_.count; ++i) {
    pieces_.push_back(std::make_unique<Piece>());
    freePieces_.push_back(pieces_.back().get());
  }
}

size_t BodyPipeline::holdBack(StreamCodec c) {
  switch (c) {
    case StreamCodec::kLz4: return lz4frame::kTrailerSize;  // end mark and content checksum
    case StreamCodec::kZstd: return 4;                      // the frame's checksum
    case StreamCodec::kNone: break;
  }
  return kPlainHoldBack;
}

BodyPipeline::BodyPipeline(Reader& source, bool compress, std::function<Status()> finish)
    : BodyPipeline(source, BodyOptions{compress ? StreamCodec::kLz4 : StreamCodec::kNone, 1, 3, nullptr},
                   std::move(finish)) {}

BodyPipeline::~BodyPipeline() {
  cancel();
  join();
}

void BodyPipeline::start() {
  thread_ = std::thread([this] { produce(); });
}

void BodyPipeline::join() {
  if (thread_.joinable()) thread_.join();
}

void BodyPipeline::wakeAll() {
  freeCv_.notify_all();
  workCv_.notify_all();
  checkCv_.notify_all();
  readyCv_.notify_all();
}

void BodyPipeline::cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  wakeAll();
}

BodyPipeline::Piece* BodyPipeline::takePiece(Pool& pool, bool asInput) {
  std::unique_lock<std::mutex> lock(mu_);
  freeCv_.wait(lock, [&] { return cancelled_ || failed_ || (pool.available() && !freePieces_.empty()); });
  if (cancelled_ || failed_) return nullptr;
  Piece* p = freePieces_.front();
  freePieces_.pop_front();
  *p = Piece{};
  (asInput ? p->in : p->out) = pool.take();
  return p;
}

void BodyPipeline::publish(Piece* p, bool ready) {
  std::lock_guard<std::mutex> lock(mu_);
  p->ready = ready;
  p->checked = options_.codec != StreamCodec::kLz4;
  ordered_.push_back(p);
  if (!ready) {
    work_.push_back(p);
    workCv_.notify_one();
  }
  if (!p->checked) {
    check_.push_back(p);
    checkCv_.notify_one();
  }
  // The consumer may have been holding back the piece before this one.
  readyCv_.notify_one();
}

void BodyPipeline::release(Piece* p) {
  if (p->in && p->ready && p->checked && (p->sent || !p->sendsInput)) {
    inPool_.free.push_back(p->in);
    p->in = nullptr;
  }
  if (p->out && p->sent) {
    outPool_.free.push_back(p->out);
    p->out = nullptr;
    workCv_.notify_one();  // a worker may wait for an output buffer
  }
  if (p->sent && !p->in && !p->out) freePieces_.push_back(p);
  // Only the producer waits for free buffers and pieces.
  freeCv_.notify_one();
}

void BodyPipeline::fail(Error e) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!producerError_) producerError_ = std::move(e);
  failed_ = true;
  wakeAll();
}

void BodyPipeline::finishWith(bool complete) {
  std::lock_guard<std::mutex> lock(mu_);
  producerDone_ = true;
  complete_ = complete;
  wakeAll();
}

void BodyPipeline::discard(Piece* p) {
  std::lock_guard<std::mutex> lock(mu_);
  if (p->in) inPool_.free.push_back(p->in);
  if (p->out) outPool_.free.push_back(p->out);
  freePieces_.push_back(p);
}

BodyPipeline::Piece* BodyPipeline::readPiece(size_t n, bool& eof) {
  Piece* p = takePiece(inPool_, true);
  if (!p) return nullptr;
  size_t fill = 0;
  if (!readFull(p->in, n, fill, eof) || fill == 0) {
    discard(p);
    return nullptr;
  }
  p->inLen = fill;
  return p;
}

bool BodyPipeline::stoppedByConsumer() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!cancelled_) return false;
  producerDone_ = true;
  wakeAll();
  return true;
}

bool BodyPipeline::sendSucceeded() {
  sendStatus_ = finish_();
  std::lock_guard<std::mutex> lock(mu_);
  return !failed_ && sendStatus_->ok();
}

bool BodyPipeline::readFull(char* buf, size_t n, size_t& fill, bool& eof) {
  fill = 0;
  while (fill < n) {
    Result<size_t> r = source_.read(buf + fill, std::min(kReadPiece, n - fill));
    if (!r.ok()) {
      fail(r.error());
      return false;
    }
    if (*r == 0) {
      eof = true;
      break;
    }
    fill += *r;
  }
  bytesIn_ += fill;
  return true;
}

void BodyPipeline::produce() {
  if (options_.codec == StreamCodec::kNone) return produceRaw();
  produceFramed();
}

namespace {

// One worker's compressor, reused for every frame it writes.
class FrameWriter {
 public:
  FrameWriter(StreamCodec codec, int zstdLevel) : codec_(codec), level_(zstdLevel) {}

  // Makes the frame of `in` (n bytes) into `out` (frameBound bytes) and the
  // piece's own head and tail; sets the spans of what goes into the body.
  // `storedInput` is set when the body must take the input itself.
  Status write(const char* in, size_t n, char* out, char* head, char* tail, const char* part[3], size_t partLen[3],
               bool& storedInput) {
    storedInput = false;
    if (codec_ == StreamCodec::kZstd) {
      FLOE_TRY(zstdReady());
      // The whole input at once: libzstd records its size in the frame.
      size_t w = ZSTD_compress2(zstd_.get(), out, frameBound(codec_), in, n);
      if (ZSTD_isError(w)) return Error(strf("zstd: %s", ZSTD_getErrorName(w)));
      part[0] = out;
      partLen[0] = w;
      return okStatus();
    }
    // The checksum in the tail is the check stage's.
    size_t w = n == 0 ? 0 : lz4_.compress(in, n, out + lz4frame::kHeaderSize);
    if (n > 0 && w > 0) {
      lz4frame::header(n, out);
      part[0] = out;
      partLen[0] = lz4frame::kHeaderSize + w;
    } else {
      // An empty frame, or a block stored as it is: its size word is in
      // `out` after the header's room.
      lz4frame::header(n, head);
      size_t words = n == 0 ? 0 : lz4frame::kBlockHeaderSize;
      std::memcpy(head + lz4frame::kHeaderSize, out + lz4frame::kHeaderSize, words);
      part[0] = head;
      partLen[0] = lz4frame::kHeaderSize + words;
      part[1] = in;
      partLen[1] = n;
      storedInput = n > 0;
    }
    part[2] = tail;
    partLen[2] = lz4frame::kTrailerSize;
    return okStatus();
  }

 private:
  Status zstdReady() {
    if (zstd_) return okStatus();
    zstd_.reset(ZSTD_createCCtx());
    if (!zstd_) return Error("zstd: cannot create a compression context");
    // One thread per frame (the pipeline's workers run frames side by
    // side), with its content checksum; the content size is written because
    // the whole input is given at once.
    const std::pair<ZSTD_cParameter, int> params[] = {
        {ZSTD_c_compressionLevel, level_},
        {ZSTD_c_checksumFlag, 1},
        {ZSTD_c_contentSizeFlag, 1},
    };
    for (const auto& [param, value] : params) {
      size_t rc = ZSTD_CCtx_setParameter(zstd_.get(), param, value);
      if (ZSTD_isError(rc)) {
        zstd_.reset();
        return Error(strf("zstd: %s", ZSTD_getErrorName(rc)));
      }
    }
    return okStatus();
  }

  StreamCodec codec_;
  int level_;
  lz4frame::BlockCompressor lz4_;
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> zstd_;
};

}  // namespace

void BodyPipeline::work() {
  FrameWriter writer(options_.codec, options_.zstdLevel);
  for (;;) {
    Piece* p = nullptr;
    {
      // Frames get their output buffers in input order, so the frame the
      // consumer waits for never waits for a buffer held by a later one.
      std::unique_lock<std::mutex> lock(mu_);
      workCv_.wait(lock, [&] {
        return cancelled_ || (!work_.empty() && outPool_.available()) || (work_.empty() && noMoreWork_);
      });
      if (cancelled_ || work_.empty()) return;
      p = work_.front();
      work_.pop_front();
      p->out = outPool_.take();
    }
    Status s = options_.beforeBlock ? options_.beforeBlock(p->index) : okStatus();
    bool stored = false;
    if (s.ok()) s = writer.write(p->in, p->inLen, p->out, p->head, p->tail, p->part, p->partLen, stored);
    std::lock_guard<std::mutex> lock(mu_);
    if (!s.ok()) {
      if (!producerError_) producerError_ = s.error();
      failed_ = true;
      p->failed = true;
      wakeAll();
    }
    p->sendsInput = stored;
    if (stored) {
      // A stored block goes out from its input: the output buffer is free at once.
      outPool_.free.push_back(p->out);
      p->out = nullptr;
      workCv_.notify_one();
    }
    p->ready = true;
    readyCv_.notify_one();
    release(p);
  }
}

void BodyPipeline::check() {
  for (;;) {
    Piece* p = nullptr;
    {
      std::unique_lock<std::mutex> lock(mu_);
      checkCv_.wait(lock, [&] { return cancelled_ || !check_.empty() || noMoreWork_; });
      if (cancelled_ || check_.empty()) return;
      p = check_.front();
      check_.pop_front();
    }
    lz4frame::trailer(Xxh32::of(p->in, p->inLen), p->tail);
    std::lock_guard<std::mutex> lock(mu_);
    p->checked = true;
    readyCv_.notify_one();
    release(p);
  }
}

void BodyPipeline::produceFramed() {
  for (unsigned i = 0; i < options_.threads; ++i) workers_.emplace_back([this] { work(); });
  // An LZ4 frame's content checksum is a stage of its own beside the
  // workers: in each worker it would take a fifth of the compressor's time.
  std::thread checker;
  if (options_.codec == StreamCodec::kLz4) checker = std::thread([this] { check(); });
  uint64_t index = 0;
  bool eof = false;
  while (!eof) {
    Piece* p = readPiece(kFrameInput, eof);
    if (!p) break;
    p->index = index++;
    publish(p, false);
  }
  // An empty stream is still one (empty) frame, so that every compressed
  // body holds at least one.
  if (index == 0 && eof) {
    if (Piece* p = takePiece(inPool_, true)) {
      p->inLen = 0;
      publish(p, false);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    noMoreWork_ = true;
    wakeAll();
  }
  for (auto& w : workers_) w.join();
  workers_.clear();
  if (checker.joinable()) checker.join();

  if (stoppedByConsumer()) return;
  // The source has ended (or failed): only a send that exited cleanly, with
  // every frame compressed, may end the body as a complete stream.
  finishWith(sendSucceeded());
}

void BodyPipeline::produceRaw() {
  bool eof = false;
  while (!eof) {
    Piece* p = readPiece(kRawPiece, eof);
    if (!p) break;
    p->part[0] = p->in;
    p->partLen[0] = p->inLen;
    p->sendsInput = true;
    publish(p, true);
  }
  if (stoppedByConsumer()) return;
  finishWith(sendSucceeded());
}

BodyPipeline::ReadState BodyPipeline::read(char* buf, size_t n, size_t& got) {
  got = 0;
  while (got < n) {
    if (!cur_) {
      std::unique_lock<std::mutex> lock(mu_);
      readyCv_.wait(lock, [&] {
        return cancelled_ || (!ordered_.empty() && ordered_.front()->ready && ordered_.front()->checked) ||
               (ordered_.empty() && producerDone_);
      });
      // Pieces before a failure still go out in order (they are a true
      // prefix of the body); what this call gathered goes out, and the next
      // call aborts.
      if (cancelled_ || (!ordered_.empty() && ordered_.front()->failed)) {
        return got > 0 ? ReadState::kData : ReadState::kAbort;
      }
      if (ordered_.empty()) {
        if (!complete_) return got > 0 ? ReadState::kData : ReadState::kAbort;
        if (got > 0) return ReadState::kData;
        ended_ = true;
        return ReadState::kEnd;
      }
      cur_ = ordered_.front();
      ordered_.pop_front();
      curPart_ = 0;
      curOff_ = 0;
      curSent_ = 0;
      curTotal_ = cur_->partLen[0] + cur_->partLen[1] + cur_->partLen[2];
    }
    // The last bytes of the newest piece wait until another piece follows
    // it or the body proved complete: they may be the end of the send
    // stream, or the checksum of the frame that holds it.
    size_t allowed = curTotal_ - curSent_;
    const size_t hold = holdBack(options_.codec);
    {
      std::unique_lock<std::mutex> lock(mu_);
      auto released = [&] { return !ordered_.empty() || (producerDone_ && complete_); };
      if (!released() && curTotal_ - curSent_ <= hold) {
        if (got > 0) return ReadState::kData;
        readyCv_.wait(lock, [&] { return cancelled_ || released() || producerDone_; });
        if (cancelled_ || !released()) return ReadState::kAbort;
      }
      if (!released()) allowed = curTotal_ - curSent_ - hold;
    }
    while (curPart_ < 3 && curOff_ == cur_->partLen[curPart_]) {
      ++curPart_;
      curOff_ = 0;
    }
    if (curPart_ == 3) {
      std::lock_guard<std::mutex> lock(mu_);
      cur_->sent = true;
      release(cur_);
      cur_ = nullptr;
      continue;
    }
    size_t k = std::min({n - got, cur_->partLen[curPart_] - curOff_, allowed});
    std::memcpy(buf + got, cur_->part[curPart_] + curOff_, k);
    curOff_ += k;
    curSent_ += k;
    got += k;
  }
  return ReadState::kData;
}

}  // namespace floe::client
