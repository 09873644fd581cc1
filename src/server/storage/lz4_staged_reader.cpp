#include "server/storage/lz4_staged_reader.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>

#include "common/lz4_reader.h"

namespace floe {

namespace {

constexpr uint32_t kFrameMagic = 0x184D2204u;
// Ignores the low four bits, so the 16 values from 0x184D2A50 to 0x184D2A5F count as skippable
// frames.
constexpr uint32_t kSkippableMask = 0xFFFFFFF0u;
constexpr uint32_t kSkippableMagic = 0x184D2A50u;
constexpr size_t kMaxBlock = size_t{4} << 20;
// Bytes of a skippable frame read per call.
constexpr size_t kSkipPiece = size_t{1} << 20;

// The same text as Lz4FrameReader uses, so a cut stream gives one message whichever reader meets
// it.
const char kCut[] = "lz4: unexpected end of stream inside a frame (no end mark or checksum)";

uint32_t le32(const char* p) {
  uint32_t v = 0;
  // Starts at the highest byte: 04 22 4D 18 becomes 0x184D2204. The unsigned cast keeps bytes from
  // 0x80 up from being sign-extended into the upper bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

uint64_t le64(const char* p) {
  return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

// The bytes a fetch already took from the source, then the source itself.
class PrefixReader : public Reader {
 public:
  PrefixReader(std::string prefix, Reader& rest) : prefix_(std::move(prefix)), rest_(rest) {}
  Result<size_t> read(char* buf, size_t n) override {
    if (off_ < prefix_.size()) {
      size_t k = std::min(n, prefix_.size() - off_);
      std::memcpy(buf, prefix_.data() + off_, k);
      off_ += k;
      return k;
    }
    return rest_.read(buf, n);
  }

 private:
  std::string prefix_;
  size_t off_ = 0;
  Reader& rest_;
};

}  // namespace

// The flags change only under mu_. The other fields are filled before publish(), or by the one
// worker that holds the block before it sets ready, so later stages may read them without the
// lock.
struct Lz4StagedReader::Block {
  enum class Kind { kData, kFrameEnd, kSwitch };
  Kind kind = Kind::kData;
  char* in = nullptr;   // the block as stored in the frame
  size_t inLen = 0;
  char* out = nullptr;  // decoded bytes (compressed blocks)
  size_t maxOut = 0;
  const char* data = nullptr;  // what the consumer hands out
  size_t len = 0;
  bool stored = false;
  bool hasBlockSum = false;
  uint32_t blockSum = 0;
  // FrameEnd: what the frame promised.
  bool hasContentSum = false;
  uint32_t contentSum = 0;
  bool hasContentSize = false;
  uint64_t contentSize = 0;
  // Switch: the bytes already read of the frame that needs the sequential reader.
  std::string prefix;
  bool ready = false;
  bool checked = false;
  bool consumed = false;
};

// The caller holds mu_ and has seen available() return true; the limit is not tested here. All
// callers ask for kMaxBlock, so a recycled buffer fits whatever block comes next.
char* Lz4StagedReader::Pool::take(size_t size) {
  if (free.empty()) {
    store.emplace_back(new char[size]);  // never zero-filled: always written before use
    return store.back().get();
  }
  char* b = free.front();
  free.pop_front();
  return b;
}

unsigned Lz4StagedReader::defaultWorkers() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : std::min(n, 2u);
}

Lz4StagedReader::Lz4StagedReader(Reader& source, unsigned workers)
    : source_(source), workers_(std::max(workers, 1u)) {
  // With 2 workers this gives 3 input buffers, 3 output buffers and 3 + 3 + 4 = 10 blocks.
  in_.count = workers_ + 1;
  out_.count = workers_ + 1;
  // Frame ends and switches take a block each besides the data blocks.
  for (size_t i = 0; i < in_.count + out_.count + 4; ++i) {
    blocks_.push_back(std::make_unique<Block>());
    freeBlocks_.push_back(blocks_.back().get());
  }
  // The threads use the pools and free blocks at once, so they start only after those are set up.
  for (unsigned i = 0; i < workers_; ++i) pool_.emplace_back([this] { work(); });
  checker_ = std::thread([this] { checksumStage(); });
  fetcher_ = std::thread([this] { fetch(); });
}

Lz4StagedReader::~Lz4StagedReader() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // The fetcher notices stopping_ only where it takes the lock, so a source read in progress must
  // return first. It is no longer joinable if read() already joined it at a switch.
  if (fetcher_.joinable()) fetcher_.join();
  for (auto& t : pool_) t.join();
  checker_.join();
}

void Lz4StagedReader::stop(std::optional<Error> e) {
  std::lock_guard<std::mutex> lock(mu_);
  if (e && !error_) error_ = std::move(e);
  cv_.notify_all();
}

// For entries that need no input buffer. Null also follows another stage's error; callers then
// return okStatus, because error_ already holds the cause.
Lz4StagedReader::Block* Lz4StagedReader::takeBlock() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return stopping_ || error_ || !freeBlocks_.empty(); });
  if (stopping_ || error_) return nullptr;
  Block* b = freeBlocks_.front();
  freeBlocks_.pop_front();
  *b = Block{};
  return b;
}

