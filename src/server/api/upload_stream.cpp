// The streaming upload: the body goes straight into the client's backend, is
// recorded only once stored whole, and is followed by rotation.
#include <vector>

#include "common/log.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "server/core/server.h"
#include "server/db/database.h"
#include "server/storage/local_backend.h"
#include "server/storage/s3_backend.h"

namespace floe {

namespace {

// The request body as a stream, counting what the store has taken from it.
class CountingBody : public Reader {
 public:
  explicit CountingBody(http::Request& r) : r_(r) {}
  Result<size_t> read(char* buf, size_t n) override {
    auto got = r_.readBody(buf, n);
    if (got.ok()) count_ += static_cast<int64_t>(*got);
    return got;
  }
  int64_t count() const { return count_; }

 private:
  http::Request& r_;
  int64_t count_ = 0;
};

std::vector<std::string> splitAll(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// An object name stays below the client's prefix only if no "." or ".."
// segment can be resolved away by some party on the way to the store.
bool hasDotSegment(const std::string& key) {
  for (const auto& seg : splitAll(key, '/')) {
    if (seg == "." || seg == "..") return true;
  }
  return false;
}

}  // namespace

bool Server::isOwnLocalKey(const ClientConfig& client, const std::string& key) {
  return startsWith(key, client.Dataset + "@");
}

bool Server::localBackendMayTake(const ClientConfig& client, const SnapshotMetadata& s) {
  return s.StorageType == "local" || isOwnLocalKey(client, s.StorageKey);
}

void Server::HandleUploadStream(http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "POST") return http::error(w, "Method not allowed", 405);
  auto segments = splitAll(r.path(), '/');
  if (segments.size() < 3) return http::error(w, "Invalid URL", 400);
  const std::string clientID = segments[2];

  const std::string apiKey = r.header("X-API-Key");
  const std::string storageKey = r.header("X-Storage-Key");
  const std::string datasetName = r.header("X-Dataset-Name");
  const bool compressed = r.header("X-Compressed") == "true";
  const bool incremental = r.header("X-Incremental") == "true";
  const std::string baseSnapshot = r.header("X-Base-Snapshot");

  if (!authenticate(clientID, apiKey)) return http::error(w, "Unauthorized", 401);
  auto client = db().GetClient(clientID);
  if (!client.ok() || !client->has_value()) return http::error(w, "Client not found", 404);
  const ClientConfig& cfg = **client;

  bool toS3 = cfg.StorageType == "s3" && s3Backend();
  if (!toS3 && cfg.StorageType != "local") {
    log::line("Error: Storage type " + cfg.StorageType + " not configured");
    return http::error(w, "Storage type not configured", 500);
  }
  // Nothing is stored outside the client's own area, whatever key it sends.
  if (toS3 ? (!startsWith(storageKey, clientID + "/") || hasDotSegment(storageKey))
           : !isOwnLocalKey(cfg, storageKey)) {
    return http::error(w, "Storage key outside the client's storage area", 403);
  }

  CountingBody body(r);
  int64_t size = 0;
  if (toS3) {
    int64_t declared = r.contentLength();
    auto st = s3Backend()->Upload(storageKey, body, declared);
    if (!st.ok()) {
      log::line("Error uploading to S3: " + st.error().message());
      return http::error(w, "Upload failed", 500);
    }
    auto stored = s3Backend()->GetSize(storageKey);
    if (stored.ok()) {
      size = *stored;
    } else {
      log::line("Error getting object size: " + stored.error().message());
      // What was read from the body and stored, never a guess: a size of -1
      // would corrupt the quota and usage figures.
      size = body.count();
    }
  } else {
    auto st = localBackend().Receive(storageKey, body, compressed);
    if (!st.ok()) {
      log::line("Error uploading to local ZFS: " + st.error().message());
      return http::error(w, "Upload failed", 500);
    }
    size = body.count();
  }

  SnapshotMetadata meta;
  meta.ClientID = clientID;
  meta.SnapshotID = storageKey;
  meta.Timestamp = toLocal(now());
  meta.SizeBytes = size;
  meta.DatasetName = datasetName;
  meta.StorageKey = storageKey;
  meta.StorageType = toS3 ? "s3" : "local";
  meta.Compressed = compressed;
  meta.Incremental = incremental;
  meta.BaseSnapshot = baseSnapshot;
  auto saved = db().SaveSnapshot(meta);
  if (!saved.ok()) log::line("Error saving snapshot metadata: " + saved.error().message());

  auto [count, bytes] = rotateSnapshots(clientID);
  if (count > 0) {
    log::line(strf("Rotation: deleted %d snapshots, reclaimed %.2f MB for client %s", count,
                   static_cast<double>(bytes) / 1048576.0, clientID.c_str()));
  }
  http::respondJSON(w, 200, json::Value::map({{"deleted_count", count},
                                              {"message", "Snapshot uploaded successfully"},
                                              {"reclaimed_bytes", bytes},
                                              {"size", size},
                                              {"success", true}}));
}

}  // namespace floe
