// What `zfs get` and `zfs list` report about the objects the stand-in keeps.
#include <filesystem>

#include "standin_util.h"

namespace zfstool {
namespace {

namespace fs = std::filesystem;

// Turns the tab-separated output into a map from property to value, leaving out the source column.
// Empty fields are kept, so "a\t\tb" splits into three. Looking up an absent property with []
// gives "" and adds it to the map, so tests of absence use count() instead.
std::map<std::string, std::string> props(const Standin& z, const std::string& name) {
  std::map<std::string, std::string> out;
  for (const auto& line : lines(z.ok({"get", "-Hp", "all", name}))) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    EXPECT_EQ(f.size(), 4u) << line;
    EXPECT_EQ(f[0], name) << line;
    // EXPECT_EQ does not stop the function, so the size is checked again before the fields are
    // used.
    if (f.size() == 4) out[f[1]] = f[2];
  }
  return out;
}

// Follows one file through two snapshots, a bookmark and a child dataset. The sizes 1000, 300 and
// 50 differ so that each sum shows which bytes were counted.
TEST(Properties, SpaceGuidsAndTxgsFollowTheRealRules) {
  Standin z;
  z.ok({"create", "-p", "tank/fs/deep"});
  z.write("tank/fs", "f", std::string(1000, 'a'));
  auto fsBefore = props(z, "tank/fs");
  EXPECT_EQ(fsBefore["type"], "filesystem");
  EXPECT_EQ(fsBefore["referenced"], "1000");
  EXPECT_EQ(fsBefore["written"], "1000");
  EXPECT_EQ(fsBefore.count("snapshots_changed"), 0u);

  z.ok({"snapshot", "tank/fs@one"});
  auto s1 = props(z, "tank/fs@one");
  auto fs1 = props(z, "tank/fs");
  EXPECT_EQ(s1["type"], "snapshot");
  // The live filesystem still shares these 1000 bytes, so destroying the snapshot would free
  // nothing.
  EXPECT_EQ(s1["used"], "0");
  EXPECT_EQ(s1["referenced"], "1000");
  EXPECT_EQ(s1["written"], "1000");
  // For a filesystem, written counts from its latest snapshot, and nothing has changed since.
  EXPECT_EQ(fs1["written"], "0");
  EXPECT_EQ(s1.count("available"), 0u);
  EXPECT_EQ(s1.count("mountpoint"), 0u);
  EXPECT_NE(s1["guid"], fs1["guid"]);
  // Compared as numbers, because as text "10" would sort before "9".
  EXPECT_LT(std::stoull(fs1["createtxg"]), std::stoull(s1["createtxg"]));
  EXPECT_EQ(fs1["snapshots_changed"], s1["creation"]);

  // Rewriting the file moves its old bytes to the snapshot alone.
  z.write("tank/fs", "f", std::string(300, 'b'));
  auto s1b = props(z, "tank/fs@one");
  auto fs2 = props(z, "tank/fs");
  EXPECT_EQ(s1b["used"], "1000");
  EXPECT_EQ(fs2["written"], "300");
  EXPECT_EQ(fs2["usedbysnapshots"], "1000");
  // 300 live bytes plus the 1000 that only the snapshot holds; the child is still empty.
  EXPECT_EQ(fs2["used"], "1300");

  z.ok({"snapshot", "tank/fs@two"});
  auto s2 = props(z, "tank/fs@two");
  // A snapshot's written counts from the snapshot before it, so this is the 300 new bytes.
  EXPECT_EQ(s2["written"], "300");
  EXPECT_LT(std::stoull(s1["createtxg"]), std::stoull(s2["createtxg"]));

  z.ok({"bookmark", "tank/fs@two", "tank/fs#two"});
  auto b = props(z, "tank/fs#two");
  // Must come before the lookups below, since [] would add an entry for a missing property and
  // change the size.
  EXPECT_EQ(b.size(), 6u);
  EXPECT_EQ(b["type"], "bookmark");
  EXPECT_EQ(b["guid"], s2["guid"]);
  EXPECT_EQ(b["createtxg"], s2["createtxg"]);
  EXPECT_EQ(b["creation"], s2["creation"]);
  EXPECT_EQ(b["referenced"], s2["referenced"]);

  // Children count towards the parent's used; a child's folder is not the parent's content.
  z.write("tank/fs/deep", "g", std::string(50, 'c'));
  auto fs3 = props(z, "tank/fs");
  // The child's 50 bytes appear here, while referenced stays at the parent's own 300.
  EXPECT_EQ(fs3["usedbychildren"], "50");
  EXPECT_EQ(fs3["referenced"], "300");
  EXPECT_EQ(fs3["written"], "0");
  // Human values without -p.
  Result h = z.zfs({"get", "-H", "referenced,compressratio", "tank/fs"});
  EXPECT_EQ(h.out, "tank/fs\treferenced\t300B\t-\ntank/fs\tcompressratio\t1.00x\t-\n");
}

// Covers the source column for values that are local, inherited, default and not set at all.
TEST(Properties, LocalAndInheritedSources) {
  Standin z;
  z.ok({"create", "tank"});
  z.ok({"create", "-o", "readonly=on", "-o", "com.example:note=hi", "tank/a"});
  z.ok({"create", "tank/a/b"});
  // Results come in the order the datasets were named, not in tree order.
  EXPECT_EQ(z.ok({"get", "-H", "readonly", "tank/a", "tank/a/b", "tank"}),
            "tank/a\treadonly\ton\tlocal\ntank/a/b\treadonly\ton\tinherited from tank/a\ntank\treadonly\toff\tdefault\n");
  EXPECT_EQ(z.ok({"get", "-H", "com.example:note", "tank/a/b"}), "tank/a/b\tcom.example:note\thi\tinherited from tank/a\n");
  EXPECT_EQ(z.ok({"get", "-H", "com.example:none", "tank/a/b"}), "tank/a/b\tcom.example:none\t-\t-\n");
  z.ok({"set", "mountpoint=/srv/a", "tank/a"});
  // An inherited mountpoint is extended by the path below the dataset that set it: /srv/a plus /b.
  EXPECT_EQ(z.ok({"get", "-H", "mountpoint", "tank/a/b"}), "tank/a/b\tmountpoint\t/srv/a/b\tinherited from tank/a\n");
}

TEST(Listing, BookmarksInByteOrderOfTheirFullNamesWithDescendants) {
  Standin z;
  z.ok({"create", "-p", "tank/fs/child"});
  // Shares the prefix "tank/fs" without being a descendant, so a recursive listing of tank/fs must
  // leave it out.
  z.ok({"create", "tank/fsx"});
  z.ok({"snapshot", "-r", "tank@s"});
  // Created out of order, so that the listing below cannot pass by repeating creation order.
  for (const auto& bm : {"tank/fs#bm2", "tank/fs#bm10", "tank/fs#Zed", "tank/fs#a"}) z.ok({"bookmark", "tank/fs@s", bm});
  z.ok({"bookmark", "tank/fs/child@s", "tank/fs/child#x"});
  z.ok({"bookmark", "tank/fsx@s", "tank/fsx#a"});
  // '#' sorts before '/', which puts the dataset's own bookmarks ahead of the child's. Capitals
  // come before small letters, and "bm10" comes before "bm2" because '1' is less than '2'.
  EXPECT_EQ(z.ok({"list", "-t", "bookmark", "-o", "name", "-H", "-r", "tank/fs"}),
            "tank/fs#Zed\ntank/fs#a\ntank/fs#bm10\ntank/fs#bm2\ntank/fs/child#x\n");
  // Without -r only the dataset's own.
  EXPECT_EQ(z.ok({"list", "-t", "bookmark", "-o", "name", "-H", "tank/fs/child"}), "tank/fs/child#x\n");
  // Snapshots go by createtxg, not by name.
  z.ok({"snapshot", "tank/fs@a-later"});
  // The child is named first and is also covered by -r on tank/fs, yet the output follows tree
  // order and lists it once. By name "a-later" would come before "s".
  EXPECT_EQ(z.ok({"list", "-t", "snapshot", "-o", "name", "-H", "-r", "tank/fs/child", "tank/fs"}),
            "tank/fs@s\ntank/fs@a-later\ntank/fs/child@s\n");
  // Destroying a snapshot keeps its bookmarks.
  z.ok({"destroy", "tank/fs/child@s"});
  EXPECT_EQ(z.ok({"list", "-t", "bookmark", "-o", "name", "-H", "-r", "tank/fs/child"}), "tank/fs/child#x\n");
}

TEST(Rollback, RestoresTheSnapshotsFiles) {
  Standin z;
  z.ok({"create", "-p", "tank/fs"});
  z.write("tank/fs", "f", "one");
  z.ok({"snapshot", "tank/fs@one"});
  z.write("tank/fs", "f", "two");
  // Absent from the snapshot, so the rollback has to remove this file as well as restore the
  // changed one.
  z.write("tank/fs", "g", "new");
  z.ok({"rollback", "tank/fs@one"});
  EXPECT_EQ(floe::testing::readFile(z.path("tank/fs") + "/f"), "one");
  EXPECT_FALSE(fs::exists(z.path("tank/fs") + "/g"));
  // The frozen copy never changed.
  EXPECT_EQ(floe::testing::readFile(z.path("tank/fs@one") + "/f"), "one");
}

}  // namespace
}  // namespace zfstool