void Lz4StagedReader::publish(Block* b) {
  std::lock_guard<std::mutex> lock(mu_);
  // Both queues are filled under one lock by the fetch thread alone, so the checksum stage and the
  // reader see the same order.
  ordered_.push_back(b);
  check_.push_back(b);
  if (b->kind == Block::Kind::kData && !b->stored) {
    work_.push_back(b);
  } else {
    b->ready = true;
  }
  cv_.notify_all();
}

// The caller holds mu_. Each stage calls this after setting its flag, and whatever nobody needs
// any more goes back. A compressed block gives up its input once decoded and its output once
// checked and consumed; a stored block's input is its content, so it stays until both are done.
// The block itself follows when both pointers are null.
void Lz4StagedReader::release(Block* b) {
  if (b->in && b->ready && (!b->stored || (b->checked && b->consumed))) {
    in_.free.push_back(b->in);
    b->in = nullptr;
  }
  if (b->out && b->checked && b->consumed) {
    out_.free.push_back(b->out);
    b->out = nullptr;
  }
  if (b->checked && b->consumed && !b->in && !b->out) freeBlocks_.push_back(b);
  cv_.notify_all();
}

Status Lz4StagedReader::readExact(char* buf, size_t n, const char* what) {
  size_t got = 0;
  while (got < n) {
    auto r = source_.read(buf + got, n - got);
    if (!r.ok()) return r.error();
    if (*r == 0) return Error(what);
    got += *r;
  }
  return okStatus();
}

void Lz4StagedReader::fetch() {
  Status st = fetchStream();
  std::lock_guard<std::mutex> lock(mu_);
  if (!st.ok() && !error_) error_ = st.error();
  // Set on failure and at a switch too, so a stage whose queue has run empty does not wait for
  // more blocks.
  fetchDone_ = true;
  cv_.notify_all();
}

Status Lz4StagedReader::fetchStream() {
  for (;;) {
    char magic[4];
    size_t got = 0;
    // Not done through readExact, because no bytes at all is a proper end here, while 1 to 3 bytes
    // are a cut stream.
    while (got < 4) {
      auto r = source_.read(magic + got, 4 - got);
      if (!r.ok()) return r.error();
      if (*r == 0) break;
      got += *r;
    }
    // A clean end lies only between frames.
    if (got == 0) return okStatus();
    if (got < 4) return Error(kCut);
    uint32_t m = le32(magic);
    if (m == kFrameMagic) {
      Status st = fetchFrame(magic);
      if (!st.ok()) return st;
      {
        // fetchFrame also returns okStatus when it gave up because of a stop or another stage's
        // error, so that is told apart from a finished frame here.
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_ || error_) return okStatus();
      }
      if (replay_) return okStatus();  // the rest belongs to the sequential reader
      continue;
    }
    if ((m & kSkippableMask) == kSkippableMagic) {
      char sizeWord[4];
      FLOE_TRY(readExact(sizeWord, 4, kCut));
      uint64_t left = le32(sizeWord);
      std::unique_ptr<char[]> scratch(new char[kSkipPiece]);
      while (left > 0) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(left, kSkipPiece));
        FLOE_TRY(readExact(scratch.get(), k, kCut));
        left -= k;
      }
      continue;
    }
    return Error("lz4: ERROR_frameType_unknown");
  }
}

