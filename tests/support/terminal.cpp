/*
 * Forks a child onto a new pseudo-terminal, collects what it writes until the terminal closes,
 * then reaps it for its exit status.
 */
#include "support/terminal.h"

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace floe::testing {

std::pair<int, std::string> runOnTerminal(const std::vector<std::string>& argv,
                                          const std::map<std::string, std::string>& env, const std::string& cwd) {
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
    // Output is drained before waitpid, since a child blocked on a full terminal buffer would
    // never exit.
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    out.append(buf, static_cast<size_t>(n));
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ::close(master);
  // A child ended by signal 9 is reported as 128 + 9 = 137.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), out};
}

}  // namespace floe::testing
