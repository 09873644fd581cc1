#include "client/body_pipeline.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "client/lz4_frame.h"
#include "common/strings.h"

namespace floe::client {

namespace {

// Reads from the send pipe in large pieces: small reads multiply system calls.
constexpr size_t kReadPiece = size_t{1} << 20;
// Uncompressed bodies are handed over in pieces of this size.
constexpr size_t kRawPiece = size_t{1} << 20;
// Buffers of the uncompressed and zstd bodies: one being filled, one waiting,
// one being sent.
constexpr size_t kPlainPieces = 3;
// zstd output is collected in pieces of this size.
constexpr size_t kZstdPiece = size_t{1} << 20;

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

}  // namespace

// One unit of the body travelling producer -> (worker, checksum) -> consumer.
// Its buffers come from the pools and go back as soon as no stage needs
// them: an LZ4 block's input once it is compressed and checksummed (or, when
// it is stored as it is, once it is also sent), its compressed form once sent.
struct BodyPipeline::Piece {
  char* in = nullptr;
  size_t inLen = 0;
  char* out = nullptr;
  uint64_t index = 0;
  char word[lz4frame::kBlockHeaderSize] = {};  // size word of a stored block
  // What goes into the body, in order: at most two spans (a stored LZ4 block
  // is its size word followed by the input itself, without copying it).
  const char* part[2] = {nullptr, nullptr};
  size_t partLen[2] = {0, 0};
  bool ready = false;
  bool failed = false;
  bool checked = true;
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
  switch (options_.codec) {
    case StreamCodec::kLz4:
      // The reader fills one block while every worker compresses one; the
      // consumer sends one compressed block while every worker writes one.
      inPool_ = Pool{lz4frame::kBlockSize, options_.threads + 1, {}, {}};
      outPool_ = Pool{lz4frame::kBlockHeaderSize + lz4frame::kBlockSize, options_.threads + 1, {}, {}};
      head_ = lz4frame::header();
      break;
    case StreamCodec::kZstd:
      outPool_ = Pool{kZstdPiece, kPlainPieces, {}, {}};
      break;
    case StreamCodec::kNone:
      inPool_ = Pool{kRawPiece, kPlainPieces, {}, {}};
      break;
  }
  // A piece lives at most as long as one of its buffers.
  for (size_t i = 0; i < inPool_.count + outPool_.count; ++i) {
    pieces_.push_back(std::make_unique<Piece>());
    freePieces_.push_back(pieces_.back().get());
  }
}

BodyPipeline::BodyPipeline(Reader& source, bool compress, std::function<Status()> finish)
    : BodyPipeline(source, BodyOptions{compress ? StreamCodec::kLz4 : StreamCodec::kNone, 1, 3, nullptr},
                   std::move(finish)) {}

BodyPipeline::~BodyPipeline() {
  cancel();
  join();
}

void BodyPipeline::start() { thread_ = std::thread([this] { produce(); }); }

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
  } else {
    readyCv_.notify_one();
  }
  if (!p->checked) {
    check_.push_back(p);
    checkCv_.notify_one();
  }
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

void BodyPipeline::finishWith(bool complete, std::string tail) {
  std::lock_guard<std::mutex> lock(mu_);
  producerDone_ = true;
  complete_ = complete;
  tail_ = std::move(tail);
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
  switch (options_.codec) {
    case StreamCodec::kLz4: return produceLz4();
    case StreamCodec::kZstd: return produceZstd();
    case StreamCodec::kNone: return produceRaw();
  }
}

