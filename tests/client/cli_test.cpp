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
    "  snap       - Create snapshot and send to server: snap [--keep-local N] [--limit-rate RATE]\n"
    "  status     - Check server connection and quota\n"
    "  list       - List the server's snapshots of LOCAL_DATASET (--all: of every dataset of this client;\n"
    "               --json: the server's reply)\n"
    "  restore    - Restore a snapshot: restore [SNAPSHOT_ID|latest] TARGET [--force] [--limit-rate RATE]\n"
    "  help       - Show this help message\n"
    "\n"
    "Environment Variables (can be set in .env file):\n"
    "  CLIENT_ID      - Client identifier (default: client1)\n"
    "  API_KEY        - API key for authentication\n"
    "  SERVER_URL     - Backup server URL (default: http://localhost:8080)\n"
    "  SERVER_CA_FILE - PEM file of a private CA for an https:// SERVER_URL (default: the system's)\n"
    "  LOCAL_DATASET  - ZFS dataset to backup (default: tank/data)\n"
    "  COMPRESS       - Enable LZ4 compression (default: true)\n"
    "                   COMPRESS=zstd: a zstd stream when the server accepts it\n"
    "  COMPRESS_THREADS - Compression threads (default: the cores, up to 4)\n"
    "  ZSTD_LEVEL     - zstd level, 1 to 19 (default: 3)\n"
    "  RAW_SEND       - auto|always|never: zfs send -w (default: auto, for encrypted datasets;\n"
    "                   uncompressed unless COMPRESS is set)\n"
    "  KEEP_LOCAL_SNAPSHOTS - Own snapshots kept after a successful run (default: 1)\n"
    "  BANDWIDTH_LIMIT - Bytes per second for uploads and restores, e.g. 50M (default: none)\n"
    "  RETRY_MAX_TIME - How long a busy or unreachable server is tried again (default: 30m)\n"
    "  RETRY_MAX_WAIT - The longest wait between two tries (default: 5m)\n"
    "  TRANSFER_STALL_TIMEOUT - A transfer moving no byte this long fails (default: 5m)\n"
    "  LOCK_DIR       - Folder of the per-dataset run locks (default: /run/floesend as root)\n"
    "\n"
    "Options:\n"
    "  --config FILE  - Read the settings from FILE instead of .env\n"
    "  --version      - Show the version\n"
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
  if (!o.env.count("LOCK_DIR")) o.env["LOCK_DIR"] = cwd.file("locks");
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
      {{"status", "--help"}, 0, kUsage},
      {{"--version"}, 0, std::string("floesend ") + FLOE_VERSION + "\n"},
      // Options nobody knows are refused before anything runs (status 2).
      {{"snap", "--dry-run"}, 2, std::string("Error: unknown option: --dry-run\n") + kUsage},
      {{"-n", "status"}, 2, std::string("Error: unknown option: -n\n") + kUsage},
      {{"status", "--config"}, 2, std::string("Error: option --config needs a value\n") + kUsage},
      // Each command's own options, and their values, are checked before anything runs.
      {{"status", "--keep-local", "2"}, 2, std::string("Error: unknown option --keep-local for status\n") + kUsage},
      {{"snap", "--keep-local", "two"}, 2,
       std::string("Error: --keep-local needs a number of snapshots, not \"two\"\n") + kUsage},
      {{"list", "--limit-rate", "5M"}, 2, std::string("Error: unknown option --limit-rate for list\n") + kUsage},
      {{"restore", "--limit-rate", "fast", "tank/x"}, 2,
       std::string("Error: --limit-rate needs a rate in bytes per second (50M, 500K), not \"fast\"\n") + kUsage},
      {{"snap", "--all"}, 2, std::string("Error: unknown option --all for snap\n") + kUsage},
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
  EXPECT_EQ(r.out.rfind("Error: failed to get status: Get \"" + url + "/status?client_id=client1\": ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.err, "");

  // The key is a secret: it travels in a header, so no URL in a message holds it.
  r = floesend({"status"}, {{"SERVER_URL", url}, {"API_KEY", "s3cr3t-key"}, {"CLIENT_ID", "c&d"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.rfind("Error: failed to get status: Get \"" + url + "/status?client_id=c%26d\": ", 0), 0u) << r.out;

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

TEST(CommandLine, RefusedOptionTakesNoSnapshot) {
  TempDir root;
  std::map<std::string, std::string> env = {{"PATH", floe::testing::pathWithStandinZfs()},
                                            {"ZFS_STANDIN_ROOT", root.path()},
                                            {"LOCAL_DATASET", "tank/data"},
                                            {"LOCK_DIR", root.file("locks")}};
  ProcessOptions z;
  z.env = env;
  z.argv = {std::string(FAKE_ZFS_DIR) + "/zfs", "standin-pool", "tank"};
  ASSERT_EQ(Process(z).wait(), 0);
  z.argv = {std::string(FAKE_ZFS_DIR) + "/zfs", "create", "-p", "tank/data"};
  ASSERT_EQ(Process(z).wait(), 0);

  CliRun r = floesend({"snap", "--dry-run"}, env);
  EXPECT_EQ(r.status, 2);
  z.argv = {std::string(FAKE_ZFS_DIR) + "/zfs", "list", "-H", "-t", "snapshot", "-o", "name", "-r", "tank/data"};
  Process list(z);
  ASSERT_EQ(list.wait(), 0);
  EXPECT_EQ(list.stdoutText(), "");
}

TEST(CommandLine, ConfigFileReplacesTheWorkingFoldersEnv) {
  TempDir dir;
  std::string url = "http://127.0.0.1:" + std::to_string(freePort());
  floe::testing::writeFile(dir.file("other.env"), "CLIENT_ID=from-file\nSERVER_URL=" + url + "\n");
  ProcessOptions o;
  o.cwd = dir.path();
  o.unsetEnv = {"CLIENT_ID", "SERVER_URL", "API_KEY"};
  o.env = {{"LOCK_DIR", dir.file("locks")}};
  // The working folder's .env names another client; --config must win over it.
  floe::testing::writeFile(dir.file(".env"), "CLIENT_ID=from-dot-env\n");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outPrefix;
  } cases[] = {
      {{"--config", dir.file("other.env"), "status"}, 1,
       "Error: failed to get status: Get \"" + url + "/status?client_id=from-file\": "},
      {{"status", "--config=" + dir.file("other.env")}, 1,
       "Error: failed to get status: Get \"" + url + "/status?client_id=from-file\": "},
      // A mistyped file name must not fall back to the defaults.
      {{"--config", dir.file("typo.env"), "snap"}, 1,
       "Error: cannot read config file " + dir.file("typo.env") + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    o.argv = {FLOESEND_BIN};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    Process p(o);
    EXPECT_EQ(p.wait(), c.status);
    EXPECT_EQ(p.stdoutText().rfind(c.outPrefix, 0), 0u) << p.stdoutText();
  }
}

}  // namespace
}  // namespace floe::client
