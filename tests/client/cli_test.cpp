// The real floesend binary: command words, usage text, exit statuses, and
// errors on standard output.
#include <gtest/gtest.h>

#include "client/cli.h"
#include "support/harness.h"

namespace floe::client {
namespace {

using floe::testing::Process;
using floe::testing::ProcessOptions;
using floe::testing::TempDir;
using floe::testing::freePort;

const char kUsage[] =
    "ZFS Snapshot Backup Client - Simple Version\n"
    "\n"
    "Usage: floesend [command]\n"
    "\n"
    "Commands:\n"
    "  snap       - Create snapshot and send to server\n"
    "  status     - Check server connection and quota\n"
    "  list       - List the server's snapshots of this client (--json: the server's reply)\n"
    "  restore    - Restore a snapshot: restore [SNAPSHOT_ID|latest] TARGET [--force]\n"
    "  help       - Show this help message\n"
    "\n"
    "Environment Variables (can be set in .env file):\n"
    "  CLIENT_ID      - Client identifier (default: client1)\n"
    "  API_KEY        - API key for authentication\n"
    "  SERVER_URL     - Backup server URL (default: http://localhost:8080)\n"
    "  LOCAL_DATASET  - ZFS dataset to backup (default: tank/data)\n"
    "  COMPRESS       - Enable LZ4 compression (default: true)\n"
    "\n"
    "Examples:\n"
    "  floesend snap\n"
    "  floesend status\n"
    "  floesend list\n"
    "  floesend restore latest tank/restored\n";

struct CliRun {
  int status;
  std::string out, err;
};

CliRun floesend(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  TempDir cwd;
  ProcessOptions o;
  o.argv = {FLOESEND_BIN};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = cwd.path();
  o.env = std::move(env);
  Process p(o);
  auto st = p.wait();
  return {st.value_or(-1), p.stdoutText(), p.stderrText()};
}

TEST(CommandLine, UsageAndExitStatusPerCommandWord) {
  EXPECT_EQ(usageText(), kUsage);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{}, 1, kUsage},
      {{"help"}, 0, kUsage},
      {{"-h"}, 0, kUsage},
      {{"--help", "extra"}, 0, kUsage},
      {{"Snap"}, 1, std::string("Unknown command: Snap\n") + kUsage},
      {{"SNAP"}, 1, std::string("Unknown command: SNAP\n") + kUsage},
      {{"frobnicate", "snap"}, 1, std::string("Unknown command: frobnicate\n") + kUsage},
      {{""}, 1, std::string("Unknown command: \n") + kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    CliRun r = floesend(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandLine, FailuresPrintErrorOnStandardOutputAndExit1) {
  std::string url = "http://127.0.0.1:" + std::to_string(freePort());
  CliRun r = floesend({"status"}, {{"SERVER_URL", url}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("Error: failed to get status: Get \"" + url + "/status?client_id=client1&api_key=\": ", 0),
            0u)
      << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.err, "");

  // The key is a secret: an error text names the URL without it.
  r = floesend({"status"}, {{"SERVER_URL", url}, {"API_KEY", "s3cr3t-key"}, {"CLIENT_ID", "c&d"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.rfind("Error: failed to get status: Get \"" + url + "/status?client_id=c%26d&api_key=xxxxx\": ", 0),
            0u)
      << r.out;

  // snap on a machine where the dataset does not exist (stand-in zfs, empty root)
  TempDir root;
  r = floesend({"snapshot"}, {{"SERVER_URL", url},
                              {"PATH", floe::testing::pathWithStandinZfs()},
                              {"ZFS_STANDIN_ROOT", root.path()},
                              {"LOCAL_DATASET", "tank/none"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("=== Creating and sending snapshot ===\n\n"
                        "Error: failed to create snapshot: failed to get dataset: exit status 1: \"",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("zfs get -Hp all tank/none\" => cannot open 'tank/none': dataset does not exist"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace floe::client
