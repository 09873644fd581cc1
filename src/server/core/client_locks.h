// One lock per client, held by whatever changes what is stored for it: an
// upload from its base check to its record, a rotation, an administrator's
// deletion, the sweep of what a crash left. So a rotation or a delete never
// removes what an upload is being stored on, and a delete never races a
// receive into the same dataset.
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
  using Held = std::unique_lock<std::timed_mutex>;

  // Waits as long as it takes.
  Held lock(const std::string& clientID);
  // Gives up after `wait`: none when another holder kept it that long.
  std::optional<Held> tryLockFor(const std::string& clientID, std::chrono::milliseconds wait);

 private:
  std::shared_ptr<std::timed_mutex> of(const std::string& clientID);

  std::mutex mu_;  // guards locks_
  // One entry per client that ever took its lock: bounded by the clients
  // registered, since only authenticated requests and the server's own
  // passes get here.
  std::map<std::string, std::shared_ptr<std::timed_mutex>> locks_;
};

}  // namespace floe
