#include "server/core/readiness.h"

#include <set>

#include "common/log.h"
#include "server/db/database.h"
#include "server/storage/registry.h"

namespace floe {

Readiness::Report Readiness::check() {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = Clock::now();
  if (last_ && now - lastAt_ < cacheFor_) return *last_;
  last_ = run();
  lastAt_ = Clock::now();
  return *last_;
}

Readiness::Report Readiness::run() {
  Report report;
  std::map<std::string, std::string> failing;
  auto note = [&](const std::string& part, const Status& st) {
    report.parts.emplace_back(part, st.ok());
    if (!st.ok()) failing[part] = st.error().message();
  };
  note("database", db_.Ping());

  // Every store the server runs, except that the fallback (the local pools)
  // counts only when it is the only one or a client is served by it: a
  // server that keeps everything in the object store needs no zfs tool.
  std::vector<StorageBackend*> stores = storage_.configured();
  StorageBackend* fallback = storage_.fallback();
  bool fallbackInUse = stores.size() == 1;
  if (!fallbackInUse && fallback != nullptr) {
    auto clients = db_.GetAllClients();
    if (clients.ok()) {
      for (const auto& c : *clients) {
        if (c.Enabled && storage_.choose(c.StorageType, StorageUse::kNegotiate) == fallback) fallbackInUse = true;
      }
    }
  }
  for (StorageBackend* b : stores) {
    if (b == fallback && !fallbackInUse) continue;
    note(b->kind().type, b->ping());
  }

  // Changes go to the log once, with the reason.
  for (const auto& [part, why] : failing) {
    auto before = failing_.find(part);
    if (before == failing_.end() || before->second != why) log::line("Readiness: " + part + " failing: " + why);
  }
  for (const auto& [part, why] : failing_) {
    if (!failing.count(part)) log::line("Readiness: " + part + " answers again");
  }
  failing_ = std::move(failing);
  report.ready = failing_.empty();
  return report;
}

}  // namespace floe
