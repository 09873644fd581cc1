#include "server/core/client_locks.h"

namespace floe {

std::optional<ClientLocks::Held> ClientLocks::lock(const std::string& clientID, std::chrono::milliseconds wait) {
  std::shared_ptr<std::timed_mutex> m;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto& slot = locks_[clientID];
    if (!slot) slot = std::make_shared<std::timed_mutex>();
    m = slot;
  }
  if (wait.count() <= 0) {
    m->lock();
  } else if (!m->try_lock_for(wait)) {
    return std::nullopt;
  }
  return Held(std::move(m));
}

}  // namespace floe