Status Lz4StagedReader::fetchFrame(const char magic[4]) {
  // Two fixed bytes, an optional 8-byte content size, an optional 4-byte dictionary id and the
  // checksum byte: 2 + 8 + 4 + 1 = 15 at most.
  char desc[15];
  FLOE_TRY(readExact(desc, 2, kCut));
  unsigned char flg = static_cast<unsigned char>(desc[0]);
  unsigned char bd = static_cast<unsigned char>(desc[1]);
  if ((flg >> 6) != 1) return Error("lz4: ERROR_headerVersion_wrong");
  if ((flg & 0x02) || (bd & 0x8F)) return Error("lz4: ERROR_reservedFlag_set");
  unsigned sizeID = (bd >> 4) & 0x07;
  if (sizeID < 4) return Error("lz4: ERROR_maxBlockSize_invalid");
  const bool independent = flg & 0x20;
  const bool blockSums = flg & 0x10;
  const bool hasSize = flg & 0x08;
  const bool contentSum = flg & 0x04;
  const bool dictID = flg & 0x01;
  size_t descLen = 2 + (hasSize ? 8 : 0) + (dictID ? 4 : 0);
  FLOE_TRY(readExact(desc + 2, descLen - 2 + 1, kCut));
  if (static_cast<unsigned char>(desc[descLen]) != ((Xxh32::of(desc, descLen) >> 8) & 0xFF)) {
    return Error("lz4: ERROR_headerChecksum_invalid");
  }
  if (!independent || dictID) {
    // Blocks that refer to earlier ones (or to a dictionary) decode only in
    // sequence: hand everything from this frame on to the sequential reader.
    Block* b = takeBlock();
    if (!b) return okStatus();
    b->kind = Block::Kind::kSwitch;
    b->prefix.assign(magic, 4);
    b->prefix.append(desc, descLen + 1);
    // Set before publish(), so the consumer finds it in place when it takes the switch block.
    replay_ = std::make_unique<PrefixReader>(b->prefix, source_);
    publish(b);
    return okStatus();
  }
  // A sizeID of 4 gives 1 << 16, or 64 KiB; 7 gives 1 << 22, or 4 MiB, which equals kMaxBlock.
  const size_t blockMax = size_t{1} << (8 + 2 * sizeID);
  for (;;) {
    char word[4];
    FLOE_TRY(readExact(word, 4, kCut));
    uint32_t w = le32(word);
    // The top bit marks a stored block and the rest is the length: 0x80001000 is 4096 stored
    // bytes.
    size_t size = w & 0x7FFFFFFFu;
    if (size == 0) {
      Block* b = takeBlock();
      if (!b) return okStatus();
      b->kind = Block::Kind::kFrameEnd;
      if (contentSum) {
        char sum[4];
        Status st = readExact(sum, 4, kCut);
        if (!st.ok()) {
          std::lock_guard<std::mutex> lock(mu_);
          freeBlocks_.push_back(b);
          return st;
        }
        b->hasContentSum = true;
        b->contentSum = le32(sum);
      }
      if (hasSize) {
        b->hasContentSize = true;
        b->contentSize = le64(desc + 2);
      }
      publish(b);
      return okStatus();
    }
    // Tested before the read, since the length comes from the stream and the input buffer holds no
    // more than kMaxBlock.
    if (size > blockMax) return Error("lz4: ERROR_maxBlockSize_invalid");
    Block* b = nullptr;
    {
      // Input buffers go out in stream order, like everything else here.
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || error_ || (!freeBlocks_.empty() && in_.available()); });
      if (stopping_ || error_) return okStatus();
      b = freeBlocks_.front();
      freeBlocks_.pop_front();
      *b = Block{};
      b->in = in_.take(kMaxBlock);
    }
    b->inLen = size;
    b->maxOut = blockMax;
    b->stored = (w & 0x80000000u) != 0;
    // Straight into the block's own buffer, in one large read where the
    // source allows it.
    Status st = readExact(b->in, size, kCut);
    if (st.ok() && blockSums) {
      char sum[4];
      st = readExact(sum, 4, kCut);
      b->hasBlockSum = true;
      b->blockSum = le32(sum);
    }
    if (!st.ok()) {
      std::lock_guard<std::mutex> lock(mu_);
      in_.free.push_back(b->in);
      freeBlocks_.push_back(b);
      return st;
    }
    if (b->stored) {
      b->data = b->in;
      b->len = size;
    }
    publish(b);
  }
}

