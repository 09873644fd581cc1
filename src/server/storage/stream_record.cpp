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
  auto to = parseUint64(get("toguid"));
  auto from = parseUint64(get("fromguid"));
  auto gen = parseInt64(get("generation"));
  if (!to || !from || !gen) return std::nullopt;
  r.toGuid = *to;
  r.fromGuid = *from;
  r.generation = *gen;
  if (std::string size = get("size"); !size.empty()) {
    auto n = parseInt64(size);
    if (!n || *n < 0) return std::nullopt;
    r.size = *n;
  }
  r.sha256 = get("sha256");
  return r;
}

}  // namespace floe::storage
