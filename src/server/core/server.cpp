// Placeholder until start-up lands.
#include "server/core/server.h"

namespace floe {
Server::~Server() = default;
}  // namespace floe
