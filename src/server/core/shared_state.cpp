#include "server/core/shared_state.h"

#include <set>
#include <thread>

#include "common/log.h"
#include "common/strings.h"
#include "server/db/shared.h"

namespace floe {

namespace {

db::Shared::SlotLimits slotLimits(const UploadSlots::Limits& l, std::chrono::milliseconds deadAfter) {
  db::Shared::SlotLimits s;
  s.overall = l.overall;
  s.perClient = l.perClient;
  s.hold = std::chrono::duration_cast<std::chrono::milliseconds>(l.hold);
  s.deadAfter = deadAfter;
  return s;
}

UploadSlots::Outcome outcomeOf(db::Shared::SlotOutcome o) {
  switch (o) {
    case db::Shared::SlotOutcome::kGranted: return UploadSlots::Outcome::kGranted;
    case db::Shared::SlotOutcome::kBusy: return UploadSlots::Outcome::kBusy;
    case db::Shared::SlotOutcome::kSameDataset: return UploadSlots::Outcome::kSameDataset;
  }
  return UploadSlots::Outcome::kBusy;
}

// How often a wait on another server's stream asks again.
constexpr std::chrono::milliseconds kPoll{100};

}  // namespace

// ---- upload slots ----

template <typename Step>
UploadSlots::Outcome SharedUploadSlots::waitingFor(const Step& step) {
  const auto until = Clock::now() + limits_.busyWait;
  for (;;) {
    Result<db::Shared::SlotOutcome> r = step();
    if (!r.ok()) {
      log::line("Upload slots: the catalogue cannot be asked: " + r.error().message());
      return Outcome::kBusy;
    }
    if (*r != db::Shared::SlotOutcome::kSameDataset || Clock::now() >= until) return outcomeOf(*r);
    std::this_thread::sleep_for(kPoll);
  }
}

UploadSlots::Outcome SharedUploadSlots::reserve(const std::string& client, const std::string& dataset,
                                                Clock::time_point) {
  const auto limits = slotLimits(limits_, deadAfter_);
  return waitingFor([&] { return shared_.reserveSlot(client, dataset, limits); });
}

UploadSlots::Outcome SharedUploadSlots::claim(const std::string& client, const std::string& dataset,
                                              Clock::time_point) {
  const auto limits = slotLimits(limits_, deadAfter_);
  return waitingFor([&] { return shared_.claimSlot(client, dataset, limits); });
}

void SharedUploadSlots::release(const std::string& client, const std::string& dataset) {
  Status st = shared_.releaseSlot(client, dataset);
  // Left behind, the slot goes with this server's heartbeat's end.
  if (!st.ok()) log::line("Upload slots: cannot release " + client + " " + dataset + ": " + st.error().message());
}

int SharedUploadSlots::inUse(Clock::time_point) {
  auto n = shared_.slotsInUse(slotLimits(limits_, deadAfter_));
  return n.ok() ? *n : 0;
}

// ---- login throttling ----

namespace {

std::string nameKey(std::string_view name, bool exists, uint64_t digest) {
  return exists ? std::string(name) : strf("#%016llx", static_cast<unsigned long long>(digest));
}

}  // namespace

namespace {

// What this thread's last check saw: a right secret that follows a check
// which found its address without failures has nothing to clear, which
// spares every successful request a write.
thread_local std::string lastClean;

}  // namespace

LoginThrottle::Verdict SharedLoginThrottle::check(std::string_view name, std::string_view address, Clock::time_point) {
  Verdict v;
  lastClean.clear();
  if (limits_.perName <= 0 && limits_.perAddress <= 0) return v;
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.window);
  // The name's counts under both forms: whether it exists is not known yet.
  auto known = shared_.loginFailures(counted(address), std::string(name), nameKey(name, false, digestOf(name)),
                                     limits_.perName, limits_.perAddress, window);
  if (!known.ok()) {
    log::line("Login throttle: the catalogue cannot be asked: " + known.error().message());
    return v;
  }
  auto wait = [&](const std::optional<int64_t>& freeAt, int64_t nowMs) {
    if (!freeAt) return std::chrono::seconds(0);
    return std::max(std::chrono::ceil<std::chrono::seconds>(std::chrono::milliseconds(*freeAt - nowMs)),
                    std::chrono::seconds(1));
  };
  v.retryAfter = std::max(wait(known->addressFreeAtMs, known->nowMs), wait(known->nameFreeAtMs, known->nowMs));
  if (known->addressFailures == 0) lastClean = counted(address) + '\n' + std::string(name);
  if (v.retryAfter.count() > 0) return v;
  // An address with failures of its own waits a little on a name under attack.
  if (known->addressFailures > 0 && limits_.perName > 0 && known->nameFailuresEverywhere >= limits_.perName) {
    const int64_t cap = limits_.perAddress > 0 ? limits_.perAddress : std::max(limits_.perName, 1) * 4;
    v.delay = std::min(kMaxDelay, kDelayPerFailure * std::min(known->addressFailures, cap));
  }
  return v;
}

void SharedLoginThrottle::recordFailure(std::string_view name, std::string_view address, bool nameExists,
                                        Clock::time_point) {
  if (limits_.perName <= 0 && limits_.perAddress <= 0) return;
  Status st = shared_.recordLoginFailure(counted(address), nameKey(name, nameExists, digestOf(name)), nameExists,
                                         limits_.perName > 0 ? limits_.perName : 1, limits_.unknownNamesPerAddress,
                                         std::chrono::duration_cast<std::chrono::milliseconds>(limits_.window));
  if (!st.ok()) log::line("Login throttle: cannot count a failure: " + st.error().message());
}

