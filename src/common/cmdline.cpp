/*
 * Sorts command-line arguments into options and words, and tells why a configuration file cannot
 * be used. Parsing runs on past a refusal but keeps only the first message, so the result can be
 * partly filled and error must be looked at before the rest.
 */
#include "common/cmdline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace floe {

ParsedArgs parseArgs(int argc, const char* const* argv, const std::vector<KnownOption>& known) {
  ParsedArgs out;
  auto refuse = [&out](std::string message) {
    if (out.error.empty()) out.error = std::move(message);
  };
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      out.words.push_back(std::move(arg));
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = arg, inlineValue;
    bool hasInline = false;
    // Only the first "=" splits, so "--config=a=b" gives the value "a=b"; a single-dash option is
    // looked up whole.
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      inlineValue = arg.substr(eq + 1);
      hasInline = true;
    }
    const KnownOption* option = nullptr;
    for (const auto& k : known) {
      if (k.name == name) option = &k;
    }
    if (!option) {
      refuse("unknown option: " + arg);
      continue;
    }
    if (!option->takesValue) {
      if (hasInline) refuse("option " + name + " takes no value");
      out.options[name] = "";
      continue;
    }
    if (hasInline) {
      out.options[name] = inlineValue;
    } else if (i + 1 < argc) {
      // The next argument is taken as the value whatever it looks like, even "--".
      out.options[name] = argv[++i];
    } else {
      refuse("option " + name + " needs a value");
      continue;
    }
    if (out.options[name].empty()) refuse("option " + name + " needs a value");
  }
  return out;
}

std::string unreadableConfigReason(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  // open also succeeds on a folder, so the file type is checked as well.
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular ? std::string() : std::string("not a regular file");
}

}  // namespace floe
