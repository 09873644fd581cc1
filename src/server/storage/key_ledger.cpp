#include "server/storage/key_ledger.h"

namespace floe {

void KeyLedger::expireLocked(Clock::time_point now) {
  while (!expiries_.empty() && expiries_.begin()->first < now) {
    keys_.erase(expiries_.begin()->second);
    expiries_.erase(expiries_.begin());
  }
}

void KeyLedger::forget(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  if (!it->second.claimed) expiries_.erase(it->second.expiry);
  keys_.erase(it);
}

std::string KeyLedger::reissue(const std::string& key, const Grant& grant) {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = now_();
  expireLocked(now);
  auto it = keys_.find(key);
  if (it != keys_.end()) {
    // A key still held by an upload in progress is not handed out twice.
    if (it->second.claimed) return "";
    expiries_.erase(it->second.expiry);
    keys_.erase(it);
  }
  Entry& e = keys_[key];
  e.grant = grant;
  e.issued = now;
  e.expiry = expiries_.emplace(now + limit_, key);
  return key;
}

std::string KeyLedger::issue(const Grant& grant, const std::function<std::string(const std::string&)>& make,
                             const std::function<bool(const std::string&)>& taken) {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = now_();
  expireLocked(now);
  for (int n = 1;; n++) {
    std::string key = make(n == 1 ? std::string() : "-" + std::to_string(n));
    if (keys_.count(key) || taken(key)) continue;
    Entry& e = keys_[key];
    e.grant = grant;
    e.issued = now;
    e.expiry = expiries_.emplace(now + limit_, key);
    return key;
  }
}

Result<KeyLedger::Claim> KeyLedger::claim(const std::string& clientID, const std::string& key,
                                          const std::function<bool(const std::string&)>& stored) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = now_();
  auto it = keys_.find(key);
  if (it == keys_.end() || it->second.grant.clientID != clientID) {
    const bool unknown = it == keys_.end();
    expireLocked(now);
    if (unknown && stored && stored(key)) return Error("storage key has already been used");
    return Error("storage key was not handed out to this client by upload negotiation");
  }
  if (it->second.claimed) return Error("storage key has already been used");
  if (now - it->second.issued > limit_) {
    expiries_.erase(it->second.expiry);
    keys_.erase(it);
    expireLocked(now);
    return Error("storage key has expired; negotiate the upload again");
  }
  it->second.claimed = true;
  expiries_.erase(it->second.expiry);
  Grant grant = it->second.grant;
  expireLocked(now);
  return Claim(this, key, std::move(grant));
}

bool KeyLedger::holds(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  expireLocked(now_());
  return keys_.count(key) > 0;
}

size_t KeyLedger::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return keys_.size();
}

}  // namespace floe
