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

TEST(LoginThrottle, AnAttackerLocksOutOnlyItself) {
  LoginThrottle::Limits limits;
  limits.perName = 3;
  limits.perAddress = 5;
  limits.window = 60s;
  LoginThrottle t(limits);
  auto t0 = LoginThrottle::Clock::time_point() + 1000s;
  auto retry = [&](const char* name, const char* address, auto at) { return t.check(name, address, at).retryAfter; };
  auto delay = [&](const char* name, const char* address, auto at) { return t.check(name, address, at).delay; };
  // Three failures of an existing name from one address: that address waits
  // until the first of them leaves the window.
  t.recordFailure("alice", "10.0.0.1", true, t0);
  t.recordFailure("alice", "10.0.0.1", true, t0 + 10s);
  EXPECT_EQ(retry("alice", "10.0.0.1", t0 + 10s), 0s);
  t.recordFailure("alice", "10.0.0.1", true, t0 + 20s);
  EXPECT_EQ(retry("alice", "10.0.0.1", t0 + 20s), 40s);
  EXPECT_EQ(retry("alice", "10.0.0.1", t0 + 59500ms), 1s) << "rounded up, never zero while refused";
  EXPECT_EQ(retry("bob", "10.0.0.1", t0 + 20s), 0s) << "another name from the same address";
  // The name is under attack now: a clean address goes ahead at once, one
  // with failures of its own waits a little, never longer than the bound.
  EXPECT_EQ(retry("alice", "10.0.0.9", t0 + 20s), 0s);
  EXPECT_EQ(delay("alice", "10.0.0.9", t0 + 20s), 0s);
  t.recordFailure("typo", "10.0.0.5", false, t0 + 20s);
  EXPECT_EQ(retry("alice", "10.0.0.5", t0 + 21s), 0s);
  EXPECT_EQ(delay("alice", "10.0.0.5", t0 + 21s), 1s);
  EXPECT_EQ(delay("bob", "10.0.0.5", t0 + 21s), 0s) << "bob is not under attack";
  for (int i = 0; i < 3; ++i) t.recordFailure("typo" + std::to_string(i), "10.0.0.5", false, t0 + 21s);
  EXPECT_EQ(delay("alice", "10.0.0.5", t0 + 22s), LoginThrottle::kMaxDelay);
  EXPECT_EQ(retry("alice", "10.0.0.1", t0 + 60s), 0s) << "the first failure has left the window";
  // A success clears the name's failures from its own address only.
  t.recordFailure("alice", "10.0.0.2", true, t0 + 100s);
  t.recordFailure("alice", "10.0.0.2", true, t0 + 100s);
  t.recordFailure("alice", "10.0.0.2", true, t0 + 100s);
  t.recordSuccess("alice", "10.0.0.3");
  EXPECT_GT(retry("alice", "10.0.0.2", t0 + 101s), 0s);
  t.recordSuccess("alice", "10.0.0.2");
  EXPECT_EQ(retry("alice", "10.0.0.2", t0 + 101s), 0s);
  // Five failures over many names refuse every name from that address.
  for (int i = 0; i < 5; ++i) t.recordFailure("n" + std::to_string(i), "10.0.0.7", false, t0 + 200s);
  EXPECT_EQ(retry("someone", "10.0.0.7", t0 + 201s), 59s);
  EXPECT_EQ(retry("someone", "10.0.0.8", t0 + 201s), 0s);
  // The addresses of one IPv6 /64 count as one.
  for (const char* a : {"2001:db8::1", "2001:db8::2", "2001:db8::3"}) t.recordFailure("alice", a, true, t0 + 300s);
  EXPECT_GT(retry("alice", "2001:db8::ffff", t0 + 301s), 0s);
  EXPECT_EQ(retry("alice", "2001:db8:0:1::1", t0 + 301s), 0s);
}

