// Feeds the upload request body from the send output while the HTTP transfer
// runs: a producer thread reads the stream in large pieces, compresses it into
// one LZ4 frame (or passes it through), and hands the pieces to the request's
// read callback through a queue of at most one waiting piece. Memory stays at
// about one 4 MB block and its compressed form, whatever the stream's size.
//
// The body ends like a complete stream (for LZ4: end mark and content
// checksum, then curl's last chunk) only after `finish` confirmed that the
// send process succeeded; otherwise the reader aborts the request so that the
// server never stores a truncated stream as complete.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/bounded_queue.h"
#include "common/error.h"
#include "common/io.h"

namespace floe::client {

class BodyPipeline {
 public:
  // What the consumer learns from a read.
  enum class ReadState { Data, End, Abort };

  // `source` is read on the producer thread. `finish` runs there once the
  // source has ended and returns the send process's final status.
  BodyPipeline(Reader& source, bool compress, std::function<Status()> finish);
  ~BodyPipeline();  // cancels and joins
  BodyPipeline(const BodyPipeline&) = delete;
  BodyPipeline& operator=(const BodyPipeline&) = delete;

  void start();
  // Copies up to n bytes; blocks until data, the end or a failure is known.
  ReadState read(char* buf, size_t n, size_t& got);
  // The consumer is gone: the producer stops at its next hand-over.
  void cancel();
  void join();

  // After join(): the result of `finish` if the producer got that far.
  const std::optional<Status>& sendStatus() const { return sendStatus_; }
  // After join(): why the producer stopped early (read or compressor error).
  const std::optional<Error>& producerError() const { return producerError_; }
  uint64_t bytesIn() const { return bytesIn_; }

 private:
  void produce();
  bool push(std::string piece);  // false once cancelled
  void finishWith(bool complete);

  Reader& source_;
  bool compress_;
  std::function<Status()> finish_;
  std::thread thread_;

  // Pieces waiting between producer and consumer, beside the one being sent.
  BoundedQueue<std::string> queue_{1};
  // Set before the queue is finished: whether the body ended as a complete stream.
  std::atomic<bool> complete_{false};

  std::string current_;
  size_t offset_ = 0;

  std::optional<Status> sendStatus_;
  std::optional<Error> producerError_;
  uint64_t bytesIn_ = 0;
};

}  // namespace floe::client
