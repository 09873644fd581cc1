// The floesend command line: one command word, settings from .env and the
// environment, everything printed on standard output.
#pragma once

#include <string>

namespace floe::client {

std::string usageText();

// Runs the command named by argv[1]; returns the exit status.
int runCommandLine(int argc, char** argv);

}  // namespace floe::client
