// Child processes without a shell: an argument list, the program found on
// PATH, optional pipes to its standard streams, and error texts in the form
// operators know from the zfs tooling ("exit status 1", "signal: killed",
// `exec: "zfs": executable file not found in $PATH`).
//
// Every child is owned: a Child that is destroyed before it was waited for is
// killed (SIGKILL) and reaped, so no early return leaves a process behind.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/io.h"

namespace floe {

// Owns one file descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);
  // Closes now and reports a failing close(2); closing an empty Fd is success.
  Status close();

 private:
  int fd_ = -1;
};

// A pipe whose both ends are close-on-exec (only the child's dup2'd copies survive exec).
struct Pipe {
  Fd read, write;
};
Result<Pipe> makePipe();

// Finds `name` like a shell would: a name with a '/' is used as given (it must be
// an executable file), otherwise each PATH entry is tried in order.
// Fails with `exec: "NAME": executable file not found in $PATH`.
Result<std::string> lookPath(const std::string& name);

// How one standard stream of the child is connected.
enum class Stdio {
  kInherit,  // the parent's own stream
  kNull,     // /dev/null
  kPipe,     // a pipe whose other end the Child holds
};

struct SpawnOptions {
  // argv[0] is the program: looked up with lookPath, and also passed as the
  // child's own argv[0].
  std::vector<std::string> argv;
  Stdio in = Stdio::kNull;
  Stdio out = Stdio::kInherit;
  Stdio err = Stdio::kInherit;
  // Standard error goes wherever standard output goes (one combined pipe when out is Pipe).
  bool errToOut = false;
};

class Child {
 public:
  // Starts the program. Fails when it cannot be found (lookPath's error) or started.
  static Result<std::unique_ptr<Child>> start(const SpawnOptions& options);

  ~Child();  // kills (SIGKILL) and reaps a child not yet waited for
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The resolved program path, e.g. /usr/sbin/zfs.
  const std::string& path() const { return path_; }
  const std::vector<std::string>& args() const { return args_; }
  // path, a blank, then every argument beginning with argv[0], joined by blanks:
  // "/usr/sbin/zfs zfs get -Hp all tank/x".
  std::string commandLine() const;

  // The parent's ends of the pipes asked for (empty Fd otherwise). Closing
  // stdinPipe() is how the child sees the end of its input.
  Fd& stdinPipe() { return in_; }
  Fd& stdoutPipe() { return out_; }
  Fd& stderrPipe() { return err_; }

  // Writes all of buf to the child's standard input. A child that has closed
  // its input gives "write |1: broken pipe" (EPIPE never raises SIGPIPE here).
  Status writeStdin(const char* buf, size_t n);
  // Up to n bytes of the child's standard output; 0 at its end.
  Result<size_t> readStdout(char* buf, size_t n);

  // Sends a signal to a child not yet waited for.
  void kill(int sig = 9);
  // Waits for the child to end (once; later calls return the same result).
  // Success for exit status 0, otherwise "exit status N" or "signal: NAME"
  // (" (core dumped)" appended when it dumped core).
  Status wait();

 private:
  Child() = default;

  pid_t pid_ = -1;
  std::string path_;
  std::vector<std::string> args_;
  Fd in_, out_, err_;
  bool waited_ = false;
  int status_ = 0;
  std::optional<Error> exitError_;
};

// The command line as commandLine() would write it, for a program that never
// started: when the lookup fails the program name itself stands for the path.
std::string commandLineFor(const std::string& path, const std::vector<std::string>& argv);

// Outcome of a run-and-capture.
struct RunResult {
  std::string path;         // resolved path, or argv[0] when it could not be found
  std::string commandLine;  // as Child::commandLine()
  std::string out;          // standard output (both streams when combined)
  std::string err;          // standard error (empty when combined)
  std::optional<Error> error;  // start error or exit error; none when it exited 0
  bool ok() const { return !error.has_value(); }
};

enum class Capture {
  kSeparate,  // stdout into out, stderr into err
  kCombined,  // both into out, interleaved as written
  kStdoutOnly,  // stdout into out, stderr to /dev/null
};

// Runs argv with standard input from /dev/null, collects its output and waits.
RunResult runCapture(const std::vector<std::string>& argv, Capture mode = Capture::kSeparate);

// The standard output of a running child as a stream. close() closes the pipe,
// then waits; it returns the pipe's close error if any, else the exit error.
// Idempotent: a second close() returns success and does nothing.
// Destroying it unclosed closes it (the child is reaped).
class ChildOutputStream : public ReadCloser {
 public:
  explicit ChildOutputStream(std::unique_ptr<Child> child) : child_(std::move(child)) {}
  ~ChildOutputStream() override;
  Result<size_t> read(char* buf, size_t n) override;
  Status close() override;
  Child& child() { return *child_; }

 private:
  std::unique_ptr<Child> child_;
  bool closed_ = false;
};

// Texts of the exit forms, exposed for callers that build their own messages.
std::string exitStatusText(int rawWaitStatus);  // "" for a clean exit 0
std::string signalName(int sig);                // "killed", "terminated", "signal 40"

}  // namespace floe
