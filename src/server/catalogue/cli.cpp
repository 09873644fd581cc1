#include "server/catalogue/cli.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "common/strings.h"
#include "server/catalogue/compare.h"
#include "server/catalogue/rebuild.h"
#include "server/catalogue/verify.h"
#include "server/core/server.h"
#include "server/core/startup.h"
#include "server/db/copy.h"
#include "server/db/driver.h"

namespace floe::catalogue {

namespace {

constexpr int kConsistent = 0, kDifferences = 1, kUnusable = 2;

void say(const std::string& line) { std::fprintf(stdout, "%s\n", line.c_str()); }

std::string humanDuration(int64_t seconds) {
  if (seconds <= 0) return "none";
  if (seconds % 86400 == 0) return strf("%lldd", static_cast<long long>(seconds / 86400));
  if (seconds % 3600 == 0) return strf("%lldh", static_cast<long long>(seconds / 3600));
  if (seconds % 60 == 0) return strf("%lldm", static_cast<long long>(seconds / 60));
  return strf("%llds", static_cast<long long>(seconds));
}

std::string humanBytes(int64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  return u == 0 ? strf("%lld B", static_cast<long long>(bytes)) : strf("%.1f %s", v, units[u]);
}

int usage(const std::string& why) {
  std::fprintf(stderr,
               "floekeep: %s\n"
               "Usage: floekeep [--config FILE] catalogue check\n"
               "       floekeep [--config FILE] catalogue rebuild [--apply]\n"
               "       floekeep catalogue copy --from sqlite:PATH --to postgresql://...\n"
               "       floekeep [--config FILE] verify [--client ID]\n"
               "       floekeep [--config FILE] retention preview --client ID\n",
               why.c_str());
  return kUnusable;
}

// The catalogue and the stores as the server would open them, without
// seeding anything; a catalogue file that does not exist is not made.
Result<std::unique_ptr<Server>> open(const Config& cfg) {
  if (!cfg.DatabasePath.empty() && cfg.DatabasePath.find(":memory:") == std::string::npos &&
      !db::isPostgresURL(cfg.DatabasePath) &&
      !std::filesystem::exists(cfg.DatabasePath)) {
    return Error("no catalogue at " + cfg.DatabasePath);
  }
  auto retention = RetentionSettingsFrom(cfg);
  if (!retention.ok()) return retention.error();
  auto stores = OpenStorageRegistry(cfg);
  if (!stores.ok()) return stores.error();
  auto server = Server::Open(cfg.DatabasePath, std::move(stores).value());
  if (!server.ok()) return server.error();
  ServerLimits limits;
  limits.retention = std::move(retention).value();
  (*server)->setLimits(limits);
  // On a shared catalogue the tools look at this server's own pools (and
  // the shared stores), as its server does: INSTANCE_ID names which.
  Status st = (*server)->attachCluster(cfg.DatabasePath, cfg.InstanceID);
  if (!st.ok()) return st.error();
  return server;
}

int check(Server& server) {
  Comparison c = compare(server);
  for (const auto& d : c.differences) say(d.line);
  for (const auto& e : c.errors) say("error: " + e);
  if (c.catalogueOlder) {
    say("the catalogue is older than the stores: they hold streams it wrote under generations it has not reached "
        "(`floekeep catalogue rebuild --apply` records them)");
  }
  std::map<std::string, int> byKind;
  for (const auto& d : c.differences) byKind[d.kind]++;
  std::string counts;
  for (const auto& [kind, n] : byKind) counts += strf("%s%d %s", counts.empty() ? "" : ", ", n, kind.c_str());
  if (c.elsewhere > 0) {
    say(strf("%lld records are in the local pools of other servers of this catalogue: check them there",
             static_cast<long long>(c.elsewhere)));
  }
  say(strf("Catalogue check: %lld records, %lld stored streams, %zu differences%s%s", static_cast<long long>(c.records),
           static_cast<long long>(c.streams), c.differences.size(), counts.empty() ? "" : (" (" + counts + ")").c_str(),
           c.errors.empty() ? "" : "; incomplete, a store could not be listed"));
  if (!c.errors.empty()) return kUnusable;
  return c.differences.empty() ? kConsistent : kDifferences;
}

int rebuild(Server& server, bool apply) {
  Comparison c = compare(server);
  for (const auto& e : c.errors) say("error: " + e);
  if (!c.errors.empty()) {
    say("Catalogue rebuild: nothing done, a store could not be listed");
    return kUnusable;
  }
  RebuildPlan plan = planRebuild(server, c);
  for (const auto& id : plan.newClients) say(strf("%s client %s (disabled, no key)", apply ? "creating" : "would create", id.c_str()));
  for (const auto& line : plan.skipped) say(line);
  if (!apply) {
    for (const auto& step : plan.steps) {
      const SnapshotMetadata& m = step.record;
      say(strf("would record: client %s snapshot %s (%s, %lld bytes, %s, %s)", m.ClientID.c_str(),
               m.SnapshotID.c_str(), m.StorageKey.c_str(), static_cast<long long>(m.SizeBytes),
               m.Compressed ? m.Codec.c_str() : "none", m.Incremental ? "incremental" : "full"));
    }
    say(strf("Catalogue rebuild: %zu streams would be recorded, %zu clients created; run with --apply to record them",
             plan.steps.size(), plan.newClients.size()));
    return kConsistent;
  }
  std::vector<std::string> lines;
  bool all = applyRebuild(server, plan, lines);
  for (const auto& line : lines) say(line);
  say(strf("Catalogue rebuild: %zu streams recorded, %zu clients created%s", plan.steps.size(), plan.newClients.size(),
           all ? "" : "; some could not be recorded"));
  return all ? kConsistent : kDifferences;
}

int verify(Server& server, const std::string& clientID) {
  std::vector<SnapshotMetadata> records;
  if (clientID.empty()) {
    auto all = server.db().GetAllSnapshots();
    if (!all.ok()) return usage("the catalogue cannot be read: " + all.error().message());
    records.assign(all->rbegin(), all->rend());
  } else {
    auto client = server.db().GetClient(clientID);
    if (!client.ok()) return usage("the catalogue cannot be read: " + client.error().message());
    if (!client->has_value()) return usage("no client " + clientID);
    auto some = server.db().GetSnapshotsByClient(clientID);
    if (!some.ok()) return usage("the catalogue cannot be read: " + some.error().message());
    records.assign(some->rbegin(), some->rend());
  }
  // Records in other servers' local pools are theirs to verify.
  const size_t before = records.size();
  std::erase_if(records, [&](const SnapshotMetadata& s) {
    return !server.poolHere(s.ClientID, s.StorageType, /*unownedHere=*/true);
  });
  if (records.size() < before) {
    say(strf("%zu records are in the local pools of other servers of this catalogue: verify them there",
             before - records.size()));
  }
  const bool terminal = isatty(STDERR_FILENO) == 1;
  size_t current = 0;
  std::string key;
  VerifyOptions options;
  options.progress = [&](int64_t bytes) {
    if (!terminal) return;
    std::fprintf(stderr, "\r\033[K→ Verifying %zu of %zu: %s (%s)", current + 1, records.size(), key.c_str(),
                 humanBytes(bytes).c_str());
  };
  VerifyTotals t = verifyRecords(server, records, options, [&](size_t i, const SnapshotMetadata& s) {
    current = i;
    key = s.StorageKey;
    if (terminal) std::fprintf(stderr, "\r\033[K→ Verifying %zu of %zu: %s", i + 1, records.size(), key.c_str());
  });
  if (terminal) std::fprintf(stderr, "\r\033[K");
  for (const auto& line : t.bad) say(line);
  for (const auto& line : t.errors) say("error: " + line);
  say(strf("Verification: %d of %zu streams checked, %d sound, %zu damaged or missing%s", t.checked, records.size(),
           t.sound, t.bad.size(), t.errors.empty() ? "" : strf(", %zu not checkable now", t.errors.size()).c_str()));
  if (!t.bad.empty()) return kDifferences;
  return t.errors.empty() ? kConsistent : kUnusable;
}

// A catalogue named on the command line: a PostgreSQL URL, or a SQLite file
// as sqlite:PATH (or a bare path) that must exist when it is read from.
Result<std::unique_ptr<Database>> openNamed(const std::string& location, bool mustExist) {
  if (!db::isPostgresURL(location)) {
    std::string path = location.rfind("sqlite:", 0) == 0 ? location.substr(7) : location;
    if (path.empty()) return Error("a SQLite catalogue is named sqlite:PATH");
    if (mustExist && !std::filesystem::exists(path)) return Error("no catalogue at " + path);
  }
  return NewDatabase(location);
}

int copy(const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return usage("catalogue copy takes --from and --to");
  auto source = openNamed(from, /*mustExist=*/true);
  if (!source.ok()) {
    std::fprintf(stderr, "floekeep: %s: %s\n", db::redactLocation(from).c_str(), source.error().message().c_str());
    return kUnusable;
  }
  auto target = openNamed(to, /*mustExist=*/false);
  if (!target.ok()) {
    std::fprintf(stderr, "floekeep: %s: %s\n", db::redactLocation(to).c_str(), target.error().message().c_str());
    return kUnusable;
  }
  auto counts = db::CopyCatalogue(**source, **target);
  if (!counts.ok()) {
    say("Catalogue copy: nothing copied: " + counts.error().message());
    return counts.error().message().find("is not empty") != std::string::npos ? kDifferences : kUnusable;
  }
  auto id = (*target)->GetCatalogueIdentity();
  say(strf("Catalogue copy: %lld clients, %lld snapshots, %lld administrators and %lld sessions copied from %s to %s"
           " (catalogue %s, generation %lld)",
           static_cast<long long>(counts->clients), static_cast<long long>(counts->snapshots),
           static_cast<long long>(counts->admins), static_cast<long long>(counts->sessions),
           (*source)->describe().c_str(), (*target)->describe().c_str(), id.ok() ? id->ID.c_str() : "?",
           static_cast<long long>(id.ok() ? id->Generation : 0)));
  return kConsistent;
}

std::string policyText(const chains::Policy& p) {
  if (p.empty()) return "none (the quota alone)";
  std::string out;
  auto add = [&](const char* what, int n) {
    if (n > 0) out += strf("%s%s %d", out.empty() ? "" : ", ", what, n);
  };
  add("last", p.keepLast);
  add("hourly", p.keepHourly);
  add("daily", p.keepDaily);
  add("weekly", p.keepWeekly);
  add("monthly", p.keepMonthly);
  return out;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

// What the client's policy keeps and what the next rotation deletes, from
// the same plan the rotation after an upload follows.
int retentionPreview(Server& server, const std::string& clientID) {
  auto client = server.db().GetClient(clientID);
  if (!client.ok()) return usage("the catalogue cannot be read: " + client.error().message());
  if (!client->has_value()) return usage("no client " + clientID);
  const ClientConfig& c = **client;
  auto view = viewRetention(server, c);
  if (!view.ok()) return usage("the catalogue cannot be read: " + view.error().message());
  std::map<int64_t, const ChainRow*> byId;
  for (const auto& r : view->records) byId[r.RowID] = &r;
  auto name = [&](int64_t id) {
    auto it = byId.find(id);
    return it == byId.end() ? strf("record %lld", static_cast<long long>(id)) : it->second->SnapshotID;
  };
  const RetentionSettings& settings = server.retention();
  say(strf("Client %s: policy %s; floor %s; zone %s", clientID.c_str(), policyText(policyOf(c)).c_str(),
           humanDuration(floorOf(c, settings)).c_str(), settings.zone->name().c_str()));
  say(strf("Stored: %s of %s in %zu snapshots", humanBytes(view->usage).c_str(), humanBytes(c.MaxSizeBytes).c_str(),
           view->records.size()));
  const chains::RotationPlan& plan = view->plan;
  for (const auto& k : plan.kept) say(strf("keeps %s: %s", name(k.id).c_str(), join(k.rules).c_str()));
  for (const auto& d : plan.deletions) {
    auto it = byId.find(d.id);
    say("deletes " + describeDeletion(d, it == byId.end() ? nullptr : it->second));
  }
  for (const auto& conflict : plan.conflicts) {
    say(strf("conflict: the quota deletes %s, which the policy keeps (%s)", name(conflict.id).c_str(),
             join(conflict.rules).c_str()));
  }
  if (plan.laterDeletions > 0) {
    say(strf("later passes: %lld more deletions (%s)", static_cast<long long>(plan.laterDeletions),
             humanBytes(plan.laterBytes).c_str()));
  }
  if (plan.overQuota > 0) {
    say(strf("over the quota by %s after this pass: held by the floor or the newest chain",
             humanBytes(plan.overQuota).c_str()));
  }
  say(strf("Retention preview: %zu restore points kept, %zu snapshots deleted by the next rotation (%s freed)",
           plan.kept.size(), plan.deletions.size(), humanBytes(plan.bytes).c_str()));
  return kConsistent;
}

}  // namespace

bool isToolCommand(const std::vector<std::string>& words) {
  return !words.empty() && (words[0] == "catalogue" || words[0] == "verify" || words[0] == "retention");
}

std::vector<KnownOption> toolOptions() { return {{"--apply"}, {"--client", true}, {"--from", true}, {"--to", true}}; }

int runTool(const std::vector<std::string>& words, const ParsedArgs& args, const Config& cfg) {
  const std::string& tool = words[0];
  if (tool == "catalogue") {
    if (words.size() != 2 || (words[1] != "check" && words[1] != "rebuild" && words[1] != "copy")) {
      return usage("catalogue takes check, rebuild or copy");
    }
    if ((args.has("--from") || args.has("--to")) && words[1] != "copy") {
      return usage(std::string(args.has("--from") ? "--from" : "--to") + " goes with catalogue copy");
    }
    if (words[1] == "copy") {
      if (args.has("--apply") || args.has("--client")) return usage("catalogue copy takes --from and --to only");
      return copy(args.value("--from"), args.value("--to"));
    }
    if (args.has("--client")) return usage("--client goes with verify and retention preview");
    if (args.has("--apply") && words[1] != "rebuild") return usage("--apply goes with catalogue rebuild");
  } else if (tool == "retention") {
    if (words.size() != 2 || words[1] != "preview") return usage("retention takes preview");
    if (!args.has("--client")) return usage("retention preview needs --client ID");
    if (args.has("--apply")) return usage("--apply goes with catalogue rebuild");
    if (args.has("--from") || args.has("--to")) return usage("--from and --to go with catalogue copy");
  } else if (tool == "verify") {
    if (words.size() != 1) return usage("unexpected argument: " + words[1]);
    if (args.has("--apply")) return usage("--apply goes with catalogue rebuild");
    if (args.has("--from") || args.has("--to")) return usage("--from and --to go with catalogue copy");
  }
  auto server = open(cfg);
  if (!server.ok()) {
    std::fprintf(stderr, "floekeep: %s\n", server.error().message().c_str());
    return kUnusable;
  }
  if (tool == "verify") return verify(**server, args.value("--client"));
  if (tool == "retention") return retentionPreview(**server, args.value("--client"));
  if (words[1] == "check") return check(**server);
  return rebuild(**server, args.has("--apply"));
}

}  // namespace floe::catalogue
