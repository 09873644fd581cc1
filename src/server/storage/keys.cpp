#include "server/storage/keys.h"

#include <ctime>

namespace floe::storage {

std::string keyTime() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H:%M:%S", &tm);
  return buf;
}

std::string objectKey(const Area& area, const std::string& datasetName, const std::string& when, bool compressed) {
  std::string key = area.clientID + "/" + datasetName + "_" + when + ".zfs";
  if (compressed) key += ".lz4";
  return key;
}

std::string objectKey(const Area& area, const std::string& datasetName, const std::string& when, StreamCodec codec) {
  return objectKey(area, datasetName, when, false) + std::string(codecSuffix(codec));
}

std::string localKey(const Area& area, const std::string& when) {
  return area.dataset + "@" + area.clientID + "_" + when;
}

namespace {

bool zfsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':' || c == ' ';
}

// The tool's own wording for a character it refuses.
std::string badChar(char c) {
  if (c == '%') return "invalid character % in name";
  return std::string("invalid character '") + c + "' in name";
}

}  // namespace

std::string localNameProblem(std::string_view clientID, std::string_view dataset) {
  if (clientID.empty()) return "the client id is empty";
  for (char c : clientID) {
    if (!zfsNameChar(c)) return "the client id cannot name a ZFS snapshot: " + badChar(c);
  }
  if (dataset.empty()) return "a local client needs a dataset";
  size_t start = 0;
  for (;;) {
    size_t slash = dataset.find('/', start);
    std::string_view part = dataset.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty()) return "the dataset is not a ZFS dataset name: empty component in name";
    if (part == "." || part == "..") return "the dataset is not a ZFS dataset name: '" + std::string(part) + "' is found in name";
    for (char c : part) {
      if (!zfsNameChar(c)) return "the dataset is not a ZFS dataset name: " + badChar(c);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // DATASET/chain_TIME@CLIENT_TIME-NN: the longest key the server makes.
  const size_t longest = dataset.size() + std::string("/chain_2024-05-01_13:45:09@").size() + clientID.size() +
                         std::string("_2024-05-01_13:45:09-99").size();
  if (longest > 255) return "the dataset and client id are too long for ZFS snapshot names (255 bytes)";
  return "";
}

bool inObjectArea(const Area& area, std::string_view key) {
  std::string prefix = area.clientID + "/";
  if (!key.starts_with(prefix)) return false;
  size_t start = 0;
  for (;;) {
    // In "c1/a/../b" the third segment is "..", which gives false. The last segment has no slash
    // after it and is still tested before true is returned.
    size_t pos = key.find('/', start);
    std::string_view seg = key.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    if (seg == "." || seg == "..") return false;
    if (pos == std::string_view::npos) return true;
    start = pos + 1;
  }
}

std::string localChainKey(const Area& area, const std::string& when) {
  return area.dataset + "/chain_" + when + "@" + area.clientID + "_" + when;
}

std::string localKeyIn(const Area& area, const std::string& location, const std::string& when) {
  return location + "@" + area.clientID + "_" + when;
}

std::string localDatasetOf(std::string_view key) {
  size_t at = key.find('@');
  return at == std::string_view::npos ? std::string() : std::string(key.substr(0, at));
}

bool inLocalArea(const Area& area, std::string_view key) {
  if (key.starts_with(area.dataset + "@")) return true;
  std::string chains = area.dataset + "/chain_";
  if (!key.starts_with(chains)) return false;
  std::string_view rest = key.substr(chains.size());
  size_t at = rest.find('@');
  // With dataset "tank/a", "tank/a/chain_T@x" passes, while "tank/a/chain_@x" fails on at > 0 and
  // "tank/a/chain_T/b@x" on the slash before the @.
  return at != std::string_view::npos && at > 0 && rest.substr(0, at).find('/') == std::string_view::npos;
}

bool localMayTake(const Area& area, std::string_view recordedType, std::string_view key) {
  return recordedType == "local" || inLocalArea(area, key);
}

}  // namespace floe::storage
