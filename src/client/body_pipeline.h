// Feeds the upload request body from the send output while the HTTP transfer
// runs. A producer thread reads the stream in large pieces into a fixed set
// of reused buffers. Compressed, the body is a sequence of independent
// frames, one per 4 MiB of stream, each with its content size and checksum
// (LZ4: one block per frame; zstd: one single-threaded libzstd frame with
// the size pledged); a small pool of workers compresses frames side by side,
// for LZ4 the content checksums run on a stage of their own beside them, and
// the consumer takes the frames in input order. Memory stays at (workers + 1)
// input pieces and (workers + 1) compressed frames, whatever the stream's
// size.
//
// The consumer (the request's read callback) gets full buffers, so the body
// goes out in even chunks, with one copy from the pipeline's buffers into the
// transport's.
//
// The body's last bytes (of a plain body the last kPlainHoldBack, which hold
// the send stream's end record, on which a receive commits; of a compressed
// one the last frame's checksum, without which no decoder takes the frame
// as whole) are handed out only after `finish` confirmed that the send
// process succeeded and every frame was compressed, and only then does the
// body end (curl's last chunk); otherwise the reader aborts the request, so
// that the server never stores a truncated stream as complete, and what it
// received is a true prefix of the body without the stream's end.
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

namespace floe::client {

struct BodyOptions {
  StreamCodec codec = StreamCodec::kLz4;
  // Compression workers, each compressing whole frames. At least 1.
  unsigned threads = 1;
  int zstdLevel = 3;
  // Called by a worker before it compresses frame `index` (0-based); an
  // error fails that frame, as a compressor failure would. For tests.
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

  // The input of one compressed frame.
  static constexpr size_t kFrameInput = size_t{4} << 20;
  // The bytes of the newest piece of a plain body held back until the send
  // proved successful: more than a send stream's end record.
  static constexpr size_t kPlainHoldBack = 4096;
  // What is held back of the newest piece of a body in this codec.
  static size_t holdBack(StreamCodec c);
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
  // The whole body went out: read() returned kEnd.
  bool ended() const { return ended_; }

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
  void produceFramed();
  void produceRaw();
  void work();
  void check();
  // The next piece with a buffer from `pool` as its input or output (null
  // once cancelled or failed).
  Piece* takePiece(Pool& pool, bool asInput);
  void publish(Piece* p, bool ready);
  // Gives back what `p` no longer needs; the piece itself once it is done.
  void release(Piece* p);
  void fail(Error e);
  void wakeAll();  // with mu_ held
  // The producer is done; the body is complete or must be cut.
  void finishWith(bool complete);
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
  std::condition_variable workCv_;   // workers: frames and output buffers
  std::condition_variable checkCv_;  // the LZ4 content checksum stage
  std::condition_variable readyCv_;  // the consumer: the next piece in order
  Pool inPool_, outPool_;
  std::vector<std::unique_ptr<Piece>> pieces_;
  std::deque<Piece*> freePieces_;
  std::deque<Piece*> work_;     // frames waiting for a worker, in input order
  std::deque<Piece*> check_;    // LZ4 frames waiting for their content checksum
  std::deque<Piece*> ordered_;  // pieces in body order, sent from the front
  bool noMoreWork_ = false;
  bool producerDone_ = false;
  bool complete_ = false;
  bool cancelled_ = false;
  bool failed_ = false;

  // Consumer side: the piece being sent, what of it went out, its length.
  Piece* cur_ = nullptr;
  int curPart_ = 0;
  size_t curOff_ = 0;
  size_t curSent_ = 0;
  size_t curTotal_ = 0;

  bool ended_ = false;
  std::optional<Status> sendStatus_;
  std::optional<Error> producerError_;
  uint64_t bytesIn_ = 0;
};

}  // namespace floe::client
