// One lock per client, taken with a bounded wait: an upload holds its
// client's lock from the base check to the end of its rotation, and another
// upload (or a rotation) of the same client waits for it only so long,
// instead of holding its connection for as long as the first one runs.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace floe {

class ClientLocks {
 public:
  // Holds a client's lock; released when it goes.
  class Held {
   public:
    explicit Held(std::shared_ptr<std::timed_mutex> m) : m_(std::move(m)) {}
    Held(Held&&) noexcept = default;
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    ~Held() {
      if (m_) m_->unlock();
    }

   private:
    std::shared_ptr<std::timed_mutex> m_;
  };

  // The client's lock, or nothing when it did not come free within `wait`
  // (zero or less: waits as long as it takes).
  std::optional<Held> lock(const std::string& clientID, std::chrono::milliseconds wait);

 private:
  std::mutex mu_;
  // Guarded by mu_. One entry per client id that authenticated (the ids are
  // the server's own clients), kept for the life of the server.
  std::map<std::string, std::shared_ptr<std::timed_mutex>> locks_;
};

}  // namespace floe
