#include "client/restore.h"

#include <algorithm>

#include "client/http_client.h"
#include "client/output.h"
#include "client/receiver.h"
#include "client/urls.h"
#include "common/json.h"
#include "common/strings.h"
#include "common/zfs.h"

namespace floe::client {

namespace {

// Records per page of `floesend list`: each page's reply stays far below
// the reply size limit, and a long history takes a few requests.
constexpr int64_t kListPage = 5000;

// A guid as the server writes it: a decimal string (64-bit values do not
// survive every JSON reader as numbers) or, from older writers, a number.
json::Nested guidInto(std::string& out) {
  return [&out](const nlohmann::json& v) -> Status {
    if (v.is_string()) {
      out = v.get<std::string>();
    } else if (v.is_number_unsigned()) {
      out = std::to_string(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
      out = std::to_string(static_cast<uint64_t>(v.get<int64_t>()));
    } else {
      return Error("a guid is neither text nor a number");
    }
    return okStatus();
  };
}

std::vector<HeaderField> keyHeader(const Config& c) { return {{"X-API-Key", c.APIKey}}; }

int usageError(const std::string& why, const char* usage) {
  out::print("Error: " + why + "\n" + usage);
  return 2;
}

}  // namespace

// A negative size means unknown and gives "-". The steps are powers of 1024: 1023 gives "1023 B"
// and 1536 gives "1.5 KB".
std::string humanSize(int64_t bytes) {
  if (bytes < 0) return "-";
  double b = static_cast<double>(bytes);
  if (bytes < 1024) return strf("%lld B", static_cast<long long>(bytes));
  if (b < 1024.0 * 1024) return strf("%.1f KB", b / 1024);
  if (b < 1024.0 * 1024 * 1024) return strf("%.1f MB", b / (1024.0 * 1024));
  return strf("%.2f GB", b / (1024.0 * 1024 * 1024));
}

Result<RestorePlan> parseRestorePlan(const std::string& body) {
  bool success = false;
  std::string message;
  RestorePlan plan;
  bool listed = false;
  json::Nested streams = [&](const nlohmann::json& list) -> Status {
    if (!list.is_array()) return Error("streams is not a list");
    listed = true;
    for (const auto& item : list) {
      PlanStream p;
      std::string codec;
      bool lz4 = false;
      std::optional<bool> incremental;
      FLOE_TRY(json::decodeObject(item, {{"storage_key", &p.StorageKey},
                                         {"storage_type", &p.StorageType},
                                         {"codec", &codec},
                                         {"lz4", &lz4},
                                         {"size", &p.Size},
                                         {"download_size", &p.DownloadSize},
                                         {"toguid", guidInto(p.ToGuid)},
                                         {"fromguid", guidInto(p.FromGuid)},
                                         {"download_url", &p.DownloadURL},
                                         {"incremental", json::Nested([&](const nlohmann::json& v) -> Status {
                                            if (!v.is_boolean()) return Error("incremental is not a boolean");
                                            incremental = v.get<bool>();
                                            return okStatus();
                                          })}}));
      if (!item.is_object()) return Error("a stream is not an object");
      if (codec.empty()) {
        // A server from before "codec" names LZ4 alone.
        p.Codec = lz4 ? StreamCodec::kLz4 : StreamCodec::kNone;
      } else if (auto c = codecFromWireName(codec)) {
        p.Codec = *c;
      } else {
        return Error("the restore plan names a codec this floesend cannot decode: " + quote(codec));
      }
      if (p.FromGuid == "0") p.FromGuid.clear();
      p.Incremental = incremental.value_or(!p.FromGuid.empty());
      if (p.DownloadURL.empty() || p.DownloadURL.front() != '/') {
        return Error("a stream's download_url is not a path on the server");
      }
      plan.Streams.push_back(std::move(p));
    }
    return okStatus();
  };
  Status d = json::decode(body, {{"success", &success},
                                 {"message", &message},
                                 {"snapshot_id", &plan.SnapshotID},
                                 {"dataset", &plan.Dataset},
                                 {"target_guid", guidInto(plan.TargetGuid)},
                                 {"streams", streams}});
  if (!success && (d.ok() || !message.empty())) {
    return Error(message.empty() ? "the server gave no restore plan" : message);
  }
  if (!d.ok()) return d.error().wrap("failed to decode the restore plan");
  if (!listed || plan.Streams.empty()) return Error("the restore plan lists no streams");
  return plan;
}

// ---- list ----

namespace {

struct ListedSnapshot {
  std::string id, dataset, timestamp;
  int64_t size = -1;
  bool incremental = false;
  int64_t chain = -1;  // null: the chain's full is gone
  std::string restorable = "-";
};

// "2025-03-07T14:05:09.123+01:00" shown as "2025-03-07 14:05:09 +01:00".
std::string shownTime(std::string when) {
  if (when.size() < 19) return when;
  std::string zone = when.substr(19);
  size_t z = zone.find_first_of("Z+-");
  zone = z == std::string::npos ? "" : zone.substr(z);
  return when.substr(0, 10) + " " + when.substr(11, 8) + (zone.empty() ? "" : " " + zone);
}

// Columns separated by two blanks, each as wide as its widest cell.
std::string tableText(const std::vector<std::vector<std::string>>& table) {
  std::vector<size_t> width(table[0].size(), 0);
  for (const auto& row : table) {
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string text;
  for (const auto& row : table) {
    for (size_t i = 0; i < row.size(); ++i) {
      text += row[i];
      if (i + 1 < row.size()) text += std::string(width[i] - row[i].size() + 2, ' ');
    }
    text += "\n";
  }
  return text;
}

}  // namespace

int runList(const Config& config, const std::vector<std::string>& args) {
  static const char* kUsage = "Usage: floesend list [--all] [--json]\n";
  bool asJSON = false, all = false;
  for (const auto& a : args) {
    if (a == "--json") {
      asJSON = true;
    } else if (a == "--all") {
      all = true;
    } else {
      return usageError("unknown option for list: " + a, kUsage);
    }
  }
  auto fail = [](const std::string& why) {
    out::print("Error: failed to list snapshots: " + why + "\n");
    return 1;
  };
  // Only this dataset's snapshots unless all are asked for: a client id
  // may back up several datasets (one settings file each).
  const std::string dataset = all ? "" : config.LocalDataset;
  HttpClient http(httpSettings(config));
  // Page by page, so that a long history never meets the reply size limit;
  // a server that does not page answers the whole list at once (no
  // "next_cursor" key), and that is all there is.
  std::string storageType;
  std::vector<ListedSnapshot> rows;
  nlohmann::ordered_json whole;  // the pages as one list, keys in the server's order
  std::string cursor;
  for (;;) {
    auto reply = http.getSmall(snapshotPageURL(config.ServerURL, config.ClientID, dataset, kListPage, cursor),
                               keyHeader(config));
    if (!reply.ok()) return fail(reply.error().message());
    if (reply->status != 200) return fail(refusal(reply->status, reply->body));
    nlohmann::ordered_json page = nlohmann::ordered_json::parse(reply->body, nullptr, false);
    if (!page.is_object() || !page.contains("snapshots")) return fail("the reply is not a snapshot list");
    std::string next;
    if (page.contains("next_cursor") && page["next_cursor"].is_string()) next = page["next_cursor"].get<std::string>();
    if (asJSON) {
      if (whole.is_null()) {
        whole = page;
        whole.erase("total");
        whole.erase("next_cursor");
        if (!whole["snapshots"].is_array()) whole["snapshots"] = nlohmann::ordered_json::array();
      } else if (page["snapshots"].is_array()) {
        for (auto& item : page["snapshots"]) whole["snapshots"].push_back(std::move(item));
      }
    } else {
      json::Nested snapshots = [&](const nlohmann::json& list) -> Status {
        if (list.is_null()) return okStatus();
        if (!list.is_array()) return Error("snapshots is not a list");
        for (const auto& item : list) {
          ListedSnapshot s;
          FLOE_TRY(json::decodeObject(item, {{"snapshot_id", &s.id},
                                             {"dataset_name", &s.dataset},
                                             {"timestamp", &s.timestamp},
                                             {"size_bytes", &s.size},
                                             {"incremental", &s.incremental},
                                             {"chain", &s.chain},
                                             {"restorable", json::Nested([&s](const nlohmann::json& v) -> Status {
                                                if (!v.is_boolean()) return Error("restorable is not a boolean");
                                                s.restorable = v.get<bool>() ? "yes" : "no";
                                                return okStatus();
                                              })}}));
          // A server that does not filter by dataset lists them all.
          if (dataset.empty() || s.dataset == dataset) rows.push_back(std::move(s));
        }
        return okStatus();
      };
      if (!json::decode(reply->body, {{"storage_type", &storageType}, {"snapshots", snapshots}}).ok()) {
        return fail("the reply is not a snapshot list");
      }
    }
    if (next.empty() || next == cursor) break;
    cursor = next;
  }
  if (asJSON) {
    out::print(whole.dump() + "\n");
    return 0;
  }
  out::print(strf("Snapshots of %s (%s storage), newest first:\n", config.ClientID.c_str(), storageType.c_str()));
  if (rows.empty()) {
    out::print(dataset.empty() ? "No snapshots yet\n" : "No snapshots of " + dataset + " yet\n");
    return 0;
  }
  std::vector<std::vector<std::string>> table = {
      {"SNAPSHOT ID", "DATASET", "TIME", "SIZE", "TYPE", "CHAIN", "RESTORABLE"}};
  for (const auto& s : rows) {
    table.push_back({s.id, s.dataset, shownTime(s.timestamp), humanSize(s.size), s.incremental ? "incremental" : "full",
                     s.chain >= 0 ? std::to_string(s.chain) : "-", s.restorable});
  }
  out::print(tableText(table));
  return 0;
}

// ---- restore ----

namespace {

struct RestoreArgs {
  std::string snapshot = "latest";
  std::string target;
  bool force = false;
};

// The snapshots of TARGET itself (not of datasets below it).
Result<std::vector<zfs::SnapshotEntry>> snapshotsOf(const std::string& target) {
  auto all = zfs::listSnapshots(target);
  if (!all.ok()) return all.error().wrap("cannot list the snapshots of " + target);
  std::vector<zfs::SnapshotEntry> own;
  for (auto& s : *all) {
    if (s.name.compare(0, target.size() + 1, target + "@") == 0) own.push_back(std::move(s));
  }
  return own;
}

// What TARGET came to hold during the restore, for the failure message: a
// stream may have been received even when the check after it failed.
class Progress {
 public:
  explicit Progress(std::string target) : target_(std::move(target)) {}
  void noteExisting() {
    auto held = snapshotsOf(target_);
    if (held.ok()) {
      for (const auto& h : *held) before_.push_back(h.name);
    }
  }
  std::string receivedSoFar() const {
    std::string t;
    auto held = snapshotsOf(target_);
    if (held.ok()) {
      for (const auto& h : *held) {
        if (std::find(before_.begin(), before_.end(), h.name) == before_.end()) t += (t.empty() ? "" : ", ") + h.name;
      }
    }
    return t.empty() ? "nothing was received into " + target_ : "received so far: " + t;
  }

