// Feeds the upload request body from the send output while the HTTP transfer
// runs. A producer thread reads the stream in large pieces into a fixed set
// of reused buffers; for LZ4 a small pool of workers compresses the 4 MB
// blocks side by side (they are independent in the frame) and the consumer
// takes them in input order, while the content checksum runs over the input
// in order on a stage of its own; for zstd libzstd's own workers compress and the
// producer collects their output. Memory stays at (workers + 1) input blocks
// and (workers + 1) compressed blocks, whatever the stream's size.
//
// The consumer (the request's read callback) gets full buffers, so the body
// goes out in even chunks, with one copy from the pipeline's buffers into the
// transport's.
//
// The body ends like a complete stream (for LZ4: end mark and content
// checksum; for zstd: the frame's last block and checksum; then curl's last
// chunk) only after `finish` confirmed that the send process succeeded and
// every block was compressed; otherwise the reader aborts the request so that
// the server never stores a truncated stream as complete.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/codec.h"
#include "common/error.h"
#include "common/io.h"
#include "common/xxhash32.h"

namespace floe::client {

struct BodyOptions {
  StreamCodec codec = StreamCodec::kLz4;
  // LZ4: block workers; zstd: libzstd workers. At least 1.
  unsigned threads = 1;
  int zstdLevel = 3;
  // Called by an LZ4 worker before it compresses block `index` (0-based); an
  // error fails that block, as a compressor failure would. For tests.
  std::function<Status(uint64_t index)> beforeBlock;
};

class BodyPipeline {
 public:
  // What the consumer learns from a read.
  enum class ReadState { kData, kEnd, kAbort };

  // `source` is read on the producer thread. `finish` runs there once the
  // source has ended and returns the send process's final status.
  BodyPipeline(Reader& source, BodyOptions options, std::function<Status()> finish);
  // LZ4 with one worker, or the stream as it is.
  BodyPipeline(Reader& source, bool compress, std::function<Status()> finish);
  ~BodyPipeline();  // cancels and joins
  BodyPipeline(const BodyPipeline&) = delete;
  BodyPipeline& operator=(const BodyPipeline&) = delete;

  void start();
  // Fills buf with n bytes, fewer only at the end of the body or before an
  // abort; blocks until they are there, the end or a failure is known.
  ReadState read(char* buf, size_t n, size_t& got);
  // The consumer is gone: the producer and workers stop at their next hand-over.
  void cancel();
  void join();

  // After join(): the result of `finish` if the producer got that far.
  const std::optional<Status>& sendStatus() const { return sendStatus_; }
  // After join(): why the body stopped early (read or compressor error).
  const std::optional<Error>& producerError() const { return producerError_; }
  uint64_t bytesIn() const { return bytesIn_; }

 private:
  struct Piece;
  // Fixed buffers of one size, allocated on first use and reused.
  struct Pool {
    size_t size = 0;
    size_t count = 0;
    std::vector<std::unique_ptr<char[]>> store;
    std::deque<char*> free;
    bool available() const { return !free.empty() || store.size() < count; }
    char* take();  // requires available()
  };

  void produce();
  void produceLz4();
  void produceRaw();
  void produceZstd();
  void work();
  void check(Xxh32& checksum);
  // The next piece with a buffer from `pool` as its input or output (null
  // once cancelled or failed).
  Piece* takePiece(Pool& pool, bool asInput);
  void publish(Piece* p, bool ready);
  // Gives back what `p` no longer needs; the piece itself once it is done.
  void release(Piece* p);
  void fail(Error e);
  void wakeAll();  // with mu_ held
  // The producer is done; `tail` ends a complete body (the LZ4 trailer).
  void finishWith(bool complete, std::string tail = {});
  // Gives back a piece that was never published, with its buffers.
  void discard(Piece* p);
  // Reads until `n` bytes or the source's end; false on a read error.
  bool readFull(char* buf, size_t n, size_t& fill, bool& eof);
  // An input piece filled from the source (inLen set); null at the end, on a
  // read error or once cancelled or failed.
  Piece* readPiece(size_t n, bool& eof);
  // True (and the producer marked done) once the consumer has gone: the body
  // is not finished then.
  bool stoppedByConsumer();
  // Runs `finish` once the source has ended; true when the send succeeded
  // and nothing in the pipeline failed, so the body may end complete.
  bool sendSucceeded();

  Reader& source_;
  BodyOptions options_;
  std::function<Status()> finish_;
  std::thread thread_;
  std::vector<std::thread> workers_;

  std::mutex mu_;
  // One per kind of waiter, so a hand-over wakes only who can use it.
  std::condition_variable freeCv_;   // the producer: buffers and pieces
  std::condition_variable workCv_;   // LZ4 workers: blocks and output buffers
  std::condition_variable checkCv_;  // the content checksum stage
  std::condition_variable readyCv_;  // the consumer: the next piece in order
  Pool inPool_, outPool_;
  std::vector<std::unique_ptr<Piece>> pieces_;
  std::deque<Piece*> freePieces_;
  std::deque<Piece*> work_;     // LZ4 blocks waiting for a worker, in input order
  std::deque<Piece*> check_;    // LZ4 blocks waiting for the content checksum
  std::deque<Piece*> ordered_;  // pieces in body order, sent from the front
  bool noMoreWork_ = false;
  bool producerDone_ = false;
  bool complete_ = false;
  bool cancelled_ = false;
  bool failed_ = false;

  // Consumer side: the frame header, the piece being sent, the trailer.
  std::string head_;
  size_t headOff_ = 0;
  Piece* cur_ = nullptr;
  int curPart_ = 0;
  size_t curOff_ = 0;
  std::string tail_;
  size_t tailOff_ = 0;

  std::optional<Status> sendStatus_;
  std::optional<Error> producerError_;
  uint64_t bytesIn_ = 0;
};

}  // namespace floe::client
