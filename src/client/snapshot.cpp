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
  std::string name = snapshotNameNow();
  Result<zfs::Dataset> snap = zfs::snapshot(dataset + "@" + name);
  if (!snap.ok()) return snap.error().wrap("failed to create snapshot");
  out::print(strf("✓ Created local snapshot: %s@%s\n", dataset.c_str(), name.c_str()));
  return SnapshotInfo{dataset + "@" + name, snap->used};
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
