#include "client/cli.h"

#include <string_view>
#include <vector>

#include "client/client.h"
#include "client/config.h"
#include "client/output.h"
#include "client/rate_limit.h"
#include "client/restore.h"
#include "client/run_lock.h"
#include "common/cmdline.h"
#include "common/encoding.h"
#include "common/strings.h"

namespace floe::client {

std::string usageText() {
  std::string u;
  u += "ZFS Snapshot Backup Client - Simple Version\n";
  u += "\nUsage: floesend [command]\n";
  u += "\nCommands:\n";
  u += "  snap       - Create snapshot and send to server: snap [--keep-local N] [--limit-rate RATE]\n";
  u += "  status     - Check server connection and quota\n";
  u += "  list       - List the server's snapshots of LOCAL_DATASET (--all: of every dataset of this client;\n";
  u += "               --json: the server's reply)\n";
  u += "  restore    - Restore a snapshot: restore [SNAPSHOT_ID|latest] TARGET [--force] [--limit-rate RATE]\n";
  u += "  help       - Show this help message\n";
  u += "\nEnvironment Variables (can be set in .env file):\n";
  u += "  CLIENT_ID      - Client identifier (default: client1)\n";
  u += "  API_KEY        - API key for authentication\n";
  u += std::string("  SERVER_URL     - Backup server URL (default: ") + kDefaultServerURL + ")\n";
  u += "  SERVER_CA_FILE - PEM file of a private CA for an https:// SERVER_URL (default: the system's)\n";
  u += "  LOCAL_DATASET  - ZFS dataset to backup (default: tank/data)\n";
  u += "  COMPRESS       - Enable LZ4 compression (default: true)\n";
  u += "                   COMPRESS=zstd: a zstd stream when the server accepts it\n";
  u += "  COMPRESS_THREADS - Compression threads (default: the cores, up to 4)\n";
  u += "  ZSTD_LEVEL     - zstd level, 1 to 19 (default: 3)\n";
  u += "  RAW_SEND       - auto|always|never: zfs send -w (default: auto, for encrypted datasets;\n";
  u += "                   uncompressed unless COMPRESS is set)\n";
  u += "  KEEP_LOCAL_SNAPSHOTS - Own snapshots kept after a successful run (default: 1)\n";
  u += "  BANDWIDTH_LIMIT - Bytes per second for uploads and restores, e.g. 50M (default: none)\n";
  u += "  RETRY_MAX_TIME - How long a busy or unreachable server is tried again (default: 30m)\n";
  u += "  RETRY_MAX_WAIT - The longest wait between two tries (default: 5m)\n";
  u += "  TRANSFER_STALL_TIMEOUT - A transfer moving no byte this long fails (default: 5m)\n";
  u += "  LOCK_DIR       - Folder of the per-dataset run locks (default: /run/floesend as root)\n";
  u += "\nOptions:\n";
  u += "  --config FILE  - Read the settings from FILE instead of .env\n";
  u += "  --version      - Show the version\n";
  u += "\nExamples:\n";
  u += "  floesend snap\n";
  u += "  floesend status\n";
  u += "  floesend list\n";
  u += "  floesend restore latest tank/restored\n";
  return u;
}

namespace {

// Gives back 1 so that a branch can print the error and end the run in one return statement.
int fail(const Error& e) {
  out::print("Error: " + e.message() + "\n");
  return 1;
}

}  // namespace

int runCommandLine(int argc, char** argv) {
  ParsedArgs args = parseArgs(argc, argv,
                              {{"--config", true},
                               {"--version"},
                               {"--help"},
                               {"-h"},
                               {"--json"},
                               {"--force"},
                               {"--all"},
                               {"--keep-local", true},
                               {"--limit-rate", true}});
  if (!args.error.empty()) {
    // A refused option is a usage fault, told apart from a failed run by
    // its exit status.
    out::print("Error: " + args.error + "\n");
    out::print(usageText());
    return 2;
  }
  if (args.has("--version")) {
    out::print(std::string("floesend ") + FLOE_VERSION + "\n");
    return 0;
  }
  if (args.has("--help") || args.has("-h")) {
    out::print(usageText());
    return 0;
  }
  if (args.words.empty()) {
    out::print(usageText());
    return 1;
  }
  std::string envFile = ".env";
  if (args.has("--config")) {
    envFile = args.value("--config");
    std::string why = unreadableConfigReason(envFile);
    if (!why.empty()) return fail(Error("cannot read config file " + envFile + ": " + why));
  }
  Config config = LoadConfig(envFile);
  std::string_view command = args.words[0];
  const bool snap = command == "snap" || command == "snapshot";
  // The options of one command only: any other command refuses them rather
  // than ignore them (a run must never do other than what was asked).
  const bool listOrRestore = command == "list" || command == "restore";
  for (const char* opt : {"--json", "--force", "--all", "--keep-local", "--limit-rate"}) {
    std::string_view o = opt;
    bool allowed = o == "--keep-local" ? snap : o == "--limit-rate" ? snap || command == "restore" : listOrRestore;
    if (args.has(opt) && !allowed) {
      out::print(std::string("Error: unknown option ") + opt + " for " + std::string(command) + "\n");
      out::print(usageText());
      return 2;
    }
  }
  if (args.has("--keep-local")) {
    auto n = parseDigits(args.value("--keep-local"));
    if (!n || *n > 100000) {
      out::print("Error: --keep-local needs a number of snapshots, not " + quote(args.value("--keep-local")) + "\n");
      out::print(usageText());
      return 2;
    }
    config.KeepLocal = static_cast<unsigned>(*n);
  }
  if (args.has("--limit-rate")) {
    auto rate = parseRate(args.value("--limit-rate"));
    if (!rate) {
      out::print("Error: --limit-rate needs a rate in bytes per second (50M, 500K), not " +
                 quote(args.value("--limit-rate")) + "\n");
      out::print(usageText());
      return 2;
    }
    config.BandwidthLimit = *rate;
    config.BadBandwidthLimit.clear();
  }
  if (!config.BadBandwidthLimit.empty() && (snap || command == "restore")) {
    out::print("Warning: BANDWIDTH_LIMIT=" + config.BadBandwidthLimit +
               " is no rate (50M, 500K: bytes per second); running without a limit\n");
  }
  Client client(config);

  if (snap) {
    out::print("=== Creating and sending snapshot ===\n\n");
    std::string lockDir = config.LockDir.empty() ? defaultLockDir() : config.LockDir;
    Result<RunLock> lock = RunLock::acquire(lockDir, config.LocalDataset);
    if (!lock.ok()) return fail(lock.error());
    Result<SnapshotResult> r = client.CreateAndSend();
    if (!r.ok()) return fail(r.error());
    out::print(r->FullBackup ? "\n✓ Full backup completed!\n" : "\n✓ Incremental backup completed!\n");
    return 0;
  }
  if (command == "status") {
    Status s = client.GetStatus();
    if (!s.ok()) return fail(s.error());
    return 0;
  }
  if (listOrRestore) {
    std::vector<std::string> rest(args.words.begin() + 1, args.words.end());
    if (args.has("--json")) rest.push_back("--json");
    if (args.has("--force")) rest.push_back("--force");
    if (args.has("--all")) rest.push_back("--all");
    return command == "list" ? runList(config, rest) : runRestore(config, rest);
  }
  if (command == "help") {
    out::print(usageText());
    return 0;
  }
  out::print("Unknown command: " + std::string(command) + "\n");
  out::print(usageText());
  return 1;
}

}  // namespace floe::client
