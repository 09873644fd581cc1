// The hardening units on their own: login throttling, quota arithmetic, the
// stream budget and the upload slots.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "server/api/quota.h"
#include "server/storage/chains.h"
#include "server/core/config.h"
#include "server/core/login_throttle.h"
#include "server/core/upload_slots.h"

namespace {

using namespace floe;
using namespace std::chrono_literals;
// The two ends of the int64_t range, where adding or subtracting the figures directly would
// overflow.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// ---- login throttling ----

TEST(LoginThrottle, SlidingWindowPerNameAndAddress) {
  LoginThrottle::Limits limits;
  limits.perName = 3;
  limits.perAddress = 5;
  limits.window = 60s;
  LoginThrottle t(limits);
  // Time is passed into the calls, so the test crosses minutes without sleeping. The 1000 s offset
  // keeps t0 minus the 60 s window above the clock's epoch.
  auto t0 = LoginThrottle::Clock::time_point() + 1000s;
  // Three failures of one name: the fourth attempt waits until the first
  // failure leaves the window.
  t.recordFailure("alice", "10.0.0.1", t0);
  t.recordFailure("alice", "10.0.0.1", t0 + 10s);
  EXPECT_EQ(t.retryAfter("alice", "10.0.0.1", t0 + 10s), 0s);
  t.recordFailure("alice", "10.0.0.2", t0 + 20s);
  // The oldest of the three failures is from t0 and leaves the window at t0 + 60s, so at t0 + 20s
  // the wait is 60 - 20 = 40 s.
  EXPECT_EQ(t.retryAfter("alice", "10.0.0.9", t0 + 20s), 40s) << "the name counts from any address";
  EXPECT_EQ(t.retryAfter("bob", "10.0.0.1", t0 + 20s), 0s) << "another name from the same address";
  EXPECT_EQ(t.retryAfter("alice", "10.0.0.9", t0 + 59500ms), 1s) << "rounded up, never zero while refused";
  EXPECT_EQ(t.retryAfter("alice", "10.0.0.9", t0 + 60s), 0s) << "the first failure has left the window";
  // Addresses: five failures over many names refuse every name from there.
  for (int i = 0; i < 5; ++i) t.recordFailure("n" + std::to_string(i), "10.0.0.7", t0 + 100s);
  // The five names have one failure apiece, below perName, so the refusal comes from the address.
  // The failures leave at t0 + 160s, 59 s after the question at t0 + 101s.
  EXPECT_EQ(t.retryAfter("someone", "10.0.0.7", t0 + 101s), 59s);
  EXPECT_EQ(t.retryAfter("someone", "10.0.0.8", t0 + 101s), 0s);
  // A success clears its name, not the address.
  t.recordFailure("carol", "10.0.0.3", t0 + 200s);
  t.recordFailure("carol", "10.0.0.3", t0 + 200s);
  t.recordFailure("carol", "10.0.0.3", t0 + 200s);
  // Asked from an address without failures, so the wait can come from the name alone.
  EXPECT_GT(t.retryAfter("carol", "10.0.0.4", t0 + 201s), 0s);
  t.recordSuccess("carol");
  EXPECT_EQ(t.retryAfter("carol", "10.0.0.4", t0 + 201s), 0s);
}

TEST(LoginThrottle, LimitsOfZeroAndAFullTable) {
  // A limit of zero switches its check off: a hundred failures still leave no wait.
  LoginThrottle::Limits off;
  off.perName = 0;
  off.perAddress = 0;
  LoginThrottle none(off);
  auto t0 = LoginThrottle::Clock::time_point() + 1000s;
  for (int i = 0; i < 100; ++i) none.recordFailure("x", "y", t0);
  EXPECT_EQ(none.retryAfter("x", "y", t0), 0s);

  LoginThrottle::Limits small;
  small.perName = 1;
  small.perAddress = 0;
  // Two keys are taken by a and b. The window keeps its default, and the step 61 s later counts on
  // both entries having left it by then.
  small.maxKeys = 2;
  LoginThrottle t(small);
  t.recordFailure("a", "", t0);
  t.recordFailure("b", "", t0);
  t.recordFailure("c", "", t0);  // table full: not counted
  EXPECT_GT(t.retryAfter("a", "", t0), 0s);
  // With perName at 1 a counted failure would refuse c at once, so a zero wait shows that it was
  // not recorded.
  EXPECT_EQ(t.retryAfter("c", "", t0), 0s);
  // Once the old ones expire the table makes room again.
  t.recordFailure("c", "", t0 + 61s);
  EXPECT_GT(t.retryAfter("c", "", t0 + 61s), 0s);
}

// The port has to go, or each new connection of a host would look like another address to the
// throttle. An IPv6 address without brackets comes back whole, as its last group is not a port.
TEST(LoginThrottle, HostOfRemote) {
  EXPECT_EQ(hostOfRemote("127.0.0.1:4321"), "127.0.0.1");
  EXPECT_EQ(hostOfRemote("[::1]:4321"), "::1");
  EXPECT_EQ(hostOfRemote("::1"), "::1");
  EXPECT_EQ(hostOfRemote(""), "");
}

// ---- quota arithmetic ----

TEST(Quota, AdmissionIsExact) {
  struct Case {
    int64_t quota, used, estimate;
    bool admitted;
  };
  // A sum equal to the quota still fits: 600 + 400 = 1000 is admitted, 401 is one byte too many.
  // For kMax used and 1 more, a wrapped sum would turn negative and seem to fit. In the other
  // direction kMin + kMax is -1, which is below 100.
  const Case cases[] = {
      {1000, 600, 400, true},    {1000, 600, 401, false}, {0, 0, 1, false},        {0, 0, 0, true},
      {kMax, 1, kMax, false},    {kMax, 0, kMax, true},   {kMax, kMax, 1, false},  {1 << 20, 1, kMax, false},
      {kMax, kMax, kMax, false}, {100, -50, 150, true},   {100, kMin, kMax, true},  // sums below the quota stay exact
                                                                                    // too
      {kMin, 0, 0, false},
  };
  // A full stream of a client with nothing stored: nothing retention could
  // free, so the admission is usage + estimate against the quota alone.
  for (const auto& c : cases) {
    chains::UploadIntent full;
    full.estimate = c.estimate;
    auto a = chains::admit({}, c.used, c.quota, full, 0);
    EXPECT_EQ(a.verdict == chains::Admission::Verdict::kAdmit, c.admitted)
        << c.quota << " " << c.used << " " << c.estimate;
  }
}

TEST(Quota, RoomAndAllowance) {
  EXPECT_EQ(quotaRoom(1000, 600), 400);
  // Usage above the quota gives no room rather than a negative figure. The next two cases overflow
  // in plain subtraction and are held at kMax and 0.
  EXPECT_EQ(quotaRoom(1000, 1600), 0);
  EXPECT_EQ(quotaRoom(kMax, -1), kMax);
  EXPECT_EQ(quotaRoom(kMin, kMax), 0);
  EXPECT_EQ(streamAllowance(400, 1000, 0), 400);
  // The third argument is a percentage of the second, added to the first: 400 + 1000 * 5 / 100 =
  // 450. A negative result becomes 0, and a sum past the int64_t range stays at kMax.
  EXPECT_EQ(streamAllowance(400, 1000, 5), 450);
  EXPECT_EQ(streamAllowance(0, 1000, 5), 50);
  EXPECT_EQ(streamAllowance(-7, 1000, 0), 0);
  EXPECT_EQ(streamAllowance(kMax, kMax, 5), kMax);
  EXPECT_EQ(streamAllowance(10, 0, 50), 10);
}

// Makes its bytes on demand, so a stream of 4 MiB needs no buffer of that size.
class PatternSource : public Reader {
 public:
  explicit PatternSource(int64_t size) : left_(size) {}
  Result<size_t> read(char* buf, size_t n) override {
    // The minimum is taken in int64_t, before the cast to size_t. Once left_ is 0 the read returns
    // 0, which the loop in the test takes as the end of the stream.
    size_t k = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    std::memset(buf, 'z', k);
    left_ -= static_cast<int64_t>(k);
    return k;
  }

