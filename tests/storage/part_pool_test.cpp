// The pool of part buffers on its own: what it hands out, keeps and returns
// to the system. The uploads through it are tested against the store.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "server/storage/part_pool.h"

using namespace floe;
using floe::s3::PartPool;

namespace {

constexpr size_t kCap = 1 << 20;

// Whether the pages of [p, p + n) are mapped in this process at all; mincore
// fails with ENOMEM for a range that was unmapped.
bool mapped(const char* p, size_t n) {
  std::vector<unsigned char> pages((n + 4095) / 4096);
  if (mincore(const_cast<char*>(p), n, pages.data()) == 0) return true;
  EXPECT_EQ(errno, ENOMEM);
  return false;
}

PartPool::Options keepFor(std::chrono::milliseconds ms) {
  PartPool::Options o;
  o.keepIdle = ms;
  return o;
}

// A take() on another thread, to see whether it waits. Cancelled at the end
// if it still waits, so that a failing test does not hang.
struct PendingTake {
  explicit PendingTake(PartPool::Holder& h) : holder(h), t([this] {
    auto r = holder.take();
    if (r.ok()) buf = std::move(*r);
    else error = r.error().message();
    done = true;
  }) {}
  ~PendingTake() {
    if (!done) holder.cancel();
    t.join();
  }
  PartPool::Holder& holder;
  std::atomic<bool> done{false};
  PartPool::Buffer buf;
  std::string error;
  std::thread t;
};

void waitFor(const std::atomic<bool>& flag) {
  for (int i = 0; i < 5000 && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(PartPool, UploadsShareBuffersAndHoldAtMostTheirLimit) {
  PartPool pool(keepFor(std::chrono::hours(1)));
  std::optional<PartPool::Holder> a(std::in_place, pool, kCap, 2);
  auto b1 = a->take();
  auto b2 = a->take();
  ASSERT_TRUE(b1.ok() && b2.ok());
  ASSERT_NE(b1->data(), b2->data());
  std::memset(b1->data(), 'x', kCap);  // every page touched, as a full part is
  std::memset(b2->data(), 'y', kCap);
  char* first = b1->data();
  char* second = b2->data();
  {
    PendingTake third(*a);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(third.done) << "a third buffer while two are out";
    *b1 = PartPool::Buffer();  // its part was sent
    waitFor(third.done);
    ASSERT_TRUE(third.done);
    EXPECT_EQ(third.buf.data(), first) << "the buffer just returned is taken again, its pages in place";
    EXPECT_EQ(a->held(), 2u);
  }
  EXPECT_EQ(pool.stats().mapped, 2u);
  EXPECT_EQ(pool.stats().reused, 1u);

  // While another upload runs, what the first gives back waits for it.
  std::optional<PartPool::Holder> c(std::in_place, pool, kCap, 3);
  *b2 = PartPool::Buffer();
  a.reset();
  EXPECT_EQ(pool.stats().free, 2u);
  auto c1 = c->take();
  ASSERT_TRUE(c1.ok());
  EXPECT_TRUE(c1->data() == first || c1->data() == second);
  EXPECT_EQ(pool.stats().mapped, 2u) << "reused, not mapped anew";

  // Once no upload runs, nothing stays mapped.
  *c1 = PartPool::Buffer();
  c.reset();
  PartPool::Stats s = pool.stats();
  EXPECT_EQ(s.free, 0u);
  EXPECT_EQ(s.held, 0u);
  EXPECT_EQ(s.uploads, 0u);
  EXPECT_FALSE(mapped(first, kCap));
  EXPECT_FALSE(mapped(second, kCap));
}

// The free buffers kept never exceed what the running uploads could take at
// once, per size; one left unused longer than keepIdle goes at the pool's next use.
TEST(PartPool, KeepsOnlyWhatRunningUploadsCanUse) {
  PartPool pool(keepFor(std::chrono::milliseconds(200)));
  PartPool::Holder waiting(pool, kCap, 1);  // takes nothing yet: room for one
  std::vector<char*> addrs;
  {
    PartPool::Holder burst(pool, kCap, 3);
    PartPool::Holder otherSize(pool, 2 * kCap, 1);
    std::vector<PartPool::Buffer> bufs;
    for (int i = 0; i < 3; ++i) {
      auto b = burst.take();
      ASSERT_TRUE(b.ok());
      addrs.push_back(b->data());
      bufs.push_back(std::move(*b));
    }
    auto big = otherSize.take();
    ASSERT_TRUE(big.ok());
    addrs.push_back(big->data());
  }
  // The burst is over: one buffer of the waiting upload's size stays, the most
  // recently returned; the rest went back to the system.
  EXPECT_EQ(pool.stats().free, 1u);
  int stillMapped = 0;
  for (size_t i = 0; i < 3; ++i) stillMapped += mapped(addrs[i], kCap);
  EXPECT_EQ(stillMapped, 1);
  EXPECT_FALSE(mapped(addrs[3], 2 * kCap));

  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  PartPool::Holder late(pool, kCap, 1);  // any use of the pool trims it
  EXPECT_EQ(pool.stats().free, 0u);
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(mapped(addrs[i], kCap));
}

TEST(PartPool, FailuresAndCancellation) {
  PartPool pool;
  {
    SCOPED_TRACE("memory that cannot be had");
    PartPool::Holder h(pool, size_t{1} << 60, 1);
    for (int i = 0; i < 2; ++i) {  // the failed take gave its slot back: the second does not wait
      auto b = h.take();
      ASSERT_FALSE(b.ok());
      EXPECT_EQ(b.error().message().rfind("cannot allocate a part buffer of 1152921504606846976 bytes: ", 0), 0u)
          << b.error().message();
    }
    EXPECT_EQ(h.held(), 0u);
    EXPECT_EQ(pool.stats().held, 0u);
  }
  {
    SCOPED_TRACE("cancel wakes a waiting take; a buffer outlives its holder");
    std::optional<PartPool::Holder> h(std::in_place, pool, kCap, 1);
    auto b = h->take();
    ASSERT_TRUE(b.ok());
    char* addr = b->data();
    {
      PendingTake waiting(*h);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(waiting.done);
      h->cancel();
      waitFor(waiting.done);
      ASSERT_TRUE(waiting.done);
      EXPECT_FALSE(waiting.error.empty());
    }
    EXPECT_FALSE(h->take().ok()) << "cancelled for good";
    h.reset();
    EXPECT_TRUE(mapped(addr, kCap)) << "still the part's until it is released";
    *b = PartPool::Buffer();
    EXPECT_FALSE(mapped(addr, kCap));
    EXPECT_EQ(pool.stats().held, 0u);
  }
}

// Uploads on many threads never get a buffer another one still holds.
TEST(PartPool, ConcurrentHoldersNeverShareABuffer) {
  PartPool pool;
  constexpr size_t cap = 64 << 10;
  std::atomic<int> clashes{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      PartPool::Holder h(pool, cap, 2);
      std::vector<PartPool::Buffer> out;
      for (int i = 0; i < 300; ++i) {
        auto b = h.take();
        if (!b.ok()) {
          ++failures;
          return;
        }
        std::memset(b->data(), 'a' + t, cap);
        out.push_back(std::move(*b));
        if (out.size() == 2) {
          std::this_thread::yield();
          for (const auto& o : out) {
            for (size_t k = 0; k < cap; k += 4096) clashes += o.data()[k] != 'a' + t;
          }
          out.erase(out.begin() + (i % 2));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(clashes.load(), 0);
  PartPool::Stats s = pool.stats();
  EXPECT_EQ(s.held + s.free + s.uploads, 0u);
  EXPECT_GT(s.reused, 0u);
}

}  // namespace
