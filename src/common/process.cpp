#include "common/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/strings.h"

extern char** environ;

namespace floe {

namespace {

// errno texts in the lower-case form the tooling prints ("no such file or directory").
std::string errnoText(int e) {
  std::string s = strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// Big pipes: small pipe buffers multiply system calls on stream-sized transfers.
void enlargePipe(int fd) {
#ifdef F_SETPIPE_SZ
  (void)fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#endif
}

// Blocks SIGPIPE in the calling thread for the lifetime of the guard and
// swallows a SIGPIPE raised meanwhile, so that a write to a dead child's pipe
// returns EPIPE instead of ending the whole program.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending was not raised under this guard and must survive it, so the
    // destructor takes one away only if none was pending here.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  void sawEpipe() { epipe_ = true; }
  ~SigpipeGuard() {
    // This has to come before the old mask is restored, or the pending signal would be delivered
    // at that moment. The zero timeout keeps the call from hanging should none be pending.
    if (epipe_ && !wasPending_) {
      struct timespec zero = {0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_, old_;
  bool wasPending_ = false;
  bool epipe_ = false;
};

// The result of one lookup attempt: empty text on success, else the reason.
std::string findExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return "stat " + file + ": " + errnoText(errno);
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if ((st.st_mode & 0111) == 0) return "permission denied";
  if (::access(file.c_str(), X_OK) != 0) return "permission denied";
  return "";
}

std::string execError(const std::string& name, const std::string& why) {
  return "exec: " + quote(name) + ": " + why;
}

}  // namespace

// ---- Fd ----

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status Fd::close() {
  if (fd_ < 0) return okStatus();
  // Ownership is given up before the call, so a failed close is never repeated: on Linux the
  // descriptor is gone even after EINTR, and its number may already belong to another thread's
  // file.
  int f = release();
  if (::close(f) != 0 && errno != EINTR) return Error("close: " + errnoText(errno));
  return okStatus();
}

Result<Pipe> makePipe() {
  int fds[2];
  // Close-on-exec is set in the same call, so a child spawned meanwhile by another thread cannot
  // inherit a stray write end and hold off the end of the stream. The copies that dup2 makes for
  // the intended child do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error("pipe: " + errnoText(errno));
  Pipe p;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return p;
}

// ---- lookup ----

Result<std::string> lookPath(const std::string& name) {
  if (name.empty()) return Error(execError(name, "executable file not found in $PATH"));
  if (name.find('/') != std::string::npos) {
    std::string why = findExecutable(name);
    if (why.empty()) return name;
    return Error(execError(name, why));
  }
  const char* envPath = std::getenv("PATH");
  std::string path = envPath ? envPath : "";
  size_t start = 0;
  while (true) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry stands for the current directory, and an unset PATH counts as one empty
    // entry. A match there ends the search with an error, even when a later entry holds the
    // program too.
    if (dir.empty()) dir = ".";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string candidate = (dir == "/") ? "/" + name : dir + "/" + name;
    if (findExecutable(candidate).empty()) {
      // A relative PATH entry would run whatever sits in the current folder.
      if (candidate[0] != '/') {
        return Error(execError(name, "cannot run executable found relative to current directory"));
      }
      return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return Error(execError(name, "executable file not found in $PATH"));
}

// ---- exit texts ----

std::string signalName(int sig) {
  // Indexed by Linux signal number, so the order matters: 9 gives "killed" and 15 "terminated". A
  // number past the table gives text such as "signal 34".
  static const char* const names[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(sizeof(names) / sizeof(names[0]))) return names[sig];
  return "signal " + std::to_string(sig);
}

// Turns a raw wait status into text; empty means success, which wait() relies on. On Linux 256
// gives "exit status 1", and 139 (128 + 11) gives "signal: segmentation fault (core dumped)".
std::string exitStatusText(int st) {
  if (WIFEXITED(st)) {
    if (WEXITSTATUS(st) == 0) return "";
    return "exit status " + std::to_string(WEXITSTATUS(st));
  }
  if (WIFSIGNALED(st)) {
    std::string s = "signal: " + signalName(WTERMSIG(st));
    if (WCOREDUMP(st)) s += " (core dumped)";
    return s;
  }
  return "exit status " + std::to_string(st);
}

std::string commandLineFor(const std::string& path, const std::vector<std::string>& argv) {
  std::string s = path;
  for (const auto& a : argv) {
    s += ' ';
    s += a;
  }
  return s;
}

// ---- Child ----

Result<std::unique_ptr<Child>> Child::start(const SpawnOptions& o) {
  if (o.argv.empty()) return Error("exec: no command");
  auto resolved = lookPath(o.argv[0]);
  if (!resolved.ok()) return resolved.error();

  std::unique_ptr<Child> c(new Child());
  c->path_ = *resolved;
  c->args_ = o.argv;

  // The child's ends; closed in the parent once the child has them.
  Fd childIn, childOut, childErr;
  if (o.in == Stdio::kPipe) {
    auto p = makePipe();
    if (!p.ok()) return p.error();
    enlargePipe(p->write.get());
    childIn = std::move(p->read);
    c->in_ = std::move(p->write);
  }
  if (o.out == Stdio::kPipe) {
    auto p = makePipe();
    if (!p.ok()) return p.error();
    enlargePipe(p->read.get());
    childOut = std::move(p->write);
    c->out_ = std::move(p->read);
  }
  if (o.err == Stdio::kPipe && !o.errToOut) {
    auto p = makePipe();
    if (!p.ok()) return p.error();
    childErr = std::move(p->write);
    c->err_ = std::move(p->read);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A mode other than kPipe and kNull adds no action, so the child shares this program's own
  // descriptor.
  auto connect = [&](Stdio mode, Fd& pipeEnd, int target, int nullFlags) {
    if (mode == Stdio::kPipe) {
      posix_spawn_file_actions_adddup2(&fa, pipeEnd.get(), target);
    } else if (mode == Stdio::kNull) {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", nullFlags, 0);
    }
  };
  connect(o.in, childIn, 0, O_RDONLY);
  connect(o.out, childOut, 1, O_WRONLY);
  if (o.errToOut) {
    // The actions run in the order they were added, so descriptor 1 already leads to its final
    // place when it is copied to 2.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    connect(o.err, childErr, 2, O_WRONLY);
  }

  // The child starts with no blocked signals and the default SIGPIPE and
  // SIGXFSZ, whatever this program does with them (a zfs send whose reader
  // went away must end).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGXFSZ);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(o.argv.size() + 1);
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, c->path_.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn() returns the error number itself, so errno is not consulted.
  if (rc != 0) return Error("fork/exec " + c->path_ + ": " + errnoText(rc));
  c->pid_ = pid;
  // The child's pipe ends are closed as this returns. If the parent kept the write end of stdout,
  // readStdout() would never see the end of the stream.
  return c;
}

Child::~Child() {
  in_.reset();
  out_.reset();
  err_.reset();
  // Killing comes first so that waitpid() need not wait for the child to finish its work; reaping
  // it then leaves no zombie.
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    int st;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string Child::commandLine() const { return commandLineFor(path_, args_); }

namespace {
constexpr size_t kPipeWritePiece = 256 * 1024;
}  // namespace

Status Child::writeStdin(const char* buf, size_t n) {
  if (!in_.valid()) return Error("write |1: file already closed");
  SigpipeGuard guard;
  while (n > 0) {
    // A write far larger than the pipe holds keeps the pipe busy through
    // many rounds of waking the reader; pieces of a quarter of the pipe let
    // writer and reader take turns (about a quarter more throughput into
    // zfs recv, measured).
    ssize_t w = ::write(in_.get(), buf, std::min(n, kPipeWritePiece));
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      if (e == EPIPE) guard.sawEpipe();
      return Error("write |1: " + errnoText(e), e == EPIPE ? ErrorCode::kBrokenPipe : ErrorCode::kNone);
    }
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return okStatus();
}

Result<size_t> Child::readStdout(char* buf, size_t n) {
  if (!out_.valid()) return Error("read |0: file already closed");
  while (true) {
    ssize_t r = ::read(out_.get(), buf, n);
    // For n above 0, a result of 0 means that every write end is closed; how the child ended is
    // known only from wait().
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    return Error("read |0: " + errnoText(errno));
  }
}

void Child::kill(int sig) {
  // Once the child is reaped its process id may be given to an unrelated process, so no signal is
  // sent after wait().
  if (pid_ > 0 && !waited_) ::kill(pid_, sig);
}

// Blocks until the child exits, so its output must be read or the pipe closed first: a child stuck
// on a full pipe would never end. Later calls return the remembered result.
Status Child::wait() {
  if (!waited_) {
    int st = 0;
    pid_t r;
    while ((r = waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) return Error("wait: " + errnoText(errno));
    waited_ = true;
    status_ = st;
    std::string text = exitStatusText(st);
    if (!text.empty()) exitError_ = Error(text);
  }
  if (exitError_) return *exitError_;
  return okStatus();
}

// ---- run and capture ----

RunResult runCapture(const std::vector<std::string>& argv, Capture mode) {
  RunResult res;
  SpawnOptions o;
  o.argv = argv;
  o.in = Stdio::kNull;
  o.out = Stdio::kPipe;
  o.err = mode == Capture::kStdoutOnly ? Stdio::kNull : Stdio::kPipe;
  o.errToOut = mode == Capture::kCombined;
  auto started = Child::start(o);
  if (!started.ok()) {
    res.path = argv.empty() ? "" : argv[0];
    res.commandLine = commandLineFor(res.path, argv);
    res.error = started.error();
    return res;
  }
  Child& c = **started;
  res.path = c.path();
  res.commandLine = c.commandLine();

  char buf[65536];
  struct pollfd fds[2];
  std::string* sinks[2] = {&res.out, &res.err};
  Fd* ends[2] = {&c.stdoutPipe(), &c.stderrPipe()};
  // Both pipes are served in one loop, because reading one to its end first would hang once the
  // child filled the other and stopped there.
  while (true) {
    // fds holds only the pipes still open, and which maps them back. Once stdout has ended, n is 1
    // and which[0] is 1, so fds[0] is stderr.
    int n = 0;
    int which[2];
    for (int i = 0; i < 2; i++) {
      if (ends[i]->valid()) {
        fds[n].fd = ends[i]->get();
        fds[n].events = POLLIN;
        fds[n].revents = 0;
        which[n] = i;
        n++;
      }
    }
    if (n == 0) break;
    int pr = ::poll(fds, static_cast<nfds_t>(n), -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      res.error = Error("poll: " + errnoText(errno));
      return res;  // the Child's destructor kills and reaps it
    }
    for (int k = 0; k < n; k++) {
      // Any event leads to a read, not just POLLIN: a hang-up without data can show as POLLHUP
      // alone, and the read then returns 0 and closes the end. Skipping it would make the loop
      // spin.
      if (fds[k].revents == 0) continue;
      int i = which[k];
      ssize_t r = ::read(ends[i]->get(), buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        ends[i]->reset();
      }
    }
  }
  Status st = c.wait();
  // The output collected so far stays in the result, so a failed child gives both its text and its
  // error.
  if (!st.ok()) res.error = st.error();
  return res;
}

// ---- ChildOutputStream ----

ChildOutputStream::~ChildOutputStream() { (void)close(); }

Result<size_t> ChildOutputStream::read(char* buf, size_t n) {
  if (closed_) return Error("read |0: file already closed");
  return child_->readStdout(buf, n);
}

Status ChildOutputStream::close() {
  if (closed_) return okStatus();
  // Set first, so that a second close() returns success without touching the child again.
  closed_ = true;
  // A child still writing now gets SIGPIPE or EPIPE instead of blocking on a full pipe, so wait()
  // can return. Closing before the end of the stream may therefore report "signal: broken pipe".
  Status closeErr = child_->stdoutPipe().close();
  Status waitErr = child_->wait();
  if (!closeErr.ok()) return closeErr;
  return waitErr;
}

}  // namespace floe
