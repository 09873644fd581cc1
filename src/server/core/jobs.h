// The server's own work beside the requests: deletions queued by an upload
// to run after its reply, and passes that repeat (the sweep of what crashes
// left behind, verification). Every thread here is owned by Jobs and joined
// when it stops, so nothing runs on after the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace floe {

class Jobs {
 public:
  explicit Jobs(int workers = 2);
  ~Jobs();  // stop()
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // Runs `task` on a worker, after the tasks posted before it have started.
  // After stop() nothing more is taken (the task is dropped).
  void post(std::function<void()> task);
  // Runs `pass` after `delay` and then every `period` until stop; the pass
  // should return soon once its stop token is set.
  void every(std::chrono::milliseconds delay, std::chrono::milliseconds period,
             std::function<void(std::stop_token)> pass);
  // Waits until every task posted so far has run.
  void drain();
  // Takes no more work, asks the passes to stop, waits for what runs.
  void stop();

 private:
  void work(std::stop_token stop);

  std::mutex mu_;  // guards queue_, running_, stopped_
  std::condition_variable_any wake_;   // workers: a task was posted
  std::condition_variable_any passes_; // passes: only stop wakes them early
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  int running_ = 0;
  bool stopped_ = false;
  std::vector<std::jthread> threads_;  // workers and passes; joined by stop()
};

}  // namespace floe