void Lz4StagedReader::work() {
  for (;;) {
    Block* b = nullptr;
    {
      // Output buffers go to blocks in stream order, so the block the
      // consumer waits for never waits for a buffer held by a later one.
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || (!work_.empty() && out_.available()); });
      if (stopping_) return;
      b = work_.front();
      work_.pop_front();
      b->out = out_.take(kMaxBlock);
    }
    std::optional<Error> failure;
    if (b->hasBlockSum && Xxh32::of(b->in, b->inLen) != b->blockSum) {
      failure = Error("lz4: ERROR_blockChecksum_invalid");
    } else {
      // Runs without the lock, so workers decode side by side. maxOut bounds what is written, and
      // malformed input gives a negative result.
      int n = LZ4_decompress_safe(b->in, b->out, static_cast<int>(b->inLen), static_cast<int>(b->maxOut));
      if (n < 0) {
        failure = Error("lz4: ERROR_decompressionFailed");
      } else {
        b->data = b->out;
        b->len = static_cast<size_t>(n);
      }
    }
    // The failure and ready are set under one lock, and both waiting stages test error_ first, so
    // a block that failed to decode is neither hashed nor handed out.
    std::lock_guard<std::mutex> lock(mu_);
    if (failure && !error_) error_ = std::move(failure);
    b->ready = true;
    release(b);
  }
}

void Lz4StagedReader::checksumStage() {
  uint64_t frameBytes = 0;
  for (;;) {
    Block* b = nullptr;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] {
        return stopping_ || error_ || (!check_.empty() && check_.front()->ready) || (check_.empty() && fetchDone_);
      });
      if (stopping_ || error_ || check_.empty()) return;
      b = check_.front();
      check_.pop_front();
    }
    std::optional<Error> failure;
    if (b->kind == Block::Kind::kData) {
      // No lock is needed: the buffer cannot be recycled while checked is still false.
      checksum_.update(b->data, b->len);
      frameBytes += b->len;
    } else if (b->kind == Block::Kind::kFrameEnd) {
      if (b->hasContentSize && b->contentSize != frameBytes) failure = Error("lz4: ERROR_frameSize_wrong");
      if (b->hasContentSum && checksum_.digest() != b->contentSum) failure = Error("lz4: ERROR_contentChecksum_invalid");
      checksum_.reset();
      frameBytes = 0;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (failure && !error_) error_ = std::move(failure);
    b->checked = true;
    release(b);
  }
}

Result<size_t> Lz4StagedReader::read(char* buf, size_t n) {
  if (readError_) return *readError_;
  if (sequential_) return sequential_->read(buf, n);
  if (n == 0) return size_t{0};
  while (!cur_) {
    std::unique_lock<std::mutex> lock(mu_);
    // A frame's end is passed only once its checksum matched, so the end of
    // the stream is never reported before the whole content proved intact.
    cv_.wait(lock, [&] {
      return error_ || (!ordered_.empty() && ordered_.front()->ready &&
                        (ordered_.front()->kind != Block::Kind::kFrameEnd || ordered_.front()->checked)) ||
             (ordered_.empty() && fetchDone_);
    });
    if (error_) {
      readError_ = error_;
      return *readError_;
    }
    if (ordered_.empty()) return size_t{0};
    Block* b = ordered_.front();
    ordered_.pop_front();
    if (b->kind == Block::Kind::kFrameEnd) {
      b->consumed = true;
      release(b);
      continue;
    }
    if (b->kind == Block::Kind::kSwitch) {
      b->consumed = true;
      release(b);
      // The fetch thread still needs mu_ to set fetchDone_, so joining it with the lock held would
      // hang.
      lock.unlock();
      // The fetch thread has stopped reading at the switch.
      if (fetcher_.joinable()) fetcher_.join();
      sequential_ = std::make_unique<Lz4FrameReader>(*replay_);
      return sequential_->read(buf, n);
    }
    // Returning 0 for an empty block would look like the end of the stream.
    if (b->len == 0) {
      b->consumed = true;
      release(b);
      continue;
    }
    cur_ = b;
    curOff_ = 0;
  }
  // One call hands out bytes of one block at most: with 65536 decoded bytes and n = 40000, the
  // first call returns 40000 and the next 25536.
  size_t k = std::min(n, cur_->len - curOff_);
  std::memcpy(buf, cur_->data + curOff_, k);
  curOff_ += k;
  if (curOff_ == cur_->len) {
    // Done only after the copy, because another block may reuse the buffer as soon as it is
    // released.
    std::lock_guard<std::mutex> lock(mu_);
    cur_->consumed = true;
    release(cur_);
    cur_ = nullptr;
  }
  return k;
}

}  // namespace floe
