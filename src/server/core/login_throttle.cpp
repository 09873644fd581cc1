#include "server/core/login_throttle.h"

#include <arpa/inet.h>

#include <algorithm>

namespace floe {

std::string LoginThrottle::counted(std::string_view address) {
  if (address.find(':') == std::string_view::npos) return std::string(address);
  unsigned char bytes[16];
  std::string text(address);
  if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return text;
  std::fill(bytes + 8, bytes + 16, 0);
  char out[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, bytes, out, sizeof out) == nullptr) return text;
  return std::string(out) + "/64";
}

uint64_t LoginThrottle::digestOf(std::string_view name) { return std::hash<std::string_view>{}(name); }

void LoginThrottle::drop(Times& t, Clock::time_point now) const {
  auto firstKept = std::find_if(t.begin(), t.end(), [&](auto at) { return at + limits_.window > now; });
  t.erase(t.begin(), firstKept);
}

void LoginThrottle::push(Times& t, int limit, Clock::time_point now) const {
  drop(t, now);
  t.push_back(now);
  // More than `limit` entries never change an answer.
  if (limit > 0 && static_cast<int>(t.size()) > limit) t.erase(t.begin(), t.end() - limit);
}

std::chrono::seconds LoginThrottle::waitFor(Times& t, int limit, Clock::time_point now) const {
  if (limit <= 0) return std::chrono::seconds(0);
  drop(t, now);
  if (static_cast<int>(t.size()) < limit) return std::chrono::seconds(0);
  // Allowed again once enough failures have left the window that fewer than
  // `limit` remain.
  auto freeAt = t[t.size() - static_cast<size_t>(limit)] + limits_.window;
  return std::max(std::chrono::ceil<std::chrono::seconds>(freeAt - now), std::chrono::seconds(1));
}

void LoginThrottle::sweep(Clock::time_point now) {
  if (lastSweep_ != Clock::time_point{} && now - lastSweep_ < std::chrono::seconds(1)) return;
  lastSweep_ = now;
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    drop(it->second.all, now);
    bool live = !it->second.all.empty();
    for (auto& [name, times] : it->second.known) {
      drop(times, now);
      live = live || !times.empty();
    }
    for (auto& [name, times] : it->second.unknown) {
      drop(times, now);
      live = live || !times.empty();
    }
    it = live ? std::next(it) : addresses_.erase(it);
  }
  for (auto it = knownNames_.begin(); it != knownNames_.end();) {
    drop(it->second, now);
    it = it->second.empty() ? knownNames_.erase(it) : std::next(it);
  }
}

LoginThrottle::Verdict LoginThrottle::check(std::string_view name, std::string_view address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  Verdict v;
  auto a = addresses_.find(counted(address));
  if (a == addresses_.end()) return v;  // a clean address: nothing holds it up
  Address& entry = a->second;
  const std::string key(name);
  v.retryAfter = waitFor(entry.all, limits_.perAddress, now);
  if (auto n = entry.known.find(key); n != entry.known.end()) {
    v.retryAfter = std::max(v.retryAfter, waitFor(n->second, limits_.perName, now));
  }
  if (auto n = entry.unknown.find(digestOf(name)); n != entry.unknown.end()) {
    v.retryAfter = std::max(v.retryAfter, waitFor(n->second, limits_.perName, now));
  }
  if (v.retryAfter.count() > 0) return v;
  // An address with failures of its own waits a little on a name under attack.
  drop(entry.all, now);
  auto attacked = knownNames_.find(key);
  if (!entry.all.empty() && attacked != knownNames_.end() && limits_.perName > 0) {
    drop(attacked->second, now);
    if (static_cast<int>(attacked->second.size()) >= limits_.perName) {
      v.delay = std::min(kMaxDelay, kDelayPerFailure * static_cast<int64_t>(entry.all.size()));
    }
  }
  return v;
}

void LoginThrottle::recordFailure(std::string_view name, std::string_view address, bool nameExists,
                                  Clock::time_point now) {
  if (limits_.perName <= 0 && limits_.perAddress <= 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  const std::string key(name);
  const std::string where = counted(address);
  auto a = addresses_.find(where);
  if (a == addresses_.end()) {
    if (addresses_.size() >= limits_.maxAddresses) sweep(now);
    // Still full: this address goes uncounted rather than any other
    // address losing its counts.
    if (addresses_.size() >= limits_.maxAddresses) return;
    a = addresses_.emplace(where, Address()).first;
  }
  Address& entry = a->second;
  // Kept for the delay even when the per-address limit is off.
  push(entry.all, limits_.perAddress > 0 ? limits_.perAddress : std::max(limits_.perName, 1) * 4, now);
  if (nameExists) {
    if (!entry.known.count(key) && entry.known.size() >= limits_.knownNamesPerAddress) {
      // Only this address's own failures make it this full.
      for (auto it = entry.known.begin(); it != entry.known.end();) {
        drop(it->second, now);
        it = it->second.empty() ? entry.known.erase(it) : std::next(it);
      }
      if (entry.known.size() >= limits_.knownNamesPerAddress) {
        auto stalest = std::min_element(entry.known.begin(), entry.known.end(),
                                        [](const auto& a, const auto& b) { return a.second.back() < b.second.back(); });
        entry.known.erase(stalest);
      }
    }
    push(entry.known[key], limits_.perName, now);
    if (limits_.perName > 0) {
      const bool tracked = knownNames_.count(key) > 0;
      if (!tracked && knownNames_.size() >= limits_.maxKnownNames) sweep(now);
      if (tracked || knownNames_.size() < limits_.maxKnownNames) push(knownNames_[key], limits_.perName, now);
    }
    return;
  }
  const uint64_t digest = digestOf(name);
  auto n = entry.unknown.find(digest);
  if (n == entry.unknown.end()) {
    if (entry.unknown.size() >= limits_.unknownNamesPerAddress && !entry.unknownOrder.empty()) {
      entry.unknown.erase(entry.unknownOrder.front());
      entry.unknownOrder.pop_front();
    }
    n = entry.unknown.emplace(digest, Times()).first;
    entry.unknownOrder.push_back(digest);
  }
  push(n->second, limits_.perName, now);
}

void LoginThrottle::recordSuccess(std::string_view name, std::string_view address) {
  std::lock_guard<std::mutex> lock(mu_);
  auto a = addresses_.find(counted(address));
  if (a != addresses_.end()) a->second.known.erase(std::string(name));
}

std::string hostOfRemote(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    size_t close = remote.find(']');
    if (close != std::string_view::npos) return std::string(remote.substr(1, close - 1));
    return std::string(remote);
  }
  size_t colon = remote.rfind(':');
  // A single colon separates the port: "host:80" gives "host". Several colons without brackets
  // mean a bare IPv6 address, returned whole.
  if (colon != std::string_view::npos && remote.find(':') == colon) return std::string(remote.substr(0, colon));
  return std::string(remote);
}

}  // namespace floe
