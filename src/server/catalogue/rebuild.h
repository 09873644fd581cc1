// Recording what the stores hold and the catalogue lacks: the streams that
// describe themselves and were stored whole (their record sealed), after an
// older copy of the catalogue was restored or into an empty one. It never
// deletes anything.
#pragma once

#include <string>
#include <vector>

#include "server/catalogue/compare.h"

namespace floe {

class Server;

namespace catalogue {

struct RebuildStep {
  SnapshotMetadata record;  // what would be recorded
  bool newClient = false;   // its client is not in the catalogue: created disabled, without a key
};

struct RebuildPlan {
  std::vector<RebuildStep> steps;       // in the order they would be recorded
  std::vector<std::string> skipped;     // unrecorded streams that cannot be recorded, one line each
  std::vector<std::string> newClients;  // the clients that would be created
  int64_t newestGeneration = 0;         // of this catalogue, in the stores
};

RebuildPlan planRebuild(Server& server, const Comparison& comparison);

// Records the plan's steps; returns a line per thing done or failed, and
// whether all went in. The catalogue's generation is raised to the newest
// the stores showed, so its streams are no longer newer than it.
bool applyRebuild(Server& server, const RebuildPlan& plan, std::vector<std::string>& lines);

}  // namespace catalogue
}  // namespace floe
