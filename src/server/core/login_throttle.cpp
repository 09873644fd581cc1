/*
 * Keeps the times of recent failed logins per name and per address, and works out how long the
 * next attempt must wait. The public methods take mu_ and the helpers rely on it being held. Each
 * list is in time order, which holds as long as callers pass times that do not go backwards.
 */
#include "server/core/login_throttle.h"

#include <algorithm>

namespace floe {

namespace {

void dropOld(std::vector<LoginThrottle::Clock::time_point>& q, LoginThrottle::Clock::time_point now,
             std::chrono::seconds window) {
  // Stops at the first entry still inside the window; one exactly as old as the window is dropped.
  auto firstKept = std::find_if(q.begin(), q.end(), [&](auto t) { return t + window > now; });
  q.erase(q.begin(), firstKept);
}

}  // namespace

std::chrono::seconds LoginThrottle::waitFor(Table& table, std::string_view key, int limit, Clock::time_point now) {
  if (limit <= 0) return std::chrono::seconds(0);
  auto it = table.find(std::string(key));
  if (it == table.end()) return std::chrono::seconds(0);
  dropOld(it->second, now, limits_.window);
  if (it->second.empty()) {
    table.erase(it);
    return std::chrono::seconds(0);
  }
  if (static_cast<int>(it->second.size()) < limit) return std::chrono::seconds(0);
  // Allowed again once enough failures have left the window that fewer than
  // `limit` remain.
  auto freeAt = it->second[it->second.size() - static_cast<size_t>(limit)] + limits_.window;
  // With a limit of 3, a 60 s window and failures at 0, 10 and 20 s, a check at 30 s waits for the
  // first to expire and returns 30. Rounding up keeps a fraction of a second from becoming 0,
  // which means allowed.
  auto wait = std::chrono::ceil<std::chrono::seconds>(freeAt - now);
  return std::max(wait, std::chrono::seconds(1));
}

void LoginThrottle::forgetExpired(Table& table, Clock::time_point now) {
  for (auto it = table.begin(); it != table.end();) {
    dropOld(it->second, now, limits_.window);
    it = it->second.empty() ? table.erase(it) : std::next(it);
  }
}

void LoginThrottle::add(Table& table, std::string_view key, int limit, Clock::time_point now) {
  if (limit <= 0) return;
  std::string k(key);
  auto it = table.find(k);
  if (it == table.end()) {
    // The full sweep runs only when a new key meets a full table.
    if (table.size() >= limits_.maxKeys) forgetExpired(table, now);
    if (table.size() >= limits_.maxKeys) return;
    it = table.emplace(std::move(k), std::vector<Clock::time_point>()).first;
  }
  auto& q = it->second;
  dropOld(q, now, limits_.window);
  q.push_back(now);
  // More than `limit` entries never change the answer.
  if (static_cast<int>(q.size()) > limit) q.erase(q.begin(), q.end() - limit);
}

std::chrono::seconds LoginThrottle::retryAfter(std::string_view name, std::string_view address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  // Both limits must be satisfied, so the longer wait wins.
  return std::max(waitFor(names_, name, limits_.perName, now), waitFor(addresses_, address, limits_.perAddress, now));
}

void LoginThrottle::recordFailure(std::string_view name, std::string_view address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  add(names_, name, limits_.perName, now);
  add(addresses_, address, limits_.perAddress, now);
}

void LoginThrottle::recordSuccess(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  // The address keeps its failures.
  names_.erase(std::string(name));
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
