// Two backup runs of one dataset started at the same moment: one runs, the
// other is refused before it takes a snapshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "client/run_lock.h"
#include "flow_support.h"

namespace floe::testing {
namespace {

using namespace std::chrono_literals;

TEST(RunLock, LockFileNamesKeepDatasetsApart) {
  EXPECT_EQ(client::lockFileFor("/run/x", "tank/data"), "/run/x/tank%2Fdata.lock");
  EXPECT_EQ(client::lockFileFor("/run/x", "tank_data"), "/run/x/tank_data.lock");
  EXPECT_EQ(client::lockFileFor("/run/x", "a b/c%d"), "/run/x/a%20b%2Fc%25d.lock");
}

TEST(RunLock, SecondRunOfOneDatasetIsRefused) {
  ClientMachine m;
  m.createDataset("tank/data", 64 * 1024);
  m.createDataset("tank/other", 1024);
  TempDir locks;
  // No server listens: each run that gets past the lock takes its snapshot
  // and then fails to negotiate, which is all the lock has to tell apart.
  std::string serverURL = "http://127.0.0.1:" + std::to_string(freePort());

  // The snapshot step of whichever run gets the lock waits for the test's
  // go-ahead, so both runs overlap for certain.
  std::string gate = m.cwd() + "/go";
  std::string started = m.cwd() + "/started";
  std::string wrapper = m.zfsWrapper("gated-zfs",
                                     "if [ \"$1\" = snapshot ]; then\n"
                                     "  touch '" + started + "'\n"
                                     "  i=0; while [ ! -e '" + gate + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                                     "fi\n");
  auto run = [&](const std::string& dataset) {
    ProcessOptions o;
    o.argv = {FLOESEND_BIN, "snap"};
    o.cwd = m.cwd();
    o.env = {{"PATH", wrapper + ":" + pathWithStandinZfs()},
             {"ZFS_STANDIN_ROOT", m.root()},
             {"CLIENT_ID", "client1"},
             {"API_KEY", "secret-key"},
             {"SERVER_URL", serverURL},
             {"RETRY_MAX_TIME", "0"},
             {"LOCAL_DATASET", dataset},
             {"LOCK_DIR", locks.path() + "/floesend"}};
    return std::make_unique<Process>(o);
  };
  auto a = run("tank/data");
  auto b = run("tank/data");

  // The refused one ends on its own while the other waits at the gate.
  std::optional<int> first;
  Process* refused = nullptr;
  Process* winner = nullptr;
  for (int i = 0; i < 400 && !refused; ++i) {
    if (auto st = a->wait(0ms)) first = st, refused = a.get(), winner = b.get();
    else if (auto st2 = b->wait(0ms)) first = st2, refused = b.get(), winner = a.get();
    else std::this_thread::sleep_for(25ms);
  }
  ASSERT_NE(refused, nullptr) << "neither run was refused";
  EXPECT_EQ(first, 1);
  EXPECT_EQ(refused->stdoutText(),
            "=== Creating and sending snapshot ===\n\n"
            "Error: another backup run of tank/data is in progress (lock " +
                locks.path() + "/floesend/tank%2Fdata.lock)\n");
  EXPECT_TRUE(winner->running());

  // Another dataset is not held up by the lock of the first.
  auto other = run("tank/other");
  for (int i = 0; i < 400 && !std::filesystem::exists(started); ++i) std::this_thread::sleep_for(25ms);

  writeFile(gate, "");
  const std::string ranPastTheLock = "✓ Created local snapshot: ";
  EXPECT_EQ(winner->wait(60s), 1);
  EXPECT_NE(winner->stdoutText().find(ranPastTheLock + "tank/data@"), std::string::npos) << winner->stdoutText();
  EXPECT_EQ(other->wait(60s), 1);
  EXPECT_NE(other->stdoutText().find(ranPastTheLock + "tank/other@"), std::string::npos) << other->stdoutText();
  // The refused run took no snapshot; the one that failed to negotiate
  // destroyed its own (nothing of it was stored).
  std::string snaps = m.zfsOk({"list", "-H", "-t", "snapshot", "-o", "name", "-r", "tank/data"});
  EXPECT_EQ(snaps, "") << snaps;
  EXPECT_NE(winner->stdoutText().find("→ Destroyed tank/data@"), std::string::npos) << winner->stdoutText();

  // Released at the end of the run: the next run goes ahead.
  ClientMachine::waitForNextSecond();
  auto again = run("tank/data");
  EXPECT_EQ(again->wait(60s), 1);
  EXPECT_NE(again->stdoutText().find(ranPastTheLock + "tank/data@"), std::string::npos) << again->stdoutText();
}

}  // namespace
}  // namespace floe::testing