void SharedLoginThrottle::recordSuccess(std::string_view name, std::string_view address) {
  if (!lastClean.empty() && lastClean == counted(address) + '\n' + std::string(name)) return;
  Status st = shared_.clearLoginFailures(counted(address), std::string(name));
  if (!st.ok()) log::line("Login throttle: cannot clear failures: " + st.error().message());
}

// ---- storage keys ----

namespace {

db::Shared::Key keyOf(const KeyLedger::Grant& grant) {
  db::Shared::Key k;
  k.clientID = grant.clientID;
  k.full = grant.full;
  k.room = grant.room;
  k.estimate = grant.estimate;
  k.resumable = grant.resumable;
  k.resume = grant.resume;
  return k;
}

}  // namespace

std::string SharedKeyLedger::reissue(const std::string& key, const Grant& grant) {
  auto again = shared_.reissueKey(key, keyOf(grant));
  if (!again.ok()) {
    log::line("Storage keys: the catalogue cannot record " + key + ": " + again.error().message());
    return "";
  }
  return *again ? key : "";
}

std::string SharedKeyLedger::issue(const Grant& grant, const std::function<std::string(const std::string&)>& make,
                                   const std::function<bool(const std::string&)>& taken) {
  db::Shared::Key k = keyOf(grant);
  auto fail = [](const std::string& key, const Error& e) {
    // The stream's claim will say the key was not handed out.
    log::line("Storage keys: the catalogue cannot record " + key + ": " + e.message());
    return key;
  };
  // Keys whose time ran out go first, as the ledger's do; then the keys of
  // the same second held by any server are read at once, so a busy second
  // costs one query instead of one per suffix.
  const std::string first = make(std::string());
  if (Status st = shared_.expireKeys(limit_); !st.ok()) return fail(first, st.error());
  // The suffix goes where the two forms part (before a codec's extension):
  // every key of this second begins with what they share.
  const std::string second = make("-2");
  size_t common = 0;
  while (common < first.size() && common < second.size() && first[common] == second[common]) ++common;
  auto held = shared_.keysStartingWith(first.substr(0, common));
  if (!held.ok()) return fail(first, held.error());
  std::set<std::string> known(held->begin(), held->end());
  for (int n = 1;; n++) {
    std::string key = n == 1 ? first : n == 2 ? second : make("-" + std::to_string(n));
    if (known.count(key) || taken(key)) continue;
    auto fresh = shared_.issueKey(key, k);
    if (!fresh.ok()) return fail(key, fresh.error());
    if (*fresh) return key;
    known.insert(key);  // another server handed it out meanwhile
  }
}

Result<KeyLedger::Claim> SharedKeyLedger::claim(const std::string& clientID, const std::string& key,
                                                const std::function<bool(const std::string&)>& stored) {
  auto k = shared_.claimKey(key, clientID, limit_);
  if (!k.ok()) return k.error().wrap("storage key cannot be checked");
  if (!*k || (*k)->clientID != clientID) {
    if (!*k && stored && stored(key)) return Error("storage key has already been used");
    return Error("storage key was not handed out to this client by upload negotiation");
  }
  if ((*k)->claimed) return Error("storage key has already been used");
  if ((*k)->issuedMs > static_cast<int64_t>(limit_.count()) * 1000) {
    return Error("storage key has expired; negotiate the upload again");
  }
  Grant g;
  g.clientID = (*k)->clientID;
  g.full = (*k)->full;
  g.room = (*k)->room;
  g.estimate = (*k)->estimate;
  g.resumable = (*k)->resumable;
  g.resume = (*k)->resume;
  return makeClaim(key, std::move(g));
}

bool SharedKeyLedger::holds(const std::string& key) {
  auto held = shared_.keyHeld(key, limit_);
  if (!held.ok()) {
    // Not known: what is stored under it is kept (the sweep looks again).
    log::line("Storage keys: the catalogue cannot be asked about " + key + ": " + held.error().message());
    return true;
  }
  return *held;
}

void SharedKeyLedger::forget(const std::string& key) {
  Status st = shared_.forgetKey(key);
  if (!st.ok()) log::line("Storage keys: cannot forget " + key + ": " + st.error().message());
}

size_t SharedKeyLedger::size() {
  auto n = shared_.keyCount();
  return n.ok() ? static_cast<size_t>(*n) : 0;
}

// ---- leases ----

void Leases::note(const std::string& name, bool held) {
  std::lock_guard<std::mutex> l(mu_);
  bool& was = held_[name];
  if (was != held && shared_) {
    log::line(held ? "Lease: " + name + " taken by " + shared_->instance()
                   : "Lease: " + name + " lost by " + shared_->instance());
  }
  was = held;
}

bool Leases::due(const std::string& name, std::chrono::milliseconds period) {
  if (!shared_) return true;
  auto lease = shared_->takeLease(name, ttl_);
  if (!lease.ok()) {
    log::line("Lease: " + name + ": the catalogue cannot be asked: " + lease.error().message());
    note(name, false);
    return false;
  }
  note(name, lease->held);
  if (!lease->held) return false;
  // A little early is on time: the pass is asked for on the same period.
  return lease->nowMs - lease->lastRunMs >= period.count() - 250;
}

void Leases::ran(const std::string& name) {
  if (!shared_) return;
  Status st = shared_->leaseRan(name);
  if (!st.ok()) log::line("Lease: " + name + ": " + st.error().message());
}

void Leases::renew() {
  if (!shared_) return;
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [name, held] : held_) {
      if (held) names.push_back(name);
    }
  }
  for (const auto& name : names) {
    auto lease = shared_->takeLease(name, ttl_);
    note(name, lease.ok() && lease->held);
  }
}

void Leases::release() {
  if (!shared_) return;
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [name, held] : held_) {
    if (held) (void)shared_->releaseLease(name);
    held = false;
  }
}

}  // namespace floe
