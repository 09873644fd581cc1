// The state two servers on one PostgreSQL catalogue share, through the forms
// the server uses (core/shared_state.h, client locks), each server with its
// own connections: what one hands out or holds, the other sees.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "server/core/client_locks.h"
#include "server/core/shared_state.h"
#include "server/db/database.h"
#include "server/db/shared.h"
#include "support/pgserver.h"

namespace floe {
namespace {

using namespace std::chrono_literals;

struct Node {
  std::unique_ptr<Database> db;
  std::unique_ptr<db::Shared> shared;
};

class SharedStateTest : public ::testing::Test {
 protected:
  void SetUp() override { url_ = floe::testing::PgServer::shared().freshDatabase("shared"); }

  Node node(const std::string& instance) {
    Node n;
    auto d = NewDatabase(url_);
    EXPECT_TRUE(d.ok()) << d.error().message();
    n.db = std::move(d).value();
    auto s = db::Shared::open(*n.db, url_, instance, "");
    EXPECT_TRUE(s.ok()) << s.error().message();
    n.shared = std::move(s).value();
    EXPECT_TRUE(n.shared->heartbeat(10s, 60s).ok());
    return n;
  }

  std::string url_;
};

TEST_F(SharedStateTest, AKeyHandedOutByOneIsTakenByTheOtherOnce) {
  Node a = node("a"), b = node("b");
  SharedKeyLedger la(*a.shared, 1s), lb(*b.shared, 1s);
  auto make = [](const std::string& suffix) { return "c/tank@c_2027-01-01_00:00:00" + suffix + ".zfs"; };
  auto none = [](const std::string&) { return false; };
  // One second's keys from both servers at once: all different.
  std::mutex mu;
  std::set<std::string> keys;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string k = (t % 2 ? la : lb).issue({"c", false, 100, 10}, make, none);
        std::lock_guard<std::mutex> l(mu);
        keys.insert(k);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(keys.size(), 30u);
  EXPECT_EQ(la.size(), 30u);
  EXPECT_TRUE(keys.count(make("")));
  EXPECT_TRUE(keys.count(make("-30")));

  const std::string key = make("-7");
  EXPECT_TRUE(lb.holds(key));  // handed out by the other: an upload may be about to store under it
  EXPECT_FALSE(lb.holds(make("-31")));
  {
    auto other = lb.claim("d", key, {});
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().message(), "storage key was not handed out to this client by upload negotiation");
    auto claim = lb.claim("c", key, {});
    ASSERT_TRUE(claim.ok()) << claim.error().message();
    EXPECT_EQ(claim->room, 100);
    EXPECT_EQ(claim->estimate, 10);
    auto twice = la.claim("c", key, {});
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().message(), "storage key has already been used");
  }
  EXPECT_FALSE(la.holds(key));
  // Done with: forgotten, and then "used" only by the records' word.
  auto gone = la.claim("c", key, [&](const std::string& k) { return k == key; });
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "storage key has already been used");
  std::this_thread::sleep_for(1100ms);
  auto late = la.claim("c", make("-8"), {});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "storage key has expired; negotiate the upload again");
}

// A cut upload continued under its own key: handed out again by either
// server with what the grant says, never while an upload holds the key.
TEST_F(SharedStateTest, AKeyIsHandedOutAgainOnlyWhenNoUploadHoldsIt) {
  Node a = node("a"), b = node("b");
  SharedKeyLedger la(*a.shared, 60s), lb(*b.shared, 60s);
  KeyLedger::Grant g{"c", true, 500, 400};
  g.resumable = true;
  g.resume = true;
  EXPECT_EQ(la.reissue("c/k.zfs", g), "c/k.zfs");  // forgotten before: handed out anew
  {
    auto claim = lb.claim("c", "c/k.zfs", {});
    ASSERT_TRUE(claim.ok()) << claim.error().message();
    EXPECT_TRUE(claim->resumable);
    EXPECT_TRUE(claim->resume);
    EXPECT_TRUE(claim->full);
    EXPECT_EQ(la.reissue("c/k.zfs", g), "");  // its upload is in progress on b
  }
  g.resume = false;
  EXPECT_EQ(la.reissue("c/k.zfs", g), "c/k.zfs");
  EXPECT_EQ(la.reissue("c/k.zfs", g), "c/k.zfs");  // an unused one is replaced
  auto claim = lb.claim("c", "c/k.zfs", {});
  ASSERT_TRUE(claim.ok()) << claim.error().message();
  EXPECT_FALSE(claim->resume);
}

