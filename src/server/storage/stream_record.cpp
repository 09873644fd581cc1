#include "server/storage/stream_record.h"

#include "common/encoding.h"
#include "common/strings.h"

namespace floe::storage {

std::vector<std::pair<std::string, std::string>> recordFields(const StreamRecord& r) {
  std::vector<std::pair<std::string, std::string>> f = {
      {"client", r.clientID},
      {"dataset", r.datasetName},
      {"snapshot", r.snapshotID},
      {"time", r.time},
      {"codec", r.codec},
      {"toguid", std::to_string(r.toGuid)},
      {"fromguid", std::to_string(r.fromGuid)},
      {"toname", r.toName},
      {"raw", r.raw ? "true" : "false"},
      {"catalogue", r.catalogueID},
      {"generation", std::to_string(r.generation)},
  };
  if (r.size >= 0) f.push_back({"size", std::to_string(r.size)});
  if (!r.sha256.empty()) f.push_back({"sha256", r.sha256});
  if (r.released) f.push_back({"released", "true"});
  return f;
}

std::optional<StreamRecord> recordFromFields(const std::map<std::string, std::string>& f) {
  auto get = [&](const char* name) -> std::string {
    auto it = f.find(name);
    return it == f.end() ? std::string() : it->second;
  };
  StreamRecord r;
  r.clientID = get("client");
  r.snapshotID = get("snapshot");
  r.catalogueID = get("catalogue");
  if (r.clientID.empty() || r.snapshotID.empty() || r.catalogueID.empty()) return std::nullopt;
  r.datasetName = get("dataset");
  r.time = get("time");
  r.codec = get("codec");
  r.toName = get("toname");
  r.raw = get("raw") == "true";
  // Numbers that are missing read as 0; numbers that do not read make no record.
  auto number = [&](const char* name, auto parse, auto& out) {
    std::string text = get(name);
    if (text.empty()) return true;
    auto v = parse(text);
    if (!v) return false;
    out = *v;
    return true;
  };
  auto u64 = [](const std::string& t) { return parseUint64(t); };
  auto i64 = [](const std::string& t) { return parseInt64(t); };
  if (!number("toguid", u64, r.toGuid) || !number("fromguid", u64, r.fromGuid) ||
      !number("generation", i64, r.generation)) {
    return std::nullopt;
  }
  if (std::string size = get("size"); !size.empty()) {
    auto n = parseInt64(size);
    if (!n || *n < 0) return std::nullopt;
    r.size = *n;
  }
  r.sha256 = get("sha256");
  r.released = get("released") == "true";
  return r;
}

}  // namespace floe::storage
