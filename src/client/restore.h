// `floesend list` and `floesend restore`: the server's records of this client,
// and a restore of one of them into a local dataset, stream by stream as the
// server's restore plan orders them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/config.h"
#include "common/codec.h"
#include "common/error.h"

namespace floe::client {

// One stream of a restore plan, in the order it must be received.
struct PlanStream {
  std::string StorageKey;
  std::string StorageType;
  // How the download is encoded: the plan's "codec", or from servers
  // before it its "lz4" flag.
  StreamCodec Codec = StreamCodec::kNone;
  int64_t Size = -1;          // the recorded size; -1: not known
  int64_t DownloadSize = -1;  // the exact length of the download, when the server knows it
  std::string ToGuid, FromGuid;  // decimal; "" when the record has none
  std::string DownloadURL;  // a path on the configured server ("/download?…")
  bool Incremental = false;
};

struct RestorePlan {
  std::string SnapshotID;
  std::string Dataset;     // the client dataset the snapshot is of; "" from older servers
  std::string TargetGuid;  // "" when the record has none
  std::vector<PlanStream> Streams;
};

// Reads the plan endpoint's reply.
Result<RestorePlan> parseRestorePlan(const std::string& body);

// "3.5 MB", "812 KB", "1.20 GB": decimal units, as the console shows them.
std::string humanSize(int64_t bytes);

// The command words; each returns the exit status.
int runList(const Config& config, const std::vector<std::string>& args);
int runRestore(const Config& config, const std::vector<std::string>& args);

}  // namespace floe::client
