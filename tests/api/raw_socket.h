// Sends hand-made request bytes, for bodies cut short in ways a normal HTTP
// client never produces.
#pragma once

#include <string>

namespace floe::testing {

// Connects to 127.0.0.1:port, writes `bytes`, then closes the connection at
// once (the body is cut where the bytes end). Returns what was read before
// closing, if anything, within a short wait.
std::string sendAndClose(int port, const std::string& bytes);

}  // namespace floe::testing
