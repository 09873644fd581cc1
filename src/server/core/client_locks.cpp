#include "server/core/client_locks.h"

#include <thread>

#include "common/log.h"
#include "server/db/shared.h"

namespace floe {

std::shared_ptr<std::timed_mutex> ClientLocks::of(const std::string& clientID) {
  std::lock_guard<std::mutex> l(mu_);
  auto& m = locks_[clientID];
  if (!m) m = std::make_shared<std::timed_mutex>();
  return m;
}

ClientLocks::Held ClientLocks::lock(const std::string& clientID) {
  // The mutex outlives the hold: entries are never removed.
  std::unique_lock<std::timed_mutex> local(*of(clientID));
  if (!shared_) return Held(std::move(local), nullptr);
  // What the lock guards must not go ahead without it: a catalogue that
  // cannot be reached is asked again until it answers.
  for (int attempt = 0;; ++attempt) {
    auto hold = shared_->lockClient(clientID, std::nullopt);
    if (hold.ok() && *hold) return Held(std::move(local), std::shared_ptr<void>(std::move(hold).value()));
    if (attempt % 30 == 0) {
      log::line("Client lock of " + clientID + ": the catalogue cannot be asked, retrying: " +
                (hold.ok() ? std::string("no answer") : hold.error().message()));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

std::optional<ClientLocks::Held> ClientLocks::tryLockFor(const std::string& clientID, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  std::unique_lock<std::timed_mutex> local(*of(clientID), std::defer_lock);
  if (!local.try_lock_for(wait)) return std::nullopt;
  if (!shared_) return Held(std::move(local), nullptr);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  auto hold = shared_->lockClient(clientID, std::max(left, std::chrono::milliseconds(0)));
  if (!hold.ok()) {
    log::line("Client lock of " + clientID + ": " + hold.error().message());
    return std::nullopt;
  }
  if (!*hold) return std::nullopt;
  return Held(std::move(local), std::shared_ptr<void>(std::move(hold).value()));
}

}  // namespace floe
