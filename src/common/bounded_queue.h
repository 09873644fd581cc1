// The hand-over between one thread that produces pieces and threads that
// consume them, with a bound on what waits in between so that a fast producer
// cannot fill memory with a stream a slow consumer has not taken yet.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace floe {

template <typename T>
class BoundedQueue {
 public:
  // `capacity` is counted in the weights given to push (1 each by default).
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while the pieces queued weigh `capacity` or more, then queues the
  // piece. False (the piece dropped) once the queue is cancelled or finished.
  bool push(T item, size_t weight = 1) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return cancelled_ || finished_ || held_ < capacity_; });
    if (cancelled_ || finished_) return false;
    items_.emplace_back(std::move(item), weight);
    held_ += weight;
    cv_.notify_all();
    return true;
  }

  // Waits for the next piece. nullopt once cancelled, or once finished and
  // every queued piece has been taken.
  std::optional<T> pop() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return cancelled_ || finished_ || !items_.empty(); });
    return takeLocked();
  }

  // The next piece if one is queued now; never waits.
  std::optional<T> tryPop() {
    std::lock_guard<std::mutex> l(mu_);
    return takeLocked();
  }

  // The producer is done: what is queued can still be taken.
  void finish() {
    std::lock_guard<std::mutex> l(mu_);
    finished_ = true;
    cv_.notify_all();
  }

  // Either side gives up: queued pieces are dropped, and every push and pop,
  // waiting or later, returns at once.
  void cancel() {
    std::lock_guard<std::mutex> l(mu_);
    cancelled_ = true;
    items_.clear();
    held_ = 0;
    cv_.notify_all();
  }

  bool cancelled() const {
    std::lock_guard<std::mutex> l(mu_);
    return cancelled_;
  }

 private:
  std::optional<T> takeLocked() {
    if (cancelled_ || items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front().first));
    held_ -= items_.front().second;
    items_.pop_front();
    cv_.notify_all();
    return out;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<T, size_t>> items_;
  size_t held_ = 0;
  bool finished_ = false;
  bool cancelled_ = false;
};

}  // namespace floe
