// Options of both programs' command lines: a small table of known options,
// the rest are words. An option nobody knows is refused instead of ignored,
// because an ignored "--dry-run" would let a real backup run in its place.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace floe {

struct KnownOption {
  std::string name;         // "--config", "-h"
  bool takesValue = false;  // "--config FILE" or "--config=FILE"
};

struct ParsedArgs {
  std::map<std::string, std::string> options;  // name -> value ("" for flags)
  std::vector<std::string> words;              // everything that is not an option, in order
  std::string error;                           // the first refusal; "" when all were understood

  bool has(const std::string& name) const { return options.count(name) != 0; }
  std::string value(const std::string& name) const {
    auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
  }
};

// Parses argv[1..]. "-" alone is a word; "--" ends the options, everything
// after it is a word. Options may stand before or after the words.
ParsedArgs parseArgs(int argc, const char* const* argv, const std::vector<KnownOption>& known);

// Checks that `path` names a regular file this process can read, so that a
// mistyped --config never falls back silently to the defaults.
std::string unreadableConfigReason(const std::string& path);

}  // namespace floe
