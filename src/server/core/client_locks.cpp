#include "server/core/client_locks.h"

namespace floe {

std::shared_ptr<std::timed_mutex> ClientLocks::of(const std::string& clientID) {
  std::lock_guard<std::mutex> l(mu_);
  auto& m = locks_[clientID];
  if (!m) m = std::make_shared<std::timed_mutex>();
  return m;
}

ClientLocks::Held ClientLocks::lock(const std::string& clientID) {
  // The mutex outlives the hold: entries are never removed.
  return Held(*of(clientID));
}

std::optional<ClientLocks::Held> ClientLocks::tryLockFor(const std::string& clientID,
                                                         std::chrono::milliseconds wait) {
  Held h(*of(clientID), std::defer_lock);
  if (!h.try_lock_for(wait)) return std::nullopt;
  return h;
}

}  // namespace floe
