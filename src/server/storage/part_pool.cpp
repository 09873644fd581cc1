/*
 * Lends mmap'ed buffers to uploads and keeps returned ones for a later take of the same capacity.
 * A Holder enters its limit into room_ through join; take turns one unit of room into a held
 * buffer, reused or newly mapped; a Buffer's release goes through giveBack to free_ and wakes a
 * waiting take. One pool mutex guards the counts and lists. Surplus buffers found by trimLocked
 * move to a local list, so that munmap runs after the mutex is released.
 */
#include "server/storage/part_pool.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "common/strings.h"

namespace floe::s3 {

// What a holder and its buffers share; every field but the constants is
// guarded by the pool's mutex. Buffers keep it alive after their holder went.
struct PartPool::Share {
  Share(PartPool& p, size_t c, size_t l) : pool(p), capacity(c), limit(l) {}
  PartPool& pool;
  const size_t capacity;
  const size_t limit;
  size_t held = 0;
  bool cancelled = false;
  bool left = false;  // the holder is gone: returned buffers give it no room back
  std::condition_variable cv;
};

PartPool::Buffer& PartPool::Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    release();
    share_ = std::move(o.share_);
    data_ = o.data_;
    capacity_ = o.capacity_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.capacity_ = o.size_ = 0;
  }
  return *this;
}

void PartPool::Buffer::release() {
  if (!share_) return;
  // Moving share_ out turns a second release into a no-op, and the local pointer keeps the
  // condition variable alive through notify_all even if this buffer was its last owner.
  std::shared_ptr<Share> share = std::move(share_);
  share->pool.giveBack(*share, data_, capacity_);
  share->cv.notify_all();
  data_ = nullptr;
  capacity_ = size_ = 0;
}

// A limit of 0 becomes 1: with 0, the wait in take() could end only by cancellation.
PartPool::Holder::Holder(PartPool& pool, size_t capacity, size_t limit)
    : share_(std::make_shared<Share>(pool, capacity, limit == 0 ? 1 : limit)) {
  pool.join(capacity, share_->limit);
}

PartPool::Holder::~Holder() {
  PartPool& pool = share_->pool;
  size_t room;
  {
    std::lock_guard<std::mutex> l(pool.mu_);
    share_->cancelled = true;
    // Set in the same locked step that reads the room. With a limit of 4 and 1 buffer out, leave()
    // subtracts 3; the last buffer finds left set when it returns and adds nothing, so room_ stays
    // exact.
    share_->left = true;
    room = share_->limit - share_->held;
  }
  share_->cv.notify_all();
  pool.leave(share_->capacity, room);
}

Result<PartPool::Buffer> PartPool::Holder::take() {
  PartPool& pool = share_->pool;
  const size_t capacity = share_->capacity;
  char* data = nullptr;
  std::vector<Free> drop;
  {
    std::unique_lock<std::mutex> l(pool.mu_);
    share_->cv.wait(l, [&] { return share_->cancelled || share_->held < share_->limit; });
    if (share_->cancelled) return Error("the upload gave up its part buffers");
    // The slot is claimed before the memory exists, so concurrent takes respect the limit while
    // this thread maps outside the mutex; a failed mmap undoes these three counts.
    ++share_->held;
    --pool.room_[capacity];
    ++pool.stats_.held;
    data = pool.reuse(capacity);
    if (data) ++pool.stats_.reused;
    pool.trimLocked(drop);
  }
  unmap(drop);
  if (data) return Buffer(share_, data, capacity);

  void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Saved before the lock, which may change errno.
  int err = errno;
  std::lock_guard<std::mutex> l(pool.mu_);
  if (p == MAP_FAILED) {
    --share_->held;
    ++pool.room_[capacity];
    --pool.stats_.held;
    share_->cv.notify_all();
    return Error(strf("cannot allocate a part buffer of %zu bytes: %s", capacity, std::strerror(err)));
  }
  ++pool.stats_.mapped;
  return Buffer(share_, static_cast<char*>(p), capacity);
}

void PartPool::Holder::cancel() {
  {
    std::lock_guard<std::mutex> l(share_->pool.mu_);
    share_->cancelled = true;
  }
  share_->cv.notify_all();
}

bool PartPool::Holder::cancelled() const {
  std::lock_guard<std::mutex> l(share_->pool.mu_);
  return share_->cancelled;
}

size_t PartPool::Holder::held() const {
  std::lock_guard<std::mutex> l(share_->pool.mu_);
  return share_->held;
}

PartPool::PartPool(Options options) : opts_(options) {}

PartPool::~PartPool() { unmap(free_); }

PartPool& PartPool::shared() {
  static PartPool* pool = new PartPool();
  return *pool;
}

PartPool::Stats PartPool::stats() const {
  std::lock_guard<std::mutex> l(mu_);
  Stats s = stats_;
  s.free = free_.size();
  return s;
}

void PartPool::join(size_t capacity, size_t limit) {
  std::vector<Free> drop;
  {
    std::lock_guard<std::mutex> l(mu_);
    room_[capacity] += limit;
    ++stats_.uploads;
    trimLocked(drop);
  }
  unmap(drop);
}

void PartPool::leave(size_t capacity, size_t room) {
  std::vector<Free> drop;
  {
    std::lock_guard<std::mutex> l(mu_);
    room_[capacity] -= room;
    --stats_.uploads;
    trimLocked(drop);
  }
  unmap(drop);
}

char* PartPool::reuse(size_t capacity) {
  // Searching from the back reuses the latest return and lets older buffers age past keepIdle.
  // Only an exact capacity fits, as munmap later uses it as the length.
  for (size_t i = free_.size(); i-- > 0;) {
    if (free_[i].capacity != capacity) continue;
    char* data = free_[i].data;
    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
    return data;
  }
  return nullptr;
}

void PartPool::giveBack(Share& share, char* data, size_t capacity) {
  std::vector<Free> drop;
  {
    std::lock_guard<std::mutex> l(mu_);
    --stats_.held;
    --share.held;
    // Done before the trim so that the returned buffer counts within the bound; with left set and
    // no other room for this capacity, the trim drops it at once.
    if (!share.left) ++room_[capacity];
    free_.push_back({data, capacity, Clock::now()});
    trimLocked(drop);
  }
  unmap(drop);
}

void PartPool::trimLocked(std::vector<Free>& out) {
  auto limit = Clock::now() - opts_.keepIdle;
  std::map<size_t, size_t> kept;
  // From the most recently returned: the oldest go first.
  for (size_t i = free_.size(); i-- > 0;) {
    const Free& f = free_[i];
    auto room = room_.find(f.capacity);
    size_t allowed = room == room_.end() ? 0 : room->second;
    // With keepIdle at 1000 ms, room for 2 and buffers returned 1200, 400, 300 and 100 ms ago, the
    // last two stay; the third exceeds the room and the oldest is also past its time.
    if (f.since > limit && kept[f.capacity] < allowed) {
      ++kept[f.capacity];
      continue;
    }
    out.push_back(f);
    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // A missing entry reads as no room, so zero entries can go and the map does not grow with every
  // capacity once used.
  for (auto it = room_.begin(); it != room_.end();) it = it->second == 0 ? room_.erase(it) : std::next(it);
}

void PartPool::unmap(const std::vector<Free>& bufs) {
  for (const Free& f : bufs) munmap(f.data, f.capacity);
}

}  // namespace floe::s3
