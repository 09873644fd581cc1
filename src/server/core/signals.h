// The signals floekeep acts on, taken by a thread of their own rather than
// by handlers (so that no other thread is ever interrupted by them):
// SIGTERM and SIGINT ask it to stop, a second one to stop at once; SIGHUP
// asks it to read its certificate again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace floe {

class Signals {
 public:
  // Blocks the three signals in the calling thread, and so in every thread
  // started from it afterwards: the first thing main does, before any
  // thread exists. Child processes start with no signal blocked.
  static void block();

  // Starts the thread that takes the signals; `onHangup` runs on it.
  explicit Signals(std::function<void()> onHangup);
  ~Signals();  // stops and joins the thread
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

  // Waits until at least `count` stop requests have come, or `until`;
  // true for the former.
  bool waitForStops(int count, std::chrono::steady_clock::time_point until);

 private:
  void run();

  std::function<void()> onHangup_;
  std::mutex mu_;
  std::condition_variable stopped_;
  int stops_ = 0;  // guarded by mu_
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// Tells the service manager how the service stands (sd_notify's protocol:
// "READY=1", "STOPPING=1", "STATUS=…"), when it started the program with a
// notification socket; does nothing otherwise.
void notifyServiceManager(const std::string& state);

}  // namespace floe
