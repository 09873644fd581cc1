#include "server/core/upload_slots.h"

namespace floe {

void UploadSlots::forgetExpired(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = !it->second.streaming && it->second.reservedUntil <= now ? entries_.erase(it) : std::next(it);
  }
}

bool UploadSlots::full(const std::string& client) const {
  if (limits_.overall > 0 && static_cast<int>(entries_.size()) >= limits_.overall) return true;
  if (limits_.perClient <= 0) return false;
  int held = 0;
  for (auto it = entries_.lower_bound(Key{client, std::string()}); it != entries_.end() && it->first.first == client;
       ++it) {
    ++held;
  }
  return held >= limits_.perClient;
}

UploadSlots::Outcome UploadSlots::reserve(const std::string& client, const std::string& dataset,
                                          Clock::time_point now) {
  std::unique_lock<std::mutex> lock(mu_);
  forgetExpired(now);
  auto streaming = [&] {
    auto e = entries_.find({client, dataset});
    return e != entries_.end() && e->second.streaming;
  };
  if (streaming()) released_.wait_for(lock, limits_.busyWait, [&] { return !streaming(); });
  auto it = entries_.find({client, dataset});
  if (it != entries_.end()) {
    if (it->second.streaming) return Outcome::kSameDataset;
    it->second.reservedUntil = now + limits_.hold;
    return Outcome::kGranted;
  }
  if (full(client)) return Outcome::kBusy;
  entries_.emplace(Key{client, dataset}, Entry{false, now + limits_.hold});
  return Outcome::kGranted;
}

UploadSlots::Outcome UploadSlots::claim(const std::string& client, const std::string& dataset, Clock::time_point now) {
  std::unique_lock<std::mutex> lock(mu_);
  forgetExpired(now);
  // Two runs of one dataset that negotiated at the same moment: the later
  // stream waits a little for the earlier one instead of failing at once.
  released_.wait_for(lock, limits_.busyWait, [&] {
    auto e = entries_.find({client, dataset});
    return e == entries_.end() || !e->second.streaming;
  });
  auto it = entries_.find({client, dataset});
  if (it != entries_.end()) {
    if (it->second.streaming) return Outcome::kSameDataset;
    it->second.streaming = true;
    return Outcome::kGranted;
  }
  if (full(client)) return Outcome::kBusy;
  entries_.emplace(Key{client, dataset}, Entry{true, {}});
  return Outcome::kGranted;
}

void UploadSlots::release(const std::string& client, const std::string& dataset) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.erase({client, dataset});
  }
  released_.notify_all();
}

int UploadSlots::inUse(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  forgetExpired(now);
  return static_cast<int>(entries_.size());
}

}  // namespace floe
