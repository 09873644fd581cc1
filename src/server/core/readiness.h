// Whether the server can do its work right now, for /ready: the database
// answers a query and every store in use answers a cheap request. A result
// is kept for a few seconds, so that frequent probes cost the database and
// the stores next to nothing; probes that arrive during a check share it.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace floe {

class Database;
class StorageRegistry;

class Readiness {
 public:
  using Clock = std::chrono::steady_clock;

  struct Report {
    bool ready = false;
    // Each part checked ("database", then the stores by type) and whether it
    // answered; the reasons go to the log, not to the (unauthenticated) reply.
    std::vector<std::pair<std::string, bool>> parts;
  };

  Readiness(Database& db, const StorageRegistry& storage, std::chrono::milliseconds cacheFor = std::chrono::seconds(5))
      : db_(db), storage_(storage), cacheFor_(cacheFor) {}

  Report check();

 private:
  Report run();

  Database& db_;
  const StorageRegistry& storage_;
  const std::chrono::milliseconds cacheFor_;
  std::mutex mu_;                               // held for a whole check: probes meanwhile wait for its result
  std::optional<Report> last_;                  // guarded by mu_
  Clock::time_point lastAt_{};                  // guarded by mu_
  std::map<std::string, std::string> failing_;  // guarded by mu_: parts that failed last time, with why
};

}  // namespace floe
