// One lock per client, held by whatever changes what is stored for it: an
// upload from its base check to its record, a rotation, an administrator's
// deletion, the sweep of what a crash left. So a rotation or a delete never
// removes what an upload is being stored on, and a delete never races a
// receive into the same dataset. On a shared catalogue the lock is taken in
// the catalogue too (after this server's own), so that it holds across every
// server on it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace floe {

namespace db {
class Shared;
}

class ClientLocks {
 public:
  // A held lock: this server's, and the catalogue's when it is shared
  // (released first).
  class Held {
   public:
    Held(std::unique_lock<std::timed_mutex> local, std::shared_ptr<void> shared)
        : local_(std::move(local)), shared_(std::move(shared)) {}
    Held(Held&&) noexcept = default;
    Held& operator=(Held&&) noexcept = default;
    ~Held() { shared_.reset(); }

   private:
    std::unique_lock<std::timed_mutex> local_;
    std::shared_ptr<void> shared_;
  };

  // Waits as long as it takes.
  Held lock(const std::string& clientID);
  // Gives up after `wait`: none when another holder kept it that long (or
  // the shared catalogue cannot be asked).
  std::optional<Held> tryLockFor(const std::string& clientID, std::chrono::milliseconds wait);

  // Set once at start-up, before serving: the catalogue the other servers share.
  void share(db::Shared* shared) { shared_ = shared; }

 private:
  std::shared_ptr<std::timed_mutex> of(const std::string& clientID);

  std::mutex mu_;  // guards locks_
  // One entry per client that ever took its lock: bounded by the clients
  // registered, since only authenticated requests and the server's own
  // passes get here.
  std::map<std::string, std::shared_ptr<std::timed_mutex>> locks_;
  db::Shared* shared_ = nullptr;
};

}  // namespace floe
