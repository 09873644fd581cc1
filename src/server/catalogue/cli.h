// The catalogue tools of `floekeep`, run in the foreground with the server's
// own settings, beside a running server or without one:
//
//   floekeep catalogue check            compare the catalogue and the stores
//   floekeep catalogue rebuild [--apply] record the self-describing streams it lacks
//   floekeep catalogue copy --from A --to B  move a catalogue to another engine
//   floekeep verify [--client ID]       read every stored stream back now
//
// Each prints one line per finding and a summary and exits 0 when all is
// consistent or sound, 1 when differences or damage were found, 2 on a usage
// error or when the catalogue or a store cannot be reached.
#pragma once

#include <string>
#include <vector>

#include "common/cmdline.h"
#include "server/core/config.h"

namespace floe::catalogue {

// Whether the words name one of the tools (the first word).
bool isToolCommand(const std::vector<std::string>& words);

// Runs the tool the words name; the return value is the exit status.
int runTool(const std::vector<std::string>& words, const ParsedArgs& args, const Config& cfg);

// The options the tools take, for the command line's table.
std::vector<KnownOption> toolOptions();

}  // namespace floe::catalogue
