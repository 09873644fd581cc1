#include "server/core/jobs.h"

namespace floe {

Jobs::Jobs(int workers) {
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this](std::stop_token st) { work(st); });
}

Jobs::~Jobs() { stop(); }

void Jobs::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_) return;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void Jobs::every(std::chrono::milliseconds delay, std::chrono::milliseconds period,
                 std::function<void(std::stop_token)> pass) {
  std::lock_guard<std::mutex> l(mu_);
  if (stopped_) return;
  threads_.emplace_back([this, delay, period, pass = std::move(pass)](std::stop_token st) {
    auto next = std::chrono::steady_clock::now() + delay;
    for (;;) {
      {
        std::unique_lock<std::mutex> l(mu_);
        if (!passes_.wait_until(l, st, next, [] { return false; }) && st.stop_requested()) return;
      }
      if (st.stop_requested()) return;
      pass(st);
      next = std::chrono::steady_clock::now() + period;
    }
  });
}

void Jobs::work(std::stop_token st) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> l(mu_);
      if (!wake_.wait(l, st, [this] { return !queue_.empty(); })) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    task();
    {
      std::lock_guard<std::mutex> l(mu_);
      --running_;
    }
    idle_.notify_all();
  }
}

void Jobs::drain() {
  std::unique_lock<std::mutex> l(mu_);
  idle_.wait(l, [this] { return queue_.empty() && running_ == 0; });
}

void Jobs::stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopped_ && threads_.empty()) return;
    stopped_ = true;
    queue_.clear();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.request_stop();
  wake_.notify_all();
  idle_.notify_all();
  threads.clear();  // joins
}

}  // namespace floe
