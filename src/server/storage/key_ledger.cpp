#include "server/storage/key_ledger.h"

namespace floe {

void KeyLedger::pruneLocked(Clock::time_point now) {
  // A claimed key is stored under a record by then (the record keeps it
  // unique); an unclaimed one past its limit can no longer be used. Either
  // way the entry is kept one more limit so a late duplicate is still seen.
  for (auto it = keys_.begin(); it != keys_.end();) {
    if (now - it->second.issued > 2 * limit_) {
      it = keys_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string KeyLedger::issue(const Grant& grant, const std::function<std::string(const std::string&)>& make,
                             const std::function<bool(const std::string&)>& taken) {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = now_();
  pruneLocked(now);
  for (int n = 1;; n++) {
    std::string key = make(n == 1 ? std::string() : "-" + std::to_string(n));
    if (keys_.count(key) || taken(key)) continue;
    keys_[key] = Entry{grant, now, false};
    return key;
  }
}

Result<KeyLedger::Grant> KeyLedger::claim(const std::string& clientID, const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end() || it->second.grant.clientID != clientID) {
    return Error("storage key was not handed out to this client by upload negotiation");
  }
  if (it->second.claimed) return Error("storage key has already been used");
  if (now_() - it->second.issued > limit_) return Error("storage key has expired; negotiate the upload again");
  it->second.claimed = true;
  return it->second.grant;
}

}  // namespace floe
