// Local snapshots and the bookmarks that mark what reached the server.
#include <chrono>
#include <ctime>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "client/output.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "common/zfs.h"

namespace floe::client {

namespace {

std::tm localNow() {
  // The test clock moves snapshot names with the rest of the program's time.
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(now()));
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

std::string snapshotNameNow() {
  std::tm tm = localNow();
  char buf[64];
  std::strftime(buf, sizeof buf, "backup_%Y-%m-%d_%H:%M:%S", &tm);
  return buf;
}

std::string timestampNow() {
  return formatRFC3339(toLocal(std::chrono::floor<std::chrono::seconds>(now())));
}

Result<SnapshotInfo> Client::CreateSnapshot() {
  const std::string& dataset = config_.LocalDataset;
  Result<zfs::Dataset> ds = zfs::getDataset(dataset);
  if (!ds.ok()) return ds.error().wrap("failed to get dataset");
  raw_ = decideRaw(*ds);
  // A run in the same second as the one before gets the next free name:
  // backup_TIME-2, -3, …
  const std::string base = snapshotNameNow();
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    Result<zfs::Dataset> snap = zfs::snapshot(dataset + "@" + name);
    if (!snap.ok() && snap.error().is(ErrorCode::kExists) && n < 100) continue;
    if (!snap.ok()) return snap.error();
    out::print(strf("✓ Created local snapshot: %s@%s\n", dataset.c_str(), name.c_str()));
    return SnapshotInfo{dataset + "@" + name, snap->used};
  }
}

Status Client::CreateBookmark(const SnapshotInfo& snapshot) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = snapshot.Name.find('@', start);
    parts.push_back(snapshot.Name.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  if (parts.size() != 2) return Error("invalid snapshot name format: " + snapshot.Name);
  std::string bookmark = config_.LocalDataset + "#" + parts[1];
  std::string output;
  Status s = zfs::bookmark(snapshot.Name, bookmark, output);
  if (!s.ok()) return Error("failed to create bookmark: " + s.error().message() + ": " + output);
  out::print(strf("✓ Created bookmark: %s\n", bookmark.c_str()));
  return okStatus();
}

bool isOwnSnapshotName(std::string_view name) {
  // backup_YYYY-MM-DD_HH:MM:SS, optionally -N for a second run in one second.
  static constexpr std::string_view kForm = "backup_dddd-dd-dd_dd:dd:dd";
  if (name.size() < kForm.size()) return false;
  for (size_t i = 0; i < kForm.size(); ++i) {
    bool digit = name[i] >= '0' && name[i] <= '9';
    if (kForm[i] == 'd' ? !digit : name[i] != kForm[i]) return false;
  }
  std::string_view rest = name.substr(kForm.size());
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest[0] != '-') return false;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool Client::decideRaw(const zfs::Dataset& dataset) {
  if (config_.RawSend == Config::Raw::kNever) return false;
  auto enc = dataset.properties.find("encryption");
  bool encrypted = enc != dataset.properties.end() && enc->second != "off" && enc->second != "-";
  if (config_.RawSend == Config::Raw::kAuto && !encrypted) return false;
  out::print(encrypted ? "→ " + dataset.name +
                             " is encrypted: sending it raw (zfs send -w), so its key never leaves this machine\n"
                       : "→ Sending raw (zfs send -w): RAW_SEND=always\n");
  return true;
}

void Client::discardSnapshot(const SnapshotInfo& snapshot) {
  const std::string name = snapshot.Name.substr(snapshot.Name.find('@') + 1);
  Status d = zfs::destroySnapshots(config_.LocalDataset, {name});
  if (!d.ok()) {
    out::print("Warning: failed to destroy the snapshot of this run: " + d.error().message() + "\n");
    return;
  }
  out::print("→ Destroyed " + snapshot.Name + " (nothing of it was stored)\n");
}

void Client::PruneSnapshots() {
  const std::string& dataset = config_.LocalDataset;
  Result<std::vector<zfs::SnapshotEntry>> listed = zfs::listSnapshots(dataset);
  if (!listed.ok()) {
    out::print("Warning: failed to list local snapshots: " + listed.error().message() + "\n");
    return;
  }
  // Oldest first (by creation); only the dataset's own, only this program's.
  std::vector<std::string> own;
  for (const auto& s : *listed) {
    if (s.name.compare(0, dataset.size() + 1, dataset + "@") != 0) continue;
    std::string name = s.name.substr(dataset.size() + 1);
    if (isOwnSnapshotName(name)) own.push_back(name);
  }
  if (own.size() <= config_.KeepLocal) return;
  std::vector<std::string> doomed(own.begin(), own.end() - static_cast<std::ptrdiff_t>(config_.KeepLocal));
  Status d = zfs::destroySnapshots(dataset, doomed);
  if (!d.ok()) {
    out::print("Warning: failed to destroy older local snapshots: " + d.error().message() + "\n");
    return;
  }
  std::string names;
  for (const auto& n : doomed) names += (names.empty() ? "" : ", ") + dataset + "@" + n;
  out::print(strf("✓ Destroyed %zu older local snapshot%s (keeping the newest %u; bookmarks stay): %s\n", doomed.size(),
                  doomed.size() == 1 ? "" : "s", config_.KeepLocal, names.c_str()));
}

std::string Client::GetLastBookmark() {
  Result<std::string> listing = zfs::listBookmarks(config_.LocalDataset);
  if (!listing.ok()) return "";
  // The listing is recursive and may hold bookmarks of descendant datasets or
  // bookmarks made by other tools; only this program's own bookmarks of the
  // dataset itself describe what reached the server. Their fixed-width time
  // stamps sort in creation order, as the listing does.
  const std::string prefix = config_.LocalDataset + "#backup_";
  std::string last;
  for (std::string_view line : splitLines(trimSpace(*listing))) {
    line = trimSpace(line);
    if (line.substr(0, prefix.size()) == prefix) last = std::string(line);
  }
  return last;
}

}  // namespace floe::client
