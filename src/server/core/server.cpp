// Placeholder until start-up lands.
#include "server/core/server.h"

#include "server/db/database.h"
#include "server/storage/local_backend.h"
#include "server/storage/s3_backend.h"

namespace floe {
Server::~Server() = default;
}  // namespace floe
