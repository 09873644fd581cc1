// The child-process layer: lookup errors, exit texts, capture modes, streams,
// and that no early way out leaves a child running.
#include "common/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "storage/fake_tool.h"

namespace floe {
namespace {

using testing::FakeTool;
using testing::ScopedEnv;

// Looking a tool up, starting it and capturing its output all meet the same PATH, which holds only
// an empty folder, and each must report the failure in its own way.
TEST(Process, ToolNotOnPathReadsLikeTheExecError) {
  testing::TempDir empty;
  ScopedEnv path("PATH", empty.path());
  auto r = lookPath("zfs");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "exec: \"zfs\": executable file not found in $PATH");

  auto c = Child::start({.argv = {"zfs", "send", "x"}});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "exec: \"zfs\": executable file not found in $PATH");

  RunResult run = runCapture({"zfs", "get", "-Hp", "all", "tank"});
  ASSERT_TRUE(run.error.has_value());
  // The command line is the path that was run followed by the whole argv, including argv[0]. With
  // nothing found, the bare name stands in for the path, hence "zfs" twice.
  EXPECT_EQ(run.commandLine, "zfs zfs get -Hp all tank");
}

TEST(Process, LookupSkipsNonExecutablesAndRelativeEntries) {
  testing::TempDir a, b;
  testing::writeFile(a.file("tool"), "#!/bin/sh\n");  // not executable
  testing::writeFile(b.file("tool"), "#!/bin/sh\n");
  chmod(b.file("tool").c_str(), 0755);
  {
    // The lookup has to pass over the file without execute permission in a and the empty entry in
    // the middle, then find the one in b. This relies on the working folder holding no executable
    // called "tool".
    ScopedEnv path("PATH", a.path() + "::" + b.path() + "/");
    auto r = lookPath("tool");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, b.file("tool"));
  }
  {
    // An empty PATH entry means the current folder; running from there is refused.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(b.path().c_str()), 0);
    ScopedEnv path("PATH", ":" + a.path());
    auto r = lookPath("tool");
    // Goes back before any check on r: a failing ASSERT returns at once and would leave the later
    // tests running in the temporary folder.
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "exec: \"tool\": cannot run executable found relative to current directory");
  }
  // A name with a slash is taken as a path and not searched for in PATH, so the error comes from
  // stat.
  auto direct = lookPath(a.file("missing"));
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().message(),
            "exec: \"" + a.file("missing") + "\": stat " + a.file("missing") + ": no such file or directory");
}

TEST(Process, ExitTextsAndCaptureModes) {
  // $1 is the first argument after argv[0]: {"zfs", "both"} selects the first branch. The kill
  // branches signal the shell itself, so the child dies by a signal and has no exit status.
  FakeTool tool(R"(case "$1" in
  both) echo out1; echo err1 >&2; echo out2; exit 0 ;;
  fail) echo oops >&2; exit 3 ;;
  kill) kill -9 $$ ;;
  term) kill -TERM $$ ;;
esac)");
  RunResult both = runCapture({"zfs", "both"});
  EXPECT_TRUE(both.ok());
  EXPECT_EQ(both.out, "out1\nout2\n");
  EXPECT_EQ(both.err, "err1\n");
  EXPECT_EQ(both.path, tool.path());
  EXPECT_EQ(both.commandLine, tool.path() + " zfs both");

  // The order out1, err1, out2 survives only if both outputs go into one pipe; two pipes would
  // lose it.
  RunResult combined = runCapture({"zfs", "both"}, Capture::kCombined);
  EXPECT_EQ(combined.out, "out1\nerr1\nout2\n");
  EXPECT_EQ(combined.err, "");

  RunResult quiet = runCapture({"zfs", "both"}, Capture::kStdoutOnly);
  EXPECT_EQ(quiet.out, "out1\nout2\n");

  struct Case {
    const char* arg;
    const char* text;
  } cases[] = {{"fail", "exit status 3"}, {"kill", "signal: killed"}, {"term", "signal: terminated"}};
  for (const auto& c : cases) {
    RunResult r = runCapture({"zfs", c.arg});
    ASSERT_TRUE(r.error.has_value()) << c.arg;
    EXPECT_EQ(r.error->message(), c.text);
  }
}