TEST(LoginThrottle, JunkNamesAndAddressesCannotFlushTheCounts) {
  LoginThrottle::Limits limits;
  limits.perName = 2;
  limits.perAddress = 0;
  limits.unknownNamesPerAddress = 4;
  limits.maxAddresses = 3;
  LoginThrottle t(limits);
  auto t0 = LoginThrottle::Clock::time_point() + 1000s;
  auto retry = [&](const char* name, const char* address, auto at) { return t.check(name, address, at).retryAfter; };
  t.recordFailure("admin", "10.0.0.1", true, t0);
  t.recordFailure("admin", "10.0.0.1", true, t0);
  // The address's own junk names replace one another, never a real name's count.
  for (int i = 0; i < 1000; ++i) t.recordFailure("junk" + std::to_string(i), "10.0.0.1", false, t0);
  EXPECT_GT(retry("admin", "10.0.0.1", t0 + 1s), 0s);
  t.recordFailure("junk999", "10.0.0.1", false, t0);
  EXPECT_GT(retry("junk999", "10.0.0.1", t0 + 1s), 0s) << "an unknown name is refused alike while counted";
  // Other addresses cannot push it out either: once the table is full, a new
  // address goes uncounted until old counts leave the window.
  t.recordFailure("x", "10.0.0.2", false, t0);
  t.recordFailure("x", "10.0.0.3", false, t0);
  for (int i = 0; i < 10; ++i) t.recordFailure("x", "10.0.0.4", false, t0);
  EXPECT_GT(retry("admin", "10.0.0.1", t0 + 1s), 0s);
  EXPECT_EQ(retry("x", "10.0.0.4", t0 + 1s), 0s);
  t.recordFailure("x", "10.0.0.4", false, t0 + 61s);
  t.recordFailure("x", "10.0.0.4", false, t0 + 61s);
  EXPECT_GT(retry("x", "10.0.0.4", t0 + 61s), 0s);

  LoginThrottle::Limits off;
  off.perName = 0;
  off.perAddress = 0;
  LoginThrottle none(off);
  for (int i = 0; i < 100; ++i) none.recordFailure("x", "y", true, t0);
  EXPECT_EQ(none.check("x", "y", t0).retryAfter, 0s);
  EXPECT_EQ(none.check("x", "z", t0).delay, 0s);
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
  UploadSlots::Limits limits;
  limits.overall = 2;
  limits.hold = 60s;
  limits.busyWait = 0ms;
  UploadSlots s(limits);
  using O = UploadSlots::Outcome;
  auto t0 = UploadSlots::Clock::time_point() + 1000s;
  EXPECT_EQ(s.reserve("c1", "tank", t0), O::kGranted);
  EXPECT_EQ(s.reserve("c1", "tank", t0 + 1s), O::kGranted) << "renegotiation renews";
  EXPECT_EQ(s.reserve("c2", "tank", t0), O::kGranted);
  EXPECT_EQ(s.reserve("c3", "tank", t0), O::kBusy);
  EXPECT_EQ(s.claim("c1", "tank", t0 + 2s), O::kGranted) << "the stream takes its reservation";
  EXPECT_EQ(s.reserve("c1", "tank", t0 + 3s), O::kSameDataset);
  EXPECT_EQ(s.claim("c1", "tank", t0 + 3s), O::kSameDataset);
  EXPECT_EQ(s.claim("c3", "tank", t0 + 3s), O::kBusy) << "a stream without reservation needs a free slot";
  // c2's reservation expires without a stream.
  EXPECT_EQ(s.inUse(t0 + 61s), 1);
  EXPECT_EQ(s.claim("c3", "tank", t0 + 61s), O::kGranted);
  { UploadSlots::Lease lease(&s, "c1", "tank"); }
  EXPECT_EQ(s.inUse(t0 + 61s), 1);
  EXPECT_EQ(s.reserve("c1", "tank", t0 + 62s), O::kGranted);
  EXPECT_EQ(s.reserve("c1", "other", t0 + 62s), O::kBusy);

  UploadSlots::Limits none;
  none.overall = 0;
  none.perClient = 0;
  UploadSlots unlimited(none);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(unlimited.claim("c", std::to_string(i), t0), O::kGranted);
}

