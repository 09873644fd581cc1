// The real floekeep under connection floods, idle and slow connections and
// header floods: it never ends, and it serves again once the flood is gone.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "client/flow_support.h"
#include "limits/sock.h"
#include "support/harness.h"

namespace {

using namespace floe::testing;
using namespace floe::limitstest;
using namespace std::chrono_literals;

bool healthWithin(const FloekeepServer& s, std::chrono::seconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (httpGet(s.url("/health")).status == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// With 256 descriptors, the default connection limit answers the surplus
// with 503; with the limit set far too high, the descriptors run out at
// accept and the server waits for them instead of ending.
TEST(Connections, ThousandConnectionsUnderLowDescriptorLimit) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    const char* logged;
  };
  const Case cases[] = {
      {"default limit", {}, "too many connections"},
      // One address may take every connection here (no caps per address),
      // so that the descriptors are what runs out.
      {"limit above the descriptors",
       {{"MAX_CONNECTIONS", "100000"}, {"MAX_CONNECTIONS_PER_ADDRESS", "0"}, {"MAX_PENDING_PER_ADDRESS", "0"}},
       "too many open files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerOptions o;
    o.launcher = {"prlimit", "--nofile=256"};
    o.env = c.env;
    FloekeepServer s(o);
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < 1000; ++i) {
      conns.push_back(std::make_unique<Conn>(s.port()));
      ASSERT_TRUE(conns.back()->ok()) << i;
    }
    // A moment for the server to take on what it can.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(s.process().running()) << s.log();
    int refused = 0;
    for (auto& conn : conns) {
      if (conn->read(1ms).find("503 Service Unavailable") != std::string::npos) ++refused;
    }
    if (c.env.empty()) {
      EXPECT_GT(refused, 900);
    }
    conns.clear();
    EXPECT_TRUE(healthWithin(s, 20s)) << s.log();
    EXPECT_TRUE(s.process().running());
    EXPECT_NE(s.log().find(c.logged), std::string::npos) << s.log();
    // Logged once per burst, not once per connection.
    EXPECT_LT(count(s.log(), "Accept error"), 100u) << s.log();
  }
}

// A fresh connection that sends nothing goes at the idle timeout; one whose
// header keeps trickling goes at the header timeout from its first byte.
TEST(Connections, IdleAndSlowHeaderClosed) {
  ServerOptions o;
  o.env = {{"HTTP_IDLE_TIMEOUT", "1s"}, {"HTTP_HEADER_TIMEOUT", "2s"}};
  FloekeepServer s(o);
  auto t0 = std::chrono::steady_clock::now();
  Conn idle(s.port());
  EXPECT_TRUE(idle.waitClosed(10s));
  auto idleFor = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(idleFor, 900ms);

  Conn slow(s.port());
  ASSERT_TRUE(slow.send("GET /health HTTP/1.1\r\nHost: x\r\n"));
  auto t1 = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    slow.send("X-A: b\r\n");
    closed = !slow.read(200ms).empty() || slow.closed();
  }
  auto slowFor = std::chrono::steady_clock::now() - t1;
  EXPECT_TRUE(closed);
  EXPECT_GE(slowFor, 1800ms);
  EXPECT_LT(slowFor, 15s);
  // A complete request is still served under these timeouts.
  EXPECT_EQ(httpGet(s.url("/health")).status, 200);
}