TEST(Process, DestroyingARunningChildKillsAndReapsIt) {
  // exec makes sleep take over the shell's process, so the kill reaches sleep itself and not just
  // a shell in front of it.
  FakeTool tool("exec sleep 30");
  pid_t pid;
  auto t0 = std::chrono::steady_clock::now();
  {
    auto c = Child::start({.argv = {"zfs"}, .in = Stdio::kPipe, .out = Stdio::kPipe});
    ASSERT_TRUE(c.ok()) << c.error().message();
    pid = (*c)->pid();
  }
  // Five seconds is far below the child's 30, so passing means it was killed and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  // Reaped: it is no child of ours any more.
  int st;
  // A result of 0 would mean the child still runs, and the pid itself that it was left as a
  // zombie.
  EXPECT_EQ(waitpid(pid, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, WritingToAChildThatStoppedReadingIsAnErrorNotASignal) {
  FakeTool tool("exit 0");
  auto c = Child::start({.argv = {"zfs"}, .in = Stdio::kPipe});
  ASSERT_TRUE(c.ok());
  // Waiting first makes sure the reading end is gone. With the child still alive, the write could
  // fit into the pipe's buffer and succeed.
  ASSERT_TRUE((*c)->wait().ok());
  std::string chunk(1 << 16, 'x');
  Status st = (*c)->writeStdin(chunk.data(), chunk.size());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "write |1: broken pipe");
  // No SIGPIPE is left pending for this thread.
  sigset_t pending;
  // A write to a broken pipe raises SIGPIPE for the writing thread. If it were merely blocked and
  // left pending, it would strike as soon as it was unblocked.
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(Process, OutputStreamReadsThenReportsTheExitErrorOnceClosed) {
  FakeTool tool("printf 'hello'; exit 4");
  auto c = Child::start({.argv = {"zfs"}, .out = Stdio::kPipe});
  ASSERT_TRUE(c.ok());
  ChildOutputStream s(std::move(*c));
  std::string got;
  char buf[16];
  while (true) {
    auto r = s.read(buf, sizeof buf);
    ASSERT_TRUE(r.ok());
    // Zero bytes mean the end of output. The exit status of 4 must not turn up as a read error
    // here.
    if (*r == 0) break;
    got.append(buf, *r);
  }
  EXPECT_EQ(got, "hello");
  Status first = s.close();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "exit status 4");
  // The exit error is handed out once; closing again is harmless and reports success.
  EXPECT_TRUE(s.close().ok());
}

TEST(Process, ClosingAStreamEarlyEndsAWritingChild) {
  // A writer that never stops ends on its next write once the reader closes,
  // also when this program itself ignores SIGPIPE (as a server does).
  FakeTool tool("exec yes");
  for (bool ignoring : {false, true}) {
    struct sigaction ign = {}, old = {};
    ign.sa_handler = ignoring ? SIG_IGN : SIG_DFL;
    // An ignored signal stays ignored across exec, so the setting matters only while the child
    // starts. It is restored before the first ASSERT can return. A child that inherited it would
    // see a failed write and exit with a status instead of dying by the signal.
    sigaction(SIGPIPE, &ign, &old);
    auto c = Child::start({.argv = {"zfs"}, .out = Stdio::kPipe});
    sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(c.ok());
    ChildOutputStream s(std::move(*c));
    char buf[100];
    ASSERT_TRUE(s.read(buf, sizeof buf).ok());
    // yes soon fills the pipe and blocks, so close has to drop the reading end before it waits for
    // the child; the other order would never finish.
    Status st = s.close();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "signal: broken pipe") << "ignoring SIGPIPE: " << ignoring;
  }
}

}  // namespace
}  // namespace floe
