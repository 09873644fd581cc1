// floekeep's own command line: --version, --help, --config and refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/harness.h"

namespace floe {
namespace {

using namespace floe::testing;

// Runs the real binary and checks its exit status and output for each form of the command line.
// Options that only print, and refused ones, end by themselves in a fresh folder; a start with
// --config is polled over HTTP until it serves and is then killed. The second test also covers
// both spellings, a separate value and --config=FILE.
TEST(ServerCommandLine, VersionHelpAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, errPrefix;
  } cases[] = {
      {{"--version"}, 0, std::string("floekeep ") + FLOE_VERSION + "\n", ""},
      {{"--help"}, 0, "Usage: floekeep [--config FILE]\n", ""},
      {{"-h"}, 0, "Usage: floekeep [--config FILE]\n", ""},
      {{"--port", "9"}, 2, "", "floekeep: unknown option: --port\nUsage: floekeep [--config FILE]\n"},
      {{"serve"}, 2, "", "floekeep: unexpected argument: serve\nUsage: floekeep [--config FILE]\n"},
      {{"--config"}, 2, "", "floekeep: option --config needs a value\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    TempDir dir;
    ProcessOptions o;
    o.argv = {FLOEKEEP_BIN};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.cwd = dir.path();
    Process p(o);
    EXPECT_EQ(p.wait(), c.status);
    EXPECT_EQ(p.stdoutText().rfind(c.out, 0), 0u) << p.stdoutText();
    // An empty prefix matches any text, so silence on stdout needs its own check.
    if (c.out.empty()) {
      EXPECT_EQ(p.stdoutText(), "");
    }
    EXPECT_EQ(p.stderrText().rfind(c.errPrefix, 0), 0u) << p.stderrText();
    // Nothing was started: no database file appeared.
    EXPECT_FALSE(std::filesystem::exists(dir.file("zfs-backup.db")));
  }
}

TEST(ServerCommandLine, ConfigFileReplacesDotEnv) {
  TempDir dir;
  int port = freePort();
  writeFile(dir.file("server.env"), "PORT=" + std::to_string(port) + "\nDATABASE_PATH=from-file.db\n");
  writeFile(dir.file(".env"), "DATABASE_PATH=from-dot-env.db\n");
  ProcessOptions o;
  o.argv = {FLOEKEEP_BIN, "--config", dir.file("server.env")};
  o.cwd = dir.path();
  // Inherited values are removed, so that the port and database name can only come from a file.
  o.unsetEnv = {"PORT", "DATABASE_PATH", "S3_ACCESS_KEY", "S3_SECRET_KEY"};
  o.env = {{"PATH", pathWithStandinZfs()}};
  Process p(o);
  bool up = false;
  // Up to 200 tries with 25 ms between them, about 5 seconds plus the time of the requests
  // themselves.
  for (int i = 0; i < 200 && !up; ++i) {
    up = httpGet("http://127.0.0.1:" + std::to_string(port) + "/health").status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(up) << p.stderrText();
  EXPECT_NE(p.stderrText().find("Database: from-file.db\n"), std::string::npos) << p.stderrText();
  // A server that came up does not exit by itself, so it is killed before the wait.
  p.kill();
  p.wait();

  // A file that cannot be read is a fatal start-up failure, not the defaults.
  o.argv = {FLOEKEEP_BIN, "--config=" + dir.file("missing.env")};
  Process bad(o);
  EXPECT_EQ(bad.wait(), 1);
  EXPECT_NE(bad.stderrText().find("Failed to read config file " + dir.file("missing.env") +
                                  ": No such file or directory\n"),
            std::string::npos)
      << bad.stderrText();
}

}  // namespace
}  // namespace floe
