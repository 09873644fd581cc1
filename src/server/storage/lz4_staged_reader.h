// Decompresses an LZ4 frame stream in stages, on several cores: a fetch
// thread reads the source in block-sized pieces and parses the frame, a small
// pool of workers decodes independent blocks side by side, the content
// checksum runs on its own thread over the decoded bytes in order, and the
// reader hands the blocks out in order. Memory is bounded by (workers + 1)
// compressed and (workers + 1) decoded blocks.
//
// Frames with linked blocks or a dictionary cannot be decoded block by block;
// from the first such frame on, the rest of the stream goes through the
// sequential Lz4FrameReader, with the bytes already read handed to it first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/io.h"
#include "common/xxhash32.h"

namespace floe {

class Lz4FrameReader;

// The same contract as Lz4FrameReader: one or several frames in a row,
// skippable frames ignored; the stream is complete only when the source ends
// exactly at a frame's end and every checksum matched, which is known before
// read() returns 0. Errors are sticky.
class Lz4StagedReader : public Reader {
 public:
  // `workers` decode threads (at least 1).
  Lz4StagedReader(Reader& source, unsigned workers);
  ~Lz4StagedReader() override;  // stops and joins every thread
  Lz4StagedReader(const Lz4StagedReader&) = delete;
  Lz4StagedReader& operator=(const Lz4StagedReader&) = delete;

  Result<size_t> read(char* buf, size_t n) override;

  // The default number of decode workers: the machine's cores, up to 2. One
  // core decodes LZ4 several times faster than the pipe into zfs recv takes
  // it, and every worker adds two 4 MB buffers to each upload's memory.
  static unsigned defaultWorkers();

 private:
  struct Block;
  struct Pool {
    size_t count = 0;
    std::vector<std::unique_ptr<char[]>> store;
    std::deque<char*> free;
    bool available() const { return !free.empty() || store.size() < count; }
    char* take(size_t size);
  };

  void fetch();
  Status fetchStream();
  Status fetchFrame(const char magic[4]);
  // Reads exactly n bytes; an end of the source before that is the error `what`.
  Status readExact(char* buf, size_t n, const char* what);
  void work();
  void checksumStage();
  Block* takeBlock();  // null once stopped
  void publish(Block* b);
  void release(Block* b);
  void stop(std::optional<Error> e);

  Reader& source_;
  unsigned workers_;
  std::thread fetcher_;
  std::vector<std::thread> pool_;
  std::thread checker_;

  std::mutex mu_;
  std::condition_variable cv_;
  size_t blockSize_ = 0;  // of the frame being fetched
  Pool in_, out_;
  std::vector<std::unique_ptr<Block>> blocks_;
  std::deque<Block*> freeBlocks_;
  std::deque<Block*> work_, check_, ordered_;
  bool stopping_ = false;  // the reader is being destroyed
  bool fetchDone_ = false;
  std::optional<Error> error_;  // first failure of any stage

  // Content checksum of the frame being checked, owned by the checksum stage.
  Xxh32 checksum_;

  // Consumer side.
  Block* cur_ = nullptr;
  size_t curOff_ = 0;
  std::optional<Error> readError_;
  // The sequential reader for the rest of the stream, once needed.
  std::unique_ptr<Reader> replay_;
  std::unique_ptr<Lz4FrameReader> sequential_;
};

}  // namespace floe