TEST_F(SharedStateTest, SlotsCountAcrossServersAndADeadServersStreamIsDropped) {
  Node a = node("a"), b = node("b");
  UploadSlots::Limits limits;
  limits.overall = 3;
  limits.perClient = 2;
  limits.busyWait = 200ms;
  SharedUploadSlots sa(*a.shared, limits, 1500ms), sb(*b.shared, limits, 1500ms);
  using O = UploadSlots::Outcome;
  struct Step {
    SharedUploadSlots* on;
    bool claim;
    const char* client;
    const char* dataset;
    O want;
  } steps[] = {
      {&sa, false, "c", "d1", O::kGranted},      // reserved on a
      {&sb, true, "c", "d1", O::kGranted},       // its stream comes to b
      {&sa, false, "c", "d1", O::kSameDataset},  // a second run of it meanwhile, on a
      {&sa, true, "c", "d1", O::kSameDataset},  {&sb, false, "c", "d2", O::kGranted},
      {&sa, false, "c", "d3", O::kBusy},                                            // two per client
      {&sa, false, "e", "d1", O::kGranted},     {&sb, false, "f", "d1", O::kBusy},  // three in all
  };
  for (const auto& s : steps) {
    O got = s.claim ? s.on->claim(s.client, s.dataset) : s.on->reserve(s.client, s.dataset);
    EXPECT_EQ(got, s.want) << (s.on == &sa ? "a " : "b ") << (s.claim ? "claims " : "reserves ") << s.client << " "
                           << s.dataset;
  }
  EXPECT_EQ(sa.inUse(), 3);
  sb.release("c", "d2");
  EXPECT_EQ(sb.reserve("f", "d1"), O::kGranted);
  // b stops saying it is alive: once that is past the limit its stream's
  // slot goes (a keeps beating).
  ASSERT_TRUE(b.shared->heartbeat(1500ms, 60s).ok());
  EXPECT_EQ(sa.claim("c", "d1"), O::kSameDataset);
  std::this_thread::sleep_for(1700ms);
  ASSERT_TRUE(a.shared->heartbeat(1500ms, 60s).ok());
  EXPECT_EQ(sa.claim("c", "d1"), O::kGranted);
}

TEST_F(SharedStateTest, FailedLoginsCountOnEveryServer) {
  Node a = node("a"), b = node("b");
  LoginThrottle::Limits limits;
  limits.perName = 3;
  limits.perAddress = 5;
  SharedLoginThrottle ta(*a.shared, limits), tb(*b.shared, limits);
  for (int i = 0; i < 3; ++i) ta.recordFailure("admin", "10.0.0.1", true);
  EXPECT_GT(tb.check("admin", "10.0.0.1").retryAfter.count(), 0);
  EXPECT_LE(tb.check("admin", "10.0.0.1").retryAfter.count(), 60);
  EXPECT_EQ(tb.check("other", "10.0.0.1").retryAfter.count(), 0);  // another name, under the address limit
  // A clean address is never held up, even for a name under attack.
  LoginThrottle::Verdict clean = tb.check("admin", "10.0.0.2");
  EXPECT_EQ(clean.retryAfter.count(), 0);
  EXPECT_EQ(clean.delay.count(), 0);
  // An address with a failure of its own waits on that name.
  tb.recordFailure("someone", "10.0.0.3", false);
  EXPECT_EQ(ta.check("admin", "10.0.0.3").delay, 1000ms);
  // Names that do not exist count too, and past the address's limit every name is refused.
  for (int i = 0; i < 3; ++i) tb.recordFailure("nosuch" + std::to_string(i), "10.0.0.1", false);
  EXPECT_GT(ta.check("fresh", "10.0.0.1").retryAfter.count(), 0);
  // The right secret clears its name's failures from its address.
  LoginThrottle::Limits loose = limits;
  loose.perAddress = 0;
  SharedLoginThrottle la(*a.shared, loose), lb(*b.shared, loose);
  lb.recordSuccess("admin", "10.0.0.1");
  EXPECT_EQ(la.check("admin", "10.0.0.1").retryAfter.count(), 0);
}

TEST_F(SharedStateTest, ALeaseIsHeldByOneAndTakenOverWhenItRunsOut) {
  Node a = node("a"), b = node("b");
  Leases on_a(a.shared.get(), 1s), on_b(b.shared.get(), 1s);
  EXPECT_TRUE(on_a.due("sweep", 0ms));
  on_a.ran("sweep");
  EXPECT_FALSE(on_b.due("sweep", 0ms));  // a holds it
  EXPECT_FALSE(on_a.due("sweep", 10s));  // held, but its pass ran just now
  on_a.renew();
  EXPECT_EQ(a.shared->leaseHolder("sweep").value(), "a");
  std::this_thread::sleep_for(1200ms);  // a stops renewing: it ran out
  EXPECT_TRUE(on_b.due("sweep", 1s));
  EXPECT_FALSE(on_a.due("sweep", 0ms));
  EXPECT_EQ(b.shared->leaseHolder("sweep").value(), "b");
  on_b.release();  // a server that stops gives it up at once
  EXPECT_TRUE(on_a.due("sweep", 0ms));
}

TEST_F(SharedStateTest, AClientsLockHoldsAcrossServers) {
  Node a = node("a"), b = node("b");
  ClientLocks la, lb;
  la.share(a.shared.get());
  lb.share(b.shared.get());
  {
    auto held = la.lock("c");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(lb.tryLockFor("c", 300ms).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
    EXPECT_TRUE(lb.tryLockFor("other", 300ms).has_value());
  }
  auto again = lb.tryLockFor("c", 300ms);
  EXPECT_TRUE(again.has_value());
  // Waiting as long as it takes ends when the other server lets go.
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    again.reset();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto waited = la.lock("c");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  later.join();
}

}  // namespace
}  // namespace floe