 private:
  int64_t left_;
};

TEST(Quota, BudgetReader) {
  struct Case {
    int64_t streamSize, limit;
    bool fails;
  };
  // A stream of exactly the limit must pass while one byte more must fail, so at 4096 bytes the
  // reader still has to find out whether the source has ended.
  const Case cases[] = {
      {0, 0, false}, {1, 0, true}, {4096, 4096, false}, {4097, 4096, true}, {4 << 20, 1 << 20, true}, {10, kMax, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.streamSize) + " into " + std::to_string(c.limit));
    PatternSource src(c.streamSize);
    ByteBudgetReader r(src, c.limit);
    // 1000 does not divide 4096, so the limit falls inside a read: four full reads and then 96
    // bytes.
    char buf[1000];
    int64_t handedOn = 0;
    bool failed = false;
    for (;;) {
      auto got = r.read(buf, sizeof buf);
      if (!got.ok()) {
        failed = true;
        EXPECT_EQ(got.error().message(), kStreamOverQuota);
        break;
      }
      if (*got == 0) break;
      handedOn += static_cast<int64_t>(*got);
    }
    EXPECT_EQ(failed, c.fails);
    EXPECT_EQ(r.exceeded(), c.fails);
    EXPECT_LE(handedOn, c.limit) << "nothing past the limit is handed on";
    if (failed) {
      EXPECT_FALSE(r.read(buf, sizeof buf).ok()) << "stays failed";
    }
  }
}

