// The stand-in `zfs` command for machines without ZFS. See README.md in this folder.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "cli.h"

using namespace standin;

namespace {

void printAllUsage() {
  std::fputs(
      "usage: zfs command args ...\n"
      "where 'command' is one of the following:\n\n"
      "\tcreate [-p] [-o property=value] ... <filesystem>\n"
      "\tdestroy [-fnpRrv] <filesystem|volume>\n"
      "\tdestroy [-dnpRrv] <filesystem|volume>@<snap>[%<snap>][,...]\n"
      "\tdestroy <filesystem|volume>#<bookmark>\n\n"
      "\tsnapshot [-r] [-o property=value] ... <filesystem|volume>@<snap> ...\n"
      "\trollback [-rRf] <snapshot>\n\n"
      "\tlist [-Hp] [-r|-d max] [-o property[,...]] [-s property]...\n"
      "\t    [-S property]... [-t type[,...]] [filesystem|volume|snapshot] ...\n\n"
      "\tset <property=value> ... <filesystem|volume|snapshot> ...\n"
      "\tinherit [-rS] <property> <filesystem|volume|snapshot> ...\n\n"
      "\tmount\n"
      "\tmount [-lvO] [-o opts] <-a | filesystem>\n"
      "\tunmount [-fu] <-a | filesystem|mountpoint>\n\n"
      "\tload-key [-rn] [-L <keylocation>] <-a | filesystem|volume>\n"
      "\tunload-key [-r] <-a | filesystem|volume>\n"
      "\tget [-rHp] [-d max] [-o \"all\" | field[,...]]\n"
      "\t    [-t type[,...]] [-s source[,...]]\n"
      "\t    <\"all\" | property[,...]> [filesystem|volume|snapshot|bookmark] ...\n\n"
      "\tsend [-nPv] [-i snapshot|bookmark] <snapshot>\n"
      "\treceive [-vnsFu] [-o <property>=<value>] ... [-x <property>] ...\n"
      "\t    <filesystem|volume|snapshot>\n"
      "\treceive [-vnsFu] [-o <property>=<value>] ... [-x <property>] ... \n"
      "\t    [-d | -e] <filesystem>\n\n"
      "\tbookmark <snapshot|bookmark> <newbookmark>\n\n"
      "stand-in only:\n"
      "\tstandin-pool <pool>\n"
      "\tstandin-path <filesystem|snapshot>\n"
      "\tstandin-digest <filesystem|snapshot|bookmark>\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away must turn into an error message and exit status, not a silent death.
  signal(SIGPIPE, SIG_IGN);
  // A caller may start us with stdin or stderr closed; the files we open must never take those numbers.
  for (int fd = 0; fd < 3; fd++)
    if (fcntl(fd, F_GETFD) < 0) (void)open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  if (argc < 2) {
    printAllUsage();
    return 2;
  }
  std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  static const std::map<std::string, int (*)(const std::vector<std::string>&)> commands = {
      {"get", cmdGet},           {"list", cmdList},           {"create", cmdCreate},
      {"snapshot", cmdSnapshot}, {"snap", cmdSnapshot},       {"bookmark", cmdBookmark},
      {"destroy", cmdDestroy},   {"set", cmdSet},             {"rollback", cmdRollback},
      {"inherit", cmdInherit},     {"load-key", cmdLoadKey},     {"unload-key", cmdUnloadKey},
      {"mount", cmdMount},         {"unmount", cmdUnmount},      {"umount", cmdUnmount},
      {"send", cmdSend},         {"receive", cmdReceive},     {"recv", cmdReceive},
      {"standin-pool", cmdStandinPool}, {"standin-path", cmdStandinPath},
      {"standin-digest", cmdStandinDigest},
  };
  if (cmd == "-?" || cmd == "help" || cmd == "--help") {
    printAllUsage();
    return 0;
  }
  auto it = commands.find(cmd);
  if (it == commands.end()) {
    std::fprintf(stderr, "unrecognized command '%s'\n", cmd.c_str());
    printAllUsage();
    return 2;
  }
  try {
    int rc = it->second(args);
    std::fflush(stdout);
    return rc;
  } catch (const Failure& f) {
    std::fflush(stdout);
    std::fputs(f.message.c_str(), stderr);
    return f.status;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "zfs (stand-in): internal error: %s\n", e.what());
    return 1;
  }
}
