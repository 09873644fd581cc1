// On a terminal floesend draws a live progress line and clears it before
// every fixed line; the fixed lines stay exactly what a pipe gets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "fake_server.h"
#include "flow_support.h"
#include "support/terminal.h"

namespace floe::testing {
namespace {

// Runs argv with a pseudo-terminal as standard output; returns what it wrote.
// The output of a floesend run on a terminal; the run must succeed.
std::string runOnTerminalOk(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                            const std::string& cwd) {
  auto [status, out] = runOnTerminal(argv, env, cwd);
  EXPECT_EQ(status, 0) << out;
  return out;
}

TEST(Terminal, ProgressLineIsDrawnAndClearedBeforeFixedLines) {
  ClientMachine machine;
  machine.createDataset("tank/data", 3000000);
  FakeServer server;
  server.route("/upload", [](const FakeRequest&) {
    return FakeResponse{200, "application/json",
                        R"({"success":true,"message":"","upload_url":"/upload-stream/client1","upload_method":"zfs-receive","storage_key":"k"})",
                        {}};
  });
  server.route("/upload-stream/client1", [](const FakeRequest& r) {
    return FakeResponse{200, "application/json", R"({"success":true,"message":"","size":)" +
                                                     std::to_string(r.body.size()) + "}",
                        {}};
  });
  std::string out = runOnTerminalOk({FLOESEND_BIN, "snap"},
                                  {{"PATH", pathWithStandinZfs()},
                                   {"ZFS_STANDIN_ROOT", machine.root()},
                                   {"SERVER_URL", server.url()},
                                   {"LOCAL_DATASET", "tank/data"},
                                   {"LOCK_DIR", machine.cwd() + "/locks"}},
                                  machine.cwd());
  EXPECT_NE(out.find("\r\033[K  Sent "), std::string::npos) << out;
  // Without the progress drawing (and the terminal's CR-LF) the text is the
  // plain one.
  std::string plain = std::regex_replace(out, std::regex("\r\033\\[K(  Sent [^\r]*)?"), "");
  plain = std::regex_replace(plain, std::regex("\r\n"), "\n");
  EXPECT_NE(plain.find("  Streaming to: " + server.url() + "/upload-stream/client1\n"
                       "✓ Snapshot uploaded successfully!\n"),
            std::string::npos)
      << plain;
  EXPECT_EQ(plain.find("Sent"), std::string::npos) << plain;
  const std::string done = "\n✓ Full backup completed!\n";
  ASSERT_GE(plain.size(), done.size());
  EXPECT_EQ(plain.substr(plain.size() - done.size()), done);
}

}  // namespace
}  // namespace floe::testing
