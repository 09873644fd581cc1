#include "client/restore.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "client/download.h"
#include "client/output.h"
#include "client/receiver.h"
#include "client/urls.h"
#include "common/json.h"
#include "common/process.h"
#include "common/strings.h"

namespace floe::client {

namespace {

std::string serverBase(const std::string& serverURL) {
  std::string url = serverURL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A guid as the server writes it: a decimal string (64-bit values do not
// survive every JSON reader as numbers) or, from older writers, a number.
std::string guidText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(static_cast<uint64_t>(v.get<int64_t>()));
  return "";
}

std::string text(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string serverMessage(const HttpReply& reply) {
  auto parsed = json::parse(reply.body);
  if (parsed.ok() && parsed->is_object()) {
    std::string m = text(*parsed, "message");
    if (m.empty()) m = text(*parsed, "error");
    if (!m.empty()) return m;
  }
  std::string t(trimSpace(reply.body));
  return t.empty() ? strf("status %ld", reply.status) : t;
}

std::vector<HeaderField> keyHeader(const Config& c) { return {{"X-API-Key", c.APIKey}}; }

int usageError(const std::string& why, const char* usage) {
  out::print("Error: " + why + "\n" + usage);
  return 2;
}

}  // namespace

std::string restorePlanURL(const std::string& serverURL, const std::string& clientID, const std::string& snapshot,
                           const std::string& dataset) {
  std::string url = serverBase(serverURL) + "/restore-plan/" + pathEscape(clientID) + "?snapshot=" + queryEscape(snapshot);
  if (snapshot == "latest" && !dataset.empty()) url += "&dataset=" + queryEscape(dataset);
  return url;
}

std::string snapshotListURL(const std::string& serverURL, const std::string& clientID, const std::string& dataset) {
  std::string url = serverBase(serverURL) + "/snapshots/" + pathEscape(clientID);
  if (!dataset.empty()) url += "?dataset=" + queryEscape(dataset);
  return url;
}

std::string humanSize(int64_t bytes) {
  if (bytes < 0) return "-";
  double b = static_cast<double>(bytes);
  if (bytes < 1024) return strf("%lld B", static_cast<long long>(bytes));
  if (b < 1024.0 * 1024) return strf("%.1f KB", b / 1024);
  if (b < 1024.0 * 1024 * 1024) return strf("%.1f MB", b / (1024.0 * 1024));
  return strf("%.2f GB", b / (1024.0 * 1024 * 1024));
}

Result<RestorePlan> parseRestorePlan(const std::string& body) {
  auto parsed = json::parse(body);
  if (!parsed.ok()) return parsed.error().wrap("failed to decode the restore plan");
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return Error("failed to decode the restore plan: not an object");
  auto success = j.find("success");
  if (success == j.end() || !success->is_boolean() || !success->get<bool>()) {
    std::string m = text(j, "message");
    return Error(m.empty() ? "the server gave no restore plan" : m);
  }
  RestorePlan plan;
  plan.SnapshotID = text(j, "snapshot_id");
  plan.Dataset = text(j, "dataset");
  if (j.contains("target_guid")) plan.TargetGuid = guidText(j["target_guid"]);
  auto streams = j.find("streams");
  if (streams == j.end() || !streams->is_array() || streams->empty()) {
    return Error("the restore plan lists no streams");
  }
  for (const auto& s : *streams) {
    if (!s.is_object()) return Error("failed to decode the restore plan: a stream is not an object");
    PlanStream p;
    p.StorageKey = text(s, "storage_key");
    p.StorageType = text(s, "storage_type");
    p.DownloadURL = text(s, "download_url");
    if (s.contains("codec")) {
      std::string name = s["codec"].is_string() ? s["codec"].get<std::string>() : s["codec"].dump();
      auto codec = codecFromWireName(name);
      if (!codec) return Error("the restore plan names a codec this floesend cannot decode: " + quote(name));
      p.Codec = *codec;
    } else if (s.contains("lz4") && s["lz4"].is_boolean() && s["lz4"].get<bool>()) {
      p.Codec = StreamCodec::kLz4;
    }
    if (s.contains("size") && s["size"].is_number_integer()) p.Size = s["size"].get<int64_t>();
    if (s.contains("download_size") && s["download_size"].is_number_integer()) {
      p.DownloadSize = s["download_size"].get<int64_t>();
    }
    if (s.contains("toguid")) p.ToGuid = guidText(s["toguid"]);
    if (s.contains("fromguid")) p.FromGuid = guidText(s["fromguid"]);
    if (p.FromGuid == "0") p.FromGuid.clear();
    if (s.contains("incremental") && s["incremental"].is_boolean()) {
      p.Incremental = s["incremental"].get<bool>();
    } else {
      p.Incremental = !p.FromGuid.empty();
    }
    if (p.DownloadURL.empty() || p.DownloadURL.front() != '/') {
      return Error("failed to decode the restore plan: a stream's download_url is not a path on the server");
    }
    plan.Streams.push_back(std::move(p));
  }
  return plan;
}

// ---- list ----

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
  // Only this dataset's snapshots unless all are asked for: a client id
  // may back up several datasets (one settings file each).
  const std::string dataset = all ? "" : config.LocalDataset;
  auto reply = httpGetSmall(snapshotListURL(config.ServerURL, config.ClientID, dataset), keyHeader(config));
  if (!reply.ok()) {
    out::print("Error: failed to list snapshots: " + reply.error().message() + "\n");
    return 1;
  }
  if (reply->status != 200) {
    out::print("Error: failed to list snapshots: " + serverMessage(*reply) + "\n");
    return 1;
  }
  if (asJSON) {
    out::print(reply->body);
    if (reply->body.empty() || reply->body.back() != '\n') out::print("\n");
    return 0;
  }
  auto parsed = json::parse(reply->body);
  if (!parsed.ok() || !parsed->is_object()) {
    out::print("Error: failed to list snapshots: the reply is not a snapshot list\n");
    return 1;
  }
  const nlohmann::json& j = *parsed;
  out::print(strf("Snapshots of %s (%s storage), newest first:\n", config.ClientID.c_str(),
                  text(j, "storage_type").c_str()));
  std::vector<std::vector<std::string>> table = {
      {"SNAPSHOT ID", "DATASET", "TIME", "SIZE", "TYPE", "CHAIN", "RESTORABLE"}};
  auto rows = j.find("snapshots");
  for (const auto& r : rows != j.end() && rows->is_array() ? *rows : nlohmann::json::array()) {
    // A server that does not filter by dataset lists them all.
    if (!r.is_object() || (!dataset.empty() && text(r, "dataset_name") != dataset)) continue;
    std::string when = text(r, "timestamp");
    // "2025-03-07T14:05:09.123+01:00" shown as "2025-03-07 14:05:09 +01:00".
    if (when.size() >= 19) {
      std::string zone = when.substr(19);
      size_t z = zone.find_first_of("Z+-");
      zone = z == std::string::npos ? "" : zone.substr(z);
      when = when.substr(0, 10) + " " + when.substr(11, 8) + (zone.empty() ? "" : " " + zone);
    }
    int64_t size = r.contains("size_bytes") && r["size_bytes"].is_number_integer() ? r["size_bytes"].get<int64_t>() : -1;
    bool incremental = r.contains("incremental") && r["incremental"].is_boolean() && r["incremental"].get<bool>();
    std::string chain = "-";
    if (r.contains("chain") && r["chain"].is_number_integer()) chain = std::to_string(r["chain"].get<int64_t>());
    std::string restorable = "-";
    if (r.contains("restorable") && r["restorable"].is_boolean()) restorable = r["restorable"].get<bool>() ? "yes" : "no";
    table.push_back({text(r, "snapshot_id"), text(r, "dataset_name"), when, humanSize(size),
                     incremental ? "incremental" : "full", chain, restorable});
  }
  if (table.size() == 1) {
    out::print(dataset.empty() ? "No snapshots yet\n" : "No snapshots of " + dataset + " yet\n");
    return 0;
  }
  std::vector<size_t> width(table[0].size(), 0);
  for (const auto& row : table) {
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string outText;
  for (const auto& row : table) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    outText += line + "\n";
  }
  out::print(outText);
  return 0;
}

// ---- restore ----

namespace {

// Whether TARGET exists: a property read succeeds. "does not exist" is the
// only failure that means no; any other is an error.
Result<bool> datasetExists(const std::string& name) {
  RunResult r = runCapture({"zfs", "get", "-Hp", "-o", "value", "guid", name});
  if (r.ok()) return true;
  if (r.err.find("does not exist") != std::string::npos) return false;
  std::string why(trimSpace(r.err));
  return Error("cannot read " + name + ": " + (why.empty() ? r.error->message() : why));
}

struct LocalSnapshot {
  std::string name, guid;
};

// The snapshots of TARGET itself with their guids.
Result<std::vector<LocalSnapshot>> snapshotsOf(const std::string& target) {
  RunResult r = runCapture({"zfs", "get", "-Hp", "-o", "name,value", "-t", "snapshot", "-d", "1", "guid", target});
  if (!r.ok()) {
    std::string why(trimSpace(r.err));
    return Error("cannot list the snapshots of " + target + ": " + (why.empty() ? r.error->message() : why));
  }
  std::vector<LocalSnapshot> found;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t nl = r.out.find('\n', pos);
    if (nl == std::string::npos) nl = r.out.size();
    std::string line = r.out.substr(pos, nl - pos);
    pos = nl + 1;
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    found.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return found;
}

std::string describe(size_t i, size_t n, const PlanStream& s) {
  return strf("stream %zu of %zu (%s, %s)", i + 1, n, s.StorageKey.c_str(), s.Incremental ? "incremental" : "full");
}

// Downloads go to the configured server only: the key travels with them.
std::string downloadURLFor(const Config& c, const std::string& downloadURL) {
  return serverBase(c.ServerURL) + downloadURL;
}

// Downloads one stream into a receive of TARGET.
Status restoreStream(const Config& config, const PlanStream& s, const std::string& target, bool force) {
  auto started = Receiver::start(target, force);
  if (!started.ok()) return started.error();
  Receiver& recv = **started;
  std::unique_ptr<StreamDecoder> decoder =
      decodingSink(s.Codec, [&recv](const char* d, size_t n) { return recv.write(d, n); });

  bool sinkFailed = false;
  Result<StreamedReply> got = [&] {
    out::Progress progress("Received");
    return httpGetToSink(
        downloadURLFor(config, s.DownloadURL), keyHeader(config),
        [&](const char* d, size_t n) -> Status {
          Status st = decoder->feed(d, n);
          sinkFailed = !st.ok();
          return st;
        },
        [&progress](uint64_t bytes) { progress.update(bytes); });
  }();
  if (!got.ok()) {
    recv.abort();
    // A decoding or receiving failure is its own; anything else is the transfer's.
    return sinkFailed ? got.error() : got.error().wrap("download failed");
  }
  if (got->status != 200) {
    recv.abort();
    HttpReply r{got->status, got->errorBody};
    return Error(strf("download failed with status %ld: %s", got->status, serverMessage(r).c_str()));
  }
  // A body of another length than the stored object's, even one that ended
  // cleanly, is not the stored stream.
  if (s.DownloadSize >= 0 && static_cast<int64_t>(got->bytes) != s.DownloadSize) {
    recv.abort();
    return Error(strf("download delivered %llu bytes of the %lld stored", static_cast<unsigned long long>(got->bytes),
                      static_cast<long long>(s.DownloadSize)));
  }
  if (got->bytes == 0) {
    recv.abort();
    return Error("download delivered no bytes");
  }
  Status fin = decoder->finish();
  if (!fin.ok()) {
    recv.abort();
    return fin;
  }
  return recv.finish();
}

}  // namespace

int runRestore(const Config& config, const std::vector<std::string>& args) {
  static const char* kUsage = "Usage: floesend restore [SNAPSHOT_ID|latest] TARGET [--force]\n";
  bool force = false;
  std::vector<std::string> positional;
  for (const auto& a : args) {
    if (a == "--force") {
      force = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return usageError("unknown option for restore: " + a, kUsage);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.empty() || positional.size() > 2) return usageError("restore needs a target dataset", kUsage);
  const std::string snapshot = positional.size() == 2 ? positional[0] : "latest";
  const std::string target = positional.back();
  if (target.find_first_of("@#") != std::string::npos) {
    return usageError("the target must be a dataset name, not a snapshot or bookmark: " + target, kUsage);
  }
  auto fail = [](const std::string& why) {
    out::print("Error: restore failed: " + why + "\n");
    return 1;
  };

  auto exists = datasetExists(target);
  if (!exists.ok()) return fail(exists.error().message());
  if (*exists && !force) return fail(target + " already exists (use --force to receive over it)");

  // "latest" is the newest snapshot of this client's own dataset.
  auto reply = httpGetSmall(restorePlanURL(config.ServerURL, config.ClientID, snapshot, config.LocalDataset),
                            keyHeader(config));
  if (!reply.ok()) return fail("failed to get the restore plan: " + reply.error().message());
  if (reply->status != 200) return fail("failed to get the restore plan: " + serverMessage(*reply));
  auto plan = parseRestorePlan(reply->body);
  if (!plan.ok()) return fail(plan.error().message());
  if (!plan->Dataset.empty() && plan->Dataset != config.LocalDataset) {
    if (snapshot == "latest") {
      return fail("the server's newest snapshot " + plan->SnapshotID + " is of dataset " + plan->Dataset + ", not of " +
                  config.LocalDataset + " (LOCAL_DATASET); name the snapshot to restore it");
    }
    out::print("→ " + plan->SnapshotID + " is a snapshot of dataset " + plan->Dataset + " (LOCAL_DATASET is " +
               config.LocalDataset + ")\n");
  }

  const size_t n = plan->Streams.size();
  out::print(strf("=== Restoring %s into %s ===\n", plan->SnapshotID.c_str(), target.c_str()));
  out::print(strf("→ %zu stream%s to receive\n", n, n == 1 ? "" : "s"));
  std::vector<std::string> received;
  // What TARGET holds now, as ZFS tells it: a stream may have been received
  // even when the check after it failed.
  std::vector<std::string> before;
  if (*exists) {
    auto held = snapshotsOf(target);
    if (held.ok()) {
      for (const auto& h : *held) before.push_back(h.name);
    }
  }
  auto receivedSoFar = [&] {
    auto held = snapshotsOf(target);
    std::string t;
    if (held.ok()) {
      for (const auto& h : *held) {
        if (std::find(before.begin(), before.end(), h.name) == before.end()) t += (t.empty() ? "" : ", ") + h.name;
      }
    }
    return t.empty() ? "nothing was received into " + target : "received so far: " + t;
  };
  for (size_t i = 0; i < n; ++i) {
    const PlanStream& s = plan->Streams[i];
    out::print(strf("→ Receiving %s%s\n", describe(i, n, s).c_str(),
                    s.Size >= 0 ? (", " + humanSize(s.Size)).c_str() : ""));
    Status st = restoreStream(config, s, target, force && i == 0);
    std::string done;
    if (st.ok()) {
      // The snapshot this stream carried must now be in TARGET.
      auto snaps = snapshotsOf(target);
      if (!snaps.ok()) {
        st = snaps.error();
      } else if (!s.ToGuid.empty()) {
        auto it = std::find_if(snaps->begin(), snaps->end(), [&](const LocalSnapshot& l) { return l.guid == s.ToGuid; });
        if (it == snaps->end()) {
          st = Error("zfs recv ended but no snapshot of " + target + " has guid " + s.ToGuid);
        } else {
          done = it->name;
        }
      } else if (snaps->empty()) {
        st = Error("zfs recv ended but " + target + " has no snapshot");
      } else {
        done = snaps->back().name;
      }
    }
    if (!st.ok()) {
      return fail(describe(i, n, s) + ": " + st.error().message() + "; " + receivedSoFar());
    }
    received.push_back(done);
    out::print(strf("  ✓ %s\n", done.c_str()));
  }

  // The restore is what was asked for only if the snapshot named by the plan
  // is there with the guid the server recorded for it.
  const std::string& last = received.back();
  if (!plan->TargetGuid.empty()) {
    RunResult g = runCapture({"zfs", "get", "-Hp", "-o", "value", "guid", last});
    std::string guid(trimSpace(g.out));
    if (!g.ok() || guid != plan->TargetGuid) {
      return fail(strf("%s has guid %s, the server recorded %s for %s; ", last.c_str(),
                       guid.empty() ? "(unreadable)" : guid.c_str(), plan->TargetGuid.c_str(),
                       plan->SnapshotID.c_str()) +
                  receivedSoFar());
    }
    out::print(strf("✓ Verified %s (guid %s)\n", last.c_str(), guid.c_str()));
  } else {
    out::print(strf("  (the server recorded no guid for %s; the received snapshot %s was not compared)\n",
                    plan->SnapshotID.c_str(), last.c_str()));
  }
  out::print(strf("\n✓ Restore completed: %s\n", last.c_str()));
  out::print(strf("  %s is not mounted; mount it with: zfs mount %s\n", target.c_str(), target.c_str()));
  return 0;
}

}  // namespace floe::client
