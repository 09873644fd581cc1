// The producer/consumer hand-over: order, the bound, finishing and giving up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/bounded_queue.h"

namespace {

using floe::BoundedQueue;

TEST(BoundedQueue, FinishDrainsInOrderThenEnds) {
  BoundedQueue<std::string> q(3);
  ASSERT_TRUE(q.push("a"));
  ASSERT_TRUE(q.push("b"));
  q.finish();
  EXPECT_FALSE(q.push("late"));
  EXPECT_EQ(q.pop(), "a");
  EXPECT_EQ(q.tryPop(), "b");
  EXPECT_EQ(q.pop(), std::nullopt);
  EXPECT_FALSE(q.cancelled());
}

TEST(BoundedQueue, PushWaitsWhileTheWeightHeldReachesTheBound) {
  BoundedQueue<int> q(10);
  ASSERT_TRUE(q.push(1, 6));
  ASSERT_TRUE(q.push(2, 6));  // admitted: 6 held is below the bound
  std::atomic<bool> third{false};
  std::thread producer([&] {
    EXPECT_TRUE(q.push(3, 1));
    third = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(third);    // 12 held
  EXPECT_EQ(q.pop(), 1);  // 6 held: room again
  producer.join();
  EXPECT_TRUE(third);
  EXPECT_EQ(q.pop(), 2);
  EXPECT_EQ(q.pop(), 3);
}

TEST(BoundedQueue, CancelDropsWhatIsQueuedAndReleasesBothSides) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.push(1));
  std::thread producer([&] { EXPECT_FALSE(q.push(2)); });  // waits: the queue is full
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.cancel();
  producer.join();
  EXPECT_TRUE(q.cancelled());
  EXPECT_EQ(q.pop(), std::nullopt);  // the queued piece is gone too
  EXPECT_EQ(q.tryPop(), std::nullopt);

  BoundedQueue<int> empty(1);
  std::thread consumer([&] { EXPECT_EQ(empty.pop(), std::nullopt); });  // waits: nothing queued
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  empty.cancel();
  consumer.join();
}

}  // namespace