 private:
  std::string target_;
  std::vector<std::string> before_;
};

std::string describe(size_t i, size_t n, const PlanStream& s) {
  return strf("stream %zu of %zu (%s, %s)", i + 1, n, s.StorageKey.c_str(), s.Incremental ? "incremental" : "full");
}

// Whether TARGET exists: its guid can be read. Only "does not exist" means
// no; any other failure is an error.
Result<bool> targetExists(const std::string& target) {
  auto g = zfs::guid(target);
  if (g.ok()) return true;
  if (g.error().is(ErrorCode::kNotFound)) return false;
  return g.error().wrap("cannot read " + target);
}

// The plan of the snapshot asked for; "latest" is this client's own
// dataset's newest.
Result<RestorePlan> fetchPlan(HttpClient& http, const Config& config, const std::string& snapshot) {
  auto reply = http.getSmall(restorePlanURL(config.ServerURL, config.ClientID, snapshot, config.LocalDataset),
                             keyHeader(config));
  if (!reply.ok()) return reply.error().wrap("failed to get the restore plan");
  if (reply->status != 200) return Error("failed to get the restore plan: " + refusal(reply->status, reply->body));
  auto plan = parseRestorePlan(reply->body);
  if (!plan.ok()) return plan.error();
  if (!plan->Dataset.empty() && plan->Dataset != config.LocalDataset) {
    // A server that does not know datasets picked the newest of all.
    if (snapshot == "latest") {
      return Error("the server's newest snapshot " + plan->SnapshotID + " is of dataset " + plan->Dataset +
                   ", not of " + config.LocalDataset + " (LOCAL_DATASET); name the snapshot to restore it");
    }
    out::print("→ " + plan->SnapshotID + " is a snapshot of dataset " + plan->Dataset + " (LOCAL_DATASET is " +
               config.LocalDataset + ")\n");
  }
  return plan;
}

// Downloads one stream, decoded as the plan says, into a receive of TARGET.
Status receiveStream(HttpClient& http, const Config& config, const PlanStream& s, const std::string& target,
                     bool force) {
  FLOE_ASSIGN_OR_RETURN(auto recv, Receiver::start(target, force));
  std::unique_ptr<StreamDecoder> decoder = decodingSink(s.Codec,
                                                        [&recv](const char* d, size_t n) { return recv->write(d, n); });
  bool sinkFailed = false;
  Result<StreamedReply> got = [&] {
    out::Progress progress("Received", config.BandwidthLimit);
    return http.getToSink(
        downloadURL(config.ServerURL, s.DownloadURL), keyHeader(config),
        [&](const char* d, size_t n) -> Status {
          Status st = decoder->feed(d, n);
          sinkFailed = !st.ok();
          return st;
        },
        [&progress](uint64_t bytes) { progress.update(bytes); });
  }();
  // Until every check below passed, the receive must not see its end.
  if (!got.ok()) {
    recv->abort();
    // A decoding or receiving failure is its own; anything else is the transfer's.
    return sinkFailed ? got.error() : got.error().wrap("download failed");
  }
  if (got->status != 200) {
    recv->abort();
    return Error("download failed: " + refusal(got->status, got->errorBody), ErrorCode::kHttpStatus,
                 static_cast<int>(got->status));
  }
  // A body of another length than the stored object's, even one that ended
  // cleanly, is not the stored stream.
  if (s.DownloadSize >= 0 && static_cast<int64_t>(got->bytes) != s.DownloadSize) {
    recv->abort();
    return Error(strf("download delivered %llu bytes of the %lld stored", static_cast<unsigned long long>(got->bytes),
                      static_cast<long long>(s.DownloadSize)));
  }
  if (got->bytes == 0) {
    recv->abort();
    return Error("download delivered no bytes");
  }
  Status fin = decoder->finish();
  if (!fin.ok()) {
    recv->abort();
    return fin;
  }
  return recv->finish();
}

// The snapshot a stream carried, now in TARGET: the one with its guid (or,
// for a record without one, TARGET's newest).
Result<std::string> receivedSnapshot(const PlanStream& s, const std::string& target) {
  FLOE_ASSIGN_OR_RETURN(auto snaps, snapshotsOf(target));
  if (s.ToGuid.empty()) {
    if (snaps.empty()) return Error("zfs recv ended but " + target + " has no snapshot");
    return snaps.back().name;
  }
  for (const auto& l : snaps) {
    if (std::to_string(l.guid) == s.ToGuid) return l.name;
  }
  return Error("zfs recv ended but no snapshot of " + target + " has guid " + s.ToGuid);
}

// The restore is what was asked for only if the snapshot the plan named is
// in TARGET with the guid the server recorded for it.
Status verify(const RestorePlan& plan, const std::string& last) {
  if (plan.TargetGuid.empty()) {
    out::print(strf("  (the server recorded no guid for %s; the received snapshot %s was not compared)\n",
                    plan.SnapshotID.c_str(), last.c_str()));
    return okStatus();
  }
  auto g = zfs::guid(last);
  std::string guid = g.ok() ? std::to_string(*g) : "";
  if (guid != plan.TargetGuid) {
    return Error(strf("%s has guid %s, the server recorded %s for %s", last.c_str(),
                      guid.empty() ? "(unreadable)" : guid.c_str(), plan.TargetGuid.c_str(), plan.SnapshotID.c_str()));
  }
  out::print(strf("✓ Verified %s (guid %s)\n", last.c_str(), guid.c_str()));
  return okStatus();
}

}  // namespace

int runRestore(const Config& config, const std::vector<std::string>& args) {
  static const char* kUsage = "Usage: floesend restore [SNAPSHOT_ID|latest] TARGET [--force]\n";
  RestoreArgs a;
  std::vector<std::string> positional;
  for (const auto& arg : args) {
    if (arg == "--force") {
      a.force = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usageError("unknown option for restore: " + arg, kUsage);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.empty() || positional.size() > 2) return usageError("restore needs a target dataset", kUsage);
  if (positional.size() == 2) a.snapshot = positional[0];
  a.target = positional.back();
  if (a.target.find_first_of("@#") != std::string::npos) {
    return usageError("the target must be a dataset name, not a snapshot or bookmark: " + a.target, kUsage);
  }
  auto fail = [](const std::string& why) {
    out::print("Error: restore failed: " + why + "\n");
    return 1;
  };

  // 1. TARGET must be new, unless --force says to receive over it.
  auto exists = targetExists(a.target);
  if (!exists.ok()) return fail(exists.error().message());
  if (*exists && !a.force) return fail(a.target + " already exists (use --force to receive over it)");

  // 2. What to receive, in order.
  HttpClient http(httpSettings(config));
  auto plan = fetchPlan(http, config, a.snapshot);
  if (!plan.ok()) return fail(plan.error().message());
  const size_t n = plan->Streams.size();
  out::print(strf("=== Restoring %s into %s ===\n", plan->SnapshotID.c_str(), a.target.c_str()));
  out::print(strf("→ %zu stream%s to receive\n", n, n == 1 ? "" : "s"));

  // 3. Each stream, checked to have left its snapshot in TARGET.
  Progress progress(a.target);
  if (*exists) progress.noteExisting();
  std::string last;
  for (size_t i = 0; i < n; ++i) {
    const PlanStream& s = plan->Streams[i];
    out::print(
        strf("→ Receiving %s%s\n", describe(i, n, s).c_str(), s.Size >= 0 ? (", " + humanSize(s.Size)).c_str() : ""));
    Status st = receiveStream(http, config, s, a.target, a.force && i == 0);
    Result<std::string> received = st.ok() ? receivedSnapshot(s, a.target) : Result<std::string>(st.error());
    if (!received.ok())
      return fail(describe(i, n, s) + ": " + received.error().message() + "; " + progress.receivedSoFar());
    last = *received;
    out::print(strf("  ✓ %s\n", last.c_str()));
  }

  // 4. The last one is the snapshot asked for.
  Status verified = verify(*plan, last);
  if (!verified.ok()) return fail(verified.error().message() + "; " + progress.receivedSoFar());
  out::print(strf("\n✓ Restore completed: %s\n", last.c_str()));
  // A raw stream came back as it was sent: an encrypted dataset whose key
  // only its owner has.
  auto received = zfs::getDataset(a.target);
  if (received.ok() && received->properties.count("keystatus") && received->properties["keystatus"] == "unavailable") {
    out::print(strf("  %s is encrypted and its key is not loaded; load its key with: zfs load-key %s\n",
                    a.target.c_str(), a.target.c_str()));
  }
  out::print(strf("  %s is not mounted; mount it with: zfs mount %s\n", a.target.c_str(), a.target.c_str()));
  return 0;
}

}  // namespace floe::client
