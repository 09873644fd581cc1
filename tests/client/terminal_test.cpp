// On a terminal floesend draws a live progress line and clears it before
// every fixed line; the fixed lines stay exactly what a pipe gets.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "fake_server.h"
#include "flow_support.h"

namespace floe::testing {
namespace {

// Runs argv with a pseudo-terminal as standard output; returns what it wrote.
std::string runOnTerminal(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const std::string& cwd) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    out.append(buf, static_cast<size_t>(n));
  }
  int st = 0;
  waitpid(pid, &st, 0);
  close(master);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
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
  std::string out = runOnTerminal({FLOESEND_BIN, "snap"},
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