// ---- upload slots ----

TEST(UploadSlots, ReserveClaimRelease) {
  // Two slots in total, and a reservation that no stream takes up lapses after 60 s.
  UploadSlots::Limits limits;
  limits.overall = 2;
  limits.hold = 60s;
  limits.busyWait = 0ms;
  UploadSlots s(limits);
  using O = UploadSlots::Outcome;
  auto t0 = UploadSlots::Clock::time_point() + 1000s;
  EXPECT_EQ(s.reserve("c1", "tank", t0), O::kGranted);
  EXPECT_EQ(s.reserve("c1", "tank", t0 + 1s), O::kGranted) << "renegotiation renews";
  // Granted because the renewal by c1 reused its own slot; had it taken a second one, both would
  // be gone here.
  EXPECT_EQ(s.reserve("c2", "tank", t0), O::kGranted);
  EXPECT_EQ(s.reserve("c3", "tank", t0), O::kBusy);
  EXPECT_EQ(s.claim("c1", "tank", t0 + 2s), O::kGranted) << "the stream takes its reservation";
  // Once a stream holds the slot, the same client and dataset are refused instead of renewed. Both
  // slots are taken at this point, yet the answer is kSameDataset and not kBusy.
  EXPECT_EQ(s.reserve("c1", "tank", t0 + 3s), O::kSameDataset);
  EXPECT_EQ(s.claim("c1", "tank", t0 + 3s), O::kSameDataset);
  EXPECT_EQ(s.claim("c3", "tank", t0 + 3s), O::kBusy) << "a stream without reservation needs a free slot";
  // c2's reservation expires without a stream.
  EXPECT_EQ(s.inUse(t0 + 61s), 1);
  EXPECT_EQ(s.claim("c3", "tank", t0 + 61s), O::kGranted);
  { UploadSlots::Lease lease(&s, "c1", "tank"); }
  // The lease gave back the slot of c1 when its scope ended, which leaves the one c3 has just
  // claimed.
  EXPECT_EQ(s.inUse(t0 + 61s), 1);
  EXPECT_EQ(s.reserve("c1", "tank", t0 + 62s), O::kGranted);
  // Slots belong to a client and dataset together, so another dataset of c1 needs a slot of its
  // own, and c3 and c1 on tank hold both.
  EXPECT_EQ(s.reserve("c1", "other", t0 + 62s), O::kBusy);

  // Zero means no overall limit. The dataset names differ because a repeated one would be refused
  // as kSameDataset.
  UploadSlots unlimited(UploadSlots::Limits{0, 60s});
  for (int i = 0; i < 100; ++i) EXPECT_EQ(unlimited.claim("c", std::to_string(i), t0), O::kGranted);
}

}  // namespace

// ---- settings ----

namespace {

using floe::connectionsForDescriptors;
using floe::parseDuration;

TEST(Settings, DurationsAndTheConnectionLimit) {
  struct Case {
    const char* text;
    std::optional<long long> ms;
  };
  // A number without a unit is in seconds, so 90 gives 90000 ms. The last text is refused although
  // its roughly 1e16 ms would fit int64_t, so the accepted range ends below that of the type.
  const Case cases[] = {
      {"90", 90000},   {"90s", 90000}, {"500ms", 500}, {"5m", 300000}, {"1h", 3600000}, {"0", 0},
      {"", {}},        {"-1", {}},     {"1.5s", {}},   {"5 m", {}},    {"10d", {}},     {"9999999999999", {}},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.text);
    EXPECT_EQ(d.has_value(), c.ms.has_value()) << c.text;
    // Both are tested before they are dereferenced, as reading an empty optional is undefined.
    if (d && c.ms) {
      EXPECT_EQ(d->count(), *c.ms) << c.text;
    }
  }
  EXPECT_EQ(connectionsForDescriptors(256, 16), 16);
  // From 256 to 1024 descriptors the result grows by 192, one connection for every four of the 768
  // added. A larger second argument leaves fewer connections, as the last check shows.
  EXPECT_EQ(connectionsForDescriptors(1024, 16), 208);
  EXPECT_EQ(connectionsForDescriptors(100, 16), 8) << "never below a handful";
  EXPECT_EQ(connectionsForDescriptors(uint64_t{1} << 40, 16), 10000) << "threads run out first";
  EXPECT_LT(connectionsForDescriptors(1024, 64), connectionsForDescriptors(1024, 16));
}

}  // namespace