// One client cannot take the slots of the others by negotiating under many
// dataset names; negotiating again for the same dataset takes no second slot.
TEST(UploadSlots, PerClientCap) {
  UploadSlots::Limits limits;
  limits.overall = 16;
  limits.perClient = 2;
  limits.hold = 60s;
  limits.busyWait = 0ms;
  UploadSlots s(limits);
  using O = UploadSlots::Outcome;
  auto t0 = UploadSlots::Clock::time_point() + 1000s;
  EXPECT_EQ(s.reserve("c1", "d1", t0), O::kGranted);
  EXPECT_EQ(s.reserve("c1", "d2", t0), O::kGranted);
  for (int i = 3; i <= 16; ++i) EXPECT_EQ(s.reserve("c1", "d" + std::to_string(i), t0), O::kBusy) << i;
  EXPECT_EQ(s.reserve("c1", "d1", t0 + 1s), O::kGranted) << "the same dataset renews";
  EXPECT_EQ(s.claim("c1", "d3", t0 + 1s), O::kBusy) << "a stream without reservation counts too";
  EXPECT_EQ(s.reserve("c2", "d1", t0 + 1s), O::kGranted);
  EXPECT_EQ(s.claim("c2", "d1", t0 + 2s), O::kGranted);
  // The reservations lapse without a stream: their places are free again.
  EXPECT_EQ(s.reserve("c1", "d3", t0 + 61s), O::kGranted);
  EXPECT_EQ(s.inUse(t0 + 61s), 2);
}

}  // namespace

// ---- settings ----

namespace {

using floe::connectionCapsPerAddress;
using floe::connectionsForDescriptors;
using floe::parseDuration;
using floe::parseRate;

TEST(Settings, DurationsAndTheConnectionLimit) {
  struct Case {
    const char* text;
    std::optional<long long> ms;
  };
  const Case cases[] = {
      {"90", 90000},   {"90s", 90000}, {"500ms", 500}, {"5m", 300000}, {"1h", 3600000}, {"0", 0},
      {"", {}},        {"-1", {}},     {"1.5s", {}},   {"5 m", {}},    {"10d", 864000000},
      {"10w", {}},     {"200000000d", {}}, {"9999999999999", {}},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.text);
    EXPECT_EQ(d.has_value(), c.ms.has_value()) << c.text;
    if (d && c.ms) {
      EXPECT_EQ(d->count(), *c.ms) << c.text;
    }
  }
  EXPECT_EQ(connectionsForDescriptors(256, 16), 12);
  EXPECT_EQ(connectionsForDescriptors(1024, 16), 166);
  EXPECT_EQ(connectionsForDescriptors(100, 16), 8) << "never below a handful";
  EXPECT_EQ(connectionsForDescriptors(uint64_t{1} << 40, 16), 10000) << "threads run out first";
  EXPECT_LT(connectionsForDescriptors(1024, 64), connectionsForDescriptors(1024, 16));
}

TEST(Settings, RatesAndTheCapsPerAddress) {
  const std::pair<const char*, std::optional<int64_t>> rates[] = {
      {"1024", 1024}, {"1K", 1024}, {"1k/s", 1024}, {"2M", 2 << 20}, {"1G", int64_t{1} << 30}, {"0", 0}, {"", {}},
      {"1.5K", {}},   {"-1", {}},   {"1KB", {}},    {"K", {}},       {"9999999999K", {}},
  };
  for (const auto& [text, want] : rates) EXPECT_EQ(parseRate(text), want) << text;
  struct Caps {
    int connections, open, pending;
  };
  // A quarter of the connections open and a sixteenth pending per address,
  // never so few that a browser's handful is refused, never so many that a
  // large limit lets one address take thousands.
  const Caps caps[] = {{12, 8, 8}, {400, 100, 25}, {2000, 256, 32}, {10000, 256, 32}};
  for (const auto& c : caps) {
    auto got = connectionCapsPerAddress(c.connections);
    EXPECT_EQ(got.open, c.open) << c.connections;
    EXPECT_EQ(got.pending, c.pending) << c.connections;
  }
}

}  // namespace
