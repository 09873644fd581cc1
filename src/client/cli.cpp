#include "client/cli.h"

#include <string_view>
#include <vector>

#include "client/client.h"
#include "client/config.h"
#include "client/output.h"
#include "client/restore.h"

namespace floe::client {

std::string usageText() {
  std::string u;
  u += "ZFS Snapshot Backup Client - Simple Version\n";
  u += "\nUsage: floesend [command]\n";
  u += "\nCommands:\n";
  u += "  snap       - Create snapshot and send to server\n";
  u += "  status     - Check server connection and quota\n";
  u += "  list       - List the server's snapshots of this client (--json: the server's reply)\n";
  u += "  restore    - Restore a snapshot: restore [SNAPSHOT_ID|latest] TARGET [--force]\n";
  u += "  help       - Show this help message\n";
  u += "\nEnvironment Variables (can be set in .env file):\n";
  u += "  CLIENT_ID      - Client identifier (default: client1)\n";
  u += "  API_KEY        - API key for authentication\n";
  u += std::string("  SERVER_URL     - Backup server URL (default: ") + kDefaultServerURL + ")\n";
  u += "  LOCAL_DATASET  - ZFS dataset to backup (default: tank/data)\n";
  u += "  COMPRESS       - Enable LZ4 compression (default: true)\n";
  u += "\nExamples:\n";
  u += "  floesend snap\n";
  u += "  floesend status\n";
  u += "  floesend list\n";
  u += "  floesend restore latest tank/restored\n";
  return u;
}

namespace {

int fail(const Error& e) {
  out::print("Error: " + e.message() + "\n");
  return 1;
}

}  // namespace

int runCommandLine(int argc, char** argv) {
  if (argc < 2) {
    out::print(usageText());
    return 1;
  }
  Config config = LoadConfig();
  Client client(config);
  std::string_view command = argv[1];

  if (command == "snap" || command == "snapshot") {
    out::print("=== Creating and sending snapshot ===\n\n");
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
  if (command == "list" || command == "restore") {
    std::vector<std::string> rest(argv + 2, argv + argc);
    return command == "list" ? runList(config, rest) : runRestore(config, rest);
  }
  if (command == "help" || command == "-h" || command == "--help") {
    out::print(usageText());
    return 0;
  }
  out::print("Unknown command: " + std::string(command) + "\n");
  out::print(usageText());
  return 1;
}

}  // namespace floe::client
