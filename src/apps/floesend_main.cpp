// floesend: snapshots a local ZFS dataset and streams it to a floekeep server.
#include <csignal>

#include "client/cli.h"

int main(int argc, char** argv) {
  // A server that closes the connection mid-upload must surface as an error
  // value, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return floe::client::runCommandLine(argc, argv);
}