// Headers of many short fields are refused once their cost reaches the
// limit; headers that never end are held at most at their raw size (about
// 1 MiB), and only 64 headers beyond 64 KiB at once: the others are answered
// 503. 100 such connections keep the server below 256 MiB (it took 1.5 GB
// when every field cost what the header list makes of it, uncounted).
TEST(Connections, HeaderFloodMemoryBounded) {
  // Every connection from loopback: the caps per address would refuse most
  // of them before their headers, and the permits are what is tested here.
  ServerOptions o;
  o.env = {{"MAX_CONNECTIONS_PER_ADDRESS", "0"}, {"MAX_PENDING_PER_ADDRESS", "0"}};
  FloekeepServer s(o);
  std::string shortFields;
  while (shortFields.size() < (1u << 20) - 4096) shortFields += "a:b\r\n";
  {
    Conn one(s.port());
    ASSERT_TRUE(one.send("GET /health HTTP/1.1\r\nHost: x\r\n" + shortFields + "\r\n"));
    EXPECT_NE(one.read(5s).find("431"), std::string::npos);
  }
  std::string longFields;
  for (int i = 0; longFields.size() < (1u << 20) - 8192; ++i) {
    longFields += "X-F" + std::to_string(i) + ": " + std::string(200, 'v') + "\r\n";
  }
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 100; ++i) {
    conns.push_back(std::make_unique<Conn>(s.port()));
    const bool complete = i % 4 == 0;
    // A quarter end their header (and are answered), the rest stop just short of its end.
    conns.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n" + (complete ? shortFields : longFields) +
                       (complete ? "\r\n" : ""));
  }
  // The refusals come as the server gets to each connection: on a busy
  // machine that can take a while.
  std::vector<std::string> seen(conns.size());
  int busy = 0;
  for (auto until = std::chrono::steady_clock::now() + 20s; busy < 75 - 64 && std::chrono::steady_clock::now() < until;) {
    busy = 0;
    for (size_t i = 0; i < conns.size(); ++i) {
      seen[i] += conns[i]->read(1ms);
      if (seen[i].find("503 Service Unavailable") != std::string::npos) ++busy;
    }
    if (busy < 75 - 64) std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(busy, 75 - 64) << "large headers beyond the permits are refused";
  long peakKiB = procStatusKiB(s.process().pid(), "VmHWM");
  EXPECT_LT(peakKiB, 256 * 1024) << "peak resident memory " << peakKiB << " KiB";
  std::cerr << "header flood: peak resident memory " << peakKiB / 1024 << " MiB\n";
  conns.clear();
  EXPECT_EQ(httpGet(s.url("/health")).status, 200);
}

// 5,000 connections from one address, each sending a request header and
// one byte of a small body, then nothing: the caps per address turn most of
// them away at once, the body deadline ends the rest, and meanwhile /health,
// the console and a real client's backup from another address are served.
// Without the caps the flood takes every connection this server has and
// all of them answer 503.
TEST(Connections, SlowBodyFloodFromOneAddressLeavesTheOthersServed) {
  // The test's side holds every one of them.
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 6000) GTEST_SKIP() << "needs 6,000 descriptors";
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? 65536 : lim.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);

  ServerOptions o;
  o.env = {{"DEFAULT_ADMIN_PASSWORD", "admin-pw"}, {"HTTP_BODY_TIMEOUT", "3s"}};
  // Fewer connections than the flood (about 4,000 with this limit).
  o.launcher = {"prlimit", "--nofile=20000"};
  FloekeepServer s(o);
  ASSERT_EQ(runStandinZfs(s.workDir() + "/zfs-root", {"standin-pool", "backup"}).status, 0);
  auto login = httpPost(s.url("/admin/login"), R"({"username":"admin","password":"admin-pw"})");
  ASSERT_EQ(login.status, 200);
  const std::string cookie = "Cookie: " + login.header("set-cookie").substr(0, login.header("set-cookie").find(';'));
  nlohmann::json client = {{"client_id", "client1"},      {"api_key", "secret-key"}, {"max_size_bytes", 1 << 30},
                           {"dataset", "backup/client1"}, {"storage_type", "local"}, {"enabled", true}};
  ASSERT_EQ(httpPost(s.url("/admin/client/create"), client.dump(), {cookie}).status, 200);
  ClientMachine machine;
  machine.createDataset("tank/data", 300000);

  std::vector<std::unique_ptr<Conn>> flood;
  for (int i = 0; i < 5000; ++i) {
    flood.push_back(std::make_unique<Conn>(s.port(), 0, "127.0.0.5"));
    ASSERT_TRUE(flood.back()->ok()) << i;
    flood.back()->send("POST /admin/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{");
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(httpGet(s.url("/health")).status, 200);
  auto page = httpGet(s.url("/admin/"), {cookie});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  EXPECT_EQ(httpPost(s.url("/admin/login"), R"({"username":"admin","password":"admin-pw"})").status, 200);
  CommandRun backup = machine.floesend({"snap"}, {{"SERVER_URL", s.url()}});
  EXPECT_EQ(backup.status, 0) << backup.out << backup.err << s.log();
  EXPECT_NE(backup.out.find("Snapshot uploaded successfully"), std::string::npos) << backup.out;

  int refused = 0;
  for (auto& c : flood) {
    if (c->read(1ms).find("503 Service Unavailable") != std::string::npos) ++refused;
  }
  EXPECT_GT(refused, 4900);
  // The few taken on are ended by the body deadline, not the read timeout.
  for (auto& c : flood) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t0 + 20s - std::chrono::steady_clock::now());
    EXPECT_TRUE(c->waitClosed(std::max(left, 1ms)));
  }
  EXPECT_NE(s.log().find("too many connections from 127.0.0.5 still sending a request"), std::string::npos) << s.log();
  EXPECT_TRUE(s.process().running());
}

}  // namespace
