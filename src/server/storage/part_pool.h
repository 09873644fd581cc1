// The memory that multipart uploads fill their parts in, shared by every
// upload of the process.
//
// A part buffer is ten megabytes of pages of its own (mmap, never the
// allocator: large blocks freed into per-thread arenas stay there, and the
// server's memory would keep the peak of its busiest moment). A buffer an
// upload has finished with goes back to the pool, where the next part of any
// upload takes it with its pages already in place.
//
// What the pool keeps is bounded by what the running uploads can still take:
// each upload may hold at most `limit` buffers at once, so the pool keeps no
// more free buffers than the sum of the room the running uploads have left,
// and none once no upload runs. A free buffer that nobody took for keepIdle is
// returned to the system at the pool's next use, so a few slow uploads do not
// keep what a burst of fast ones left behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace floe::s3 {

class PartPool {
  struct Share;  // a holder's state, shared with its buffers

 public:
  struct Options {
    std::chrono::milliseconds keepIdle{1000};
  };

  // What the pool holds now and has done, for tests and figures.
  struct Stats {
    size_t held = 0;      // buffers taken by uploads and not yet returned
    size_t free = 0;      // mapped buffers waiting for an upload
    size_t uploads = 0;   // holders alive
    uint64_t mapped = 0;  // buffers ever mapped (a reused buffer counts once)
    uint64_t reused = 0;  // takes served by a free buffer
  };

  class Holder;

  // One part's memory, returned to the pool when it goes. Never zero-filled:
  // pages a short part does not reach are never touched, and a reused buffer
  // still holds an earlier upload's bytes; filled() is only what setSize
  // marked since this buffer was taken.
  class Buffer {
   public:
    Buffer() = default;
    ~Buffer() { release(); }
    Buffer(Buffer&& o) noexcept { *this = std::move(o); }
    Buffer& operator=(Buffer&& o) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    char* data() const { return data_; }
    size_t capacity() const { return capacity_; }
    void setSize(size_t n) { size_ = n; }
    std::string_view filled() const { return {data_, size_}; }

   private:
    friend class Holder;
    Buffer(std::shared_ptr<Share> share, char* data, size_t capacity)
        : share_(std::move(share)), data_(data), capacity_(capacity) {}
    void release();

    std::shared_ptr<Share> share_;
    char* data_ = nullptr;
    size_t capacity_ = 0;
    size_t size_ = 0;
  };

  // One upload's claim on the pool: buffers of one capacity, at most `limit`
  // of them out at once. Buffers may outlive their holder; the pool must
  // outlive both.
  class Holder {
   public:
    Holder(PartPool& pool, size_t capacity, size_t limit);
    ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // Waits while `limit` buffers are out. Fails once cancelled, and when the
    // memory cannot be had (the upload then fails; nothing else changes).
    Result<Buffer> take();
    // Every waiting and later take() fails at once.
    void cancel();
    bool cancelled() const;
    size_t held() const;

   private:
    std::shared_ptr<Share> share_;
  };

  PartPool() : PartPool(Options{}) {}
  explicit PartPool(Options options);
  ~PartPool();
  PartPool(const PartPool&) = delete;
  PartPool& operator=(const PartPool&) = delete;

  // The pool of the process, never destroyed: uploads still running on other
  // threads while the process exits keep a valid pool.
  static PartPool& shared();

  Stats stats() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Free {
    char* data;
    size_t capacity;
    Clock::time_point since;
  };

  // Each takes mu_ itself; what they leave to unmap is unmapped after it is released.
  void join(size_t capacity, size_t limit);
  void leave(size_t capacity, size_t room);
  char* reuse(size_t capacity);  // under mu_: a free buffer, or null
  void giveBack(Share& share, char* data, size_t capacity);
  // Under mu_: moves the free buffers past the bound or past keepIdle to `out`.
  void trimLocked(std::vector<Free>& out);
  static void unmap(const std::vector<Free>& bufs);

  const Options opts_;
  mutable std::mutex mu_;
  std::vector<Free> free_;             // the most recently returned last
  std::map<size_t, size_t> room_;      // per capacity: buffers the running uploads may still take
  Stats stats_;
};

}  // namespace floe::s3