void BodyPipeline::work() {
  lz4frame::BlockCompressor compressor;
  for (;;) {
    Piece* p = nullptr;
    {
      // Blocks get their output buffers in input order, so the block the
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
    if (s.ok()) {
      size_t w = compressor.compress(p->in, p->inLen, p->out);
      if (w > 0) {
        p->part[0] = p->out;
        p->partLen[0] = w;
      } else {
        std::memcpy(p->word, p->out, lz4frame::kBlockHeaderSize);
        p->part[0] = p->word;
        p->partLen[0] = lz4frame::kBlockHeaderSize;
        p->part[1] = p->in;
        p->partLen[1] = p->inLen;
        p->sendsInput = true;
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (!s.ok()) {
      if (!producerError_) producerError_ = s.error();
      failed_ = true;
      p->failed = true;
      wakeAll();
    }
    if (p->sendsInput) {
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

void BodyPipeline::check(Xxh32& checksum) {
  for (;;) {
    Piece* p = nullptr;
    {
      std::unique_lock<std::mutex> lock(mu_);
      checkCv_.wait(lock, [&] { return cancelled_ || !check_.empty() || noMoreWork_; });
      if (cancelled_ || check_.empty()) return;
      p = check_.front();
      check_.pop_front();
    }
    checksum.update(p->in, p->inLen);
    std::lock_guard<std::mutex> lock(mu_);
    p->checked = true;
    release(p);
  }
}

void BodyPipeline::produceLz4() {
  for (unsigned i = 0; i < options_.threads; ++i) workers_.emplace_back([this] { work(); });
  // The content checksum is its own stage, in input order beside the
  // workers: on the reading thread it would be the pipeline's slowest step.
  Xxh32 checksum;
  std::thread checker([&] { check(checksum); });
  uint64_t index = 0;
  bool eof = false;
  while (!eof) {
    Piece* p = readPiece(lz4frame::kBlockSize, eof);
    if (!p) break;
    p->index = index++;
    publish(p, false);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    noMoreWork_ = true;
    wakeAll();
  }
  for (auto& w : workers_) w.join();
  workers_.clear();
  checker.join();

  if (stoppedByConsumer()) return;
  // The source has ended (or failed): only a send that exited cleanly, with
  // every block compressed, may end the body as a complete stream.
  bool complete = sendSucceeded();
  finishWith(complete, complete ? lz4frame::trailer(checksum.digest()) : std::string());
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

void BodyPipeline::produceZstd() {
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
  auto setup = [&]() -> Status {
    if (!cctx) return Error("zstd: cannot create a compression context");
    const std::pair<ZSTD_cParameter, int> params[] = {
        {ZSTD_c_compressionLevel, options_.zstdLevel},
        {ZSTD_c_checksumFlag, 1},
        {ZSTD_c_nbWorkers, static_cast<int>(options_.threads)},
    };
    for (const auto& [param, value] : params) {
      size_t rc = ZSTD_CCtx_setParameter(cctx.get(), param, value);
      if (ZSTD_isError(rc)) return Error(strf("zstd: %s", ZSTD_getErrorName(rc)));
    }
    return okStatus();
  };
  Status ready = setup();
  if (!ready.ok()) fail(ready.error());

  std::unique_ptr<char[]> in(new char[kReadPiece]);
  Piece* cur = ready.ok() ? takePiece(outPool_, false) : nullptr;
  size_t curLen = 0;
  // Hands the output piece being filled to the consumer.
  auto handOn = [&] {
    cur->part[0] = cur->out;
    cur->partLen[0] = curLen;
    publish(cur, true);
  };
  // Runs the compressor over `data` with `op`, handing full output pieces
  // to the consumer; false once the pipeline is cancelled or failed.
  auto pump = [&](const char* data, size_t n, ZSTD_EndDirective op) -> bool {
    ZSTD_inBuffer ib{data, n, 0};
    for (;;) {
      if (!cur) return false;
      ZSTD_outBuffer ob{cur->out + curLen, kZstdPiece - curLen, 0};
      size_t rc = ZSTD_compressStream2(cctx.get(), &ob, &ib, op);
      if (ZSTD_isError(rc)) {
        fail(Error(strf("zstd: %s", ZSTD_getErrorName(rc))));
        return false;
      }
      curLen += ob.pos;
      if (curLen == kZstdPiece) {
        handOn();
        cur = takePiece(outPool_, false);
        curLen = 0;
      }
      bool done = op == ZSTD_e_end ? rc == 0 : ib.pos == ib.size;
      if (done) return cur != nullptr;
    }
  };

  bool eof = false;
  bool going = cur != nullptr;
  while (going && !eof) {
    size_t fill = 0;
    if (!readFull(in.get(), kReadPiece, fill, eof)) break;
    if (fill > 0 && !pump(in.get(), fill, ZSTD_e_continue)) going = false;
  }
  if (stoppedByConsumer()) return;
  // `finish` runs whatever happened: it reaps the send process.
  if (!sendSucceeded() || !going) return finishWith(false);
  // Only now does the frame get its last block and checksum.
  if (!pump(nullptr, 0, ZSTD_e_end)) return finishWith(false);
  if (curLen > 0) {
    handOn();
  } else {
    discard(cur);
  }
  finishWith(true);
}

BodyPipeline::ReadState BodyPipeline::read(char* buf, size_t n, size_t& got) {
  got = 0;
  while (got < n) {
    if (headOff_ < head_.size()) {
      size_t k = std::min(n - got, head_.size() - headOff_);
      std::memcpy(buf + got, head_.data() + headOff_, k);
      headOff_ += k;
      got += k;
      continue;
    }
    if (!cur_) {
      std::unique_lock<std::mutex> lock(mu_);
      readyCv_.wait(lock, [&] {
        return cancelled_ || (!ordered_.empty() && ordered_.front()->ready) || (ordered_.empty() && producerDone_);
      });
      // Pieces before a failure still go out in order (they are a true
      // prefix of the body); what this call gathered goes out, and the next
      // call aborts.
      if (cancelled_ || (!ordered_.empty() && ordered_.front()->failed)) {
        return got > 0 ? ReadState::kData : ReadState::kAbort;
      }
      if (ordered_.empty()) {
        if (!complete_) return got > 0 ? ReadState::kData : ReadState::kAbort;
        if (tailOff_ == tail_.size()) return got > 0 ? ReadState::kData : ReadState::kEnd;
        lock.unlock();
        size_t k = std::min(n - got, tail_.size() - tailOff_);
        std::memcpy(buf + got, tail_.data() + tailOff_, k);
        tailOff_ += k;
        got += k;
        continue;
      }
      cur_ = ordered_.front();
      ordered_.pop_front();
      curPart_ = 0;
      curOff_ = 0;
    }
    while (curPart_ < 2 && curOff_ == cur_->partLen[curPart_]) {
      ++curPart_;
      curOff_ = 0;
    }
    if (curPart_ == 2) {
      std::lock_guard<std::mutex> lock(mu_);
      cur_->sent = true;
      release(cur_);
      cur_ = nullptr;
      continue;
    }
    size_t k = std::min(n - got, cur_->partLen[curPart_] - curOff_);
    std::memcpy(buf + got, cur_->part[curPart_] + curOff_, k);
    curOff_ += k;
    got += k;
  }
  return ReadState::kData;
}

}  // namespace floe::client
