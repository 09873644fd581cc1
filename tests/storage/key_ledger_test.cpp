// Storage keys are handed out once and used once, by the client they were
// handed to, within the time limit.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "server/storage/key_ledger.h"

namespace floe {
namespace {

std::string sameSecond(const std::string& suffix) { return "c1/tank_2025-03-07_14:05:09" + suffix + ".zfs"; }

TEST(KeyLedger, SameSecondGivesDistinctKeysAlsoAcrossThreadsAndStoredRecords) {
  KeyLedger ledger(std::chrono::seconds(60));
  std::set<std::string> stored = {sameSecond("")};  // a record from before a restart
  auto taken = [&](const std::string& k) { return stored.count(k) > 0; };
  std::vector<std::string> keys(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < keys.size(); i++) {
    threads.emplace_back([&, i] { keys[i] = ledger.issue({"c1", false}, sameSecond, taken); });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(keys.begin(), keys.end());
  EXPECT_EQ(distinct.size(), keys.size());
  EXPECT_EQ(distinct.count(sameSecond("")), 0u);
  EXPECT_EQ(distinct.count(sameSecond("-2")), 1u);
}

TEST(KeyLedger, OnlyAKeyHandedToThisClientUnusedAndFresh) {
  auto t0 = KeyLedger::Clock::now();
  auto now = t0;
  KeyLedger ledger(std::chrono::seconds(60));
  ledger.setClockForTest([&] { return now; });
  auto none = [](const std::string&) { return false; };
  std::string k1 = ledger.issue({"c1", true}, sameSecond, none);
  std::string k2 = ledger.issue({"c1", false}, sameSecond, none);
  std::string k3 = ledger.issue({"c1", false}, sameSecond, none);

  EXPECT_FALSE(ledger.claim("c1", "c1/made-up.zfs").ok());
  EXPECT_FALSE(ledger.claim("c2", k1).ok());  // another client's key
  auto g = ledger.claim("c1", k1);
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE(g->full);
  EXPECT_FALSE(ledger.claim("c1", k1).ok());  // used once
  now = t0 + std::chrono::seconds(59);
  EXPECT_TRUE(ledger.claim("c1", k2).ok());
  now = t0 + std::chrono::seconds(61);
  auto late = ledger.claim("c1", k3);
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.error().message().find("expired"), std::string::npos);
  // Long after, a pruned key still cannot be claimed.
  now = t0 + std::chrono::hours(1);
  (void)ledger.issue({"c1", false}, [](const std::string& s) { return "other" + s; }, none);
  EXPECT_FALSE(ledger.claim("c1", k3).ok());
}

// Nothing stays behind: a key leaves the ledger when its upload ends or its
// time runs out, so the ledger (and each negotiation's work in it) does not
// grow with the keys handed out.
TEST(KeyLedger, ForgetsUsedAndExpiredKeysAtOnce) {
  auto t0 = KeyLedger::Clock::now();
  auto now = t0;
  KeyLedger ledger(std::chrono::seconds(60));
  ledger.setClockForTest([&] { return now; });
  auto none = [](const std::string&) { return false; };
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; i++) keys.push_back(ledger.issue({"c1", false}, sameSecond, none));
  std::set<std::string> stored;
  for (size_t i = 0; i < 500; i++) {
    auto claim = ledger.claim("c1", keys[i]);
    ASSERT_TRUE(claim.ok()) << i;
    if (i % 2 == 0) stored.insert(keys[i]);  // recorded; the others failed
  }
  EXPECT_EQ(ledger.size(), 500u);
  auto isStored = [&](const std::string& k) { return stored.count(k) > 0; };
  auto again = ledger.claim("c1", keys[0], isStored);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "storage key has already been used");
  auto failed = ledger.claim("c1", keys[1], isStored);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "storage key was not handed out to this client by upload negotiation");
  // A key in use stays until its upload ends, past its time limit too.
  {
    auto held = ledger.claim("c1", keys[600]);
    ASSERT_TRUE(held.ok());
    now = t0 + std::chrono::seconds(61);
    (void)ledger.issue(
        {"c1", false}, [](const std::string& s) { return "other" + s; }, none);
    EXPECT_EQ(ledger.size(), 2u);
  }
  EXPECT_EQ(ledger.size(), 1u);
}

}  // namespace
}  // namespace floe
