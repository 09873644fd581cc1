// Running a program the way a person at a terminal would: its standard
// output is a pseudo-terminal, so it draws what it draws only there.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace floe::testing {

// Runs argv (argv[0] a path) in `cwd` with `env` added, its output on a
// pseudo-terminal: (exit status, everything it wrote).
std::pair<int, std::string> runOnTerminal(const std::vector<std::string>& argv,
                                          const std::map<std::string, std::string>& env, const std::string& cwd);

}  // namespace floe::testing
