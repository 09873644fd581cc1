// User properties (names with a ':'): set on filesystems and snapshots, inherited down the tree and
// from a filesystem to its snapshots, removed by inherit, carried by snapshot -o and recv -o, and
// kept in the state through every other command.
#include <gtest/gtest.h>

#include "standin_util.h"

namespace zfstool {
namespace {

class UserProperties : public ::testing::Test {
 protected:
  void SetUp() override {
    z.ok({"create", "tank"});
    z.ok({"create", "tank/fs"});
    z.ok({"create", "tank/fs/child"});
    z.write("tank/fs", "f", "data\n");
    z.ok({"snapshot", "tank/fs@a"});
  }

  // NAME\tPROP\tVALUE\tSOURCE of one property.
  std::string line(const std::string& name, const std::string& prop) const {
    return z.ok({"get", "-H", prop, name});
  }

  Standin z;
};

TEST_F(UserProperties, SourcesFollowTheTreeAndTheSnapshotsFilesystem) {
  z.ok({"set", "floe:client=c1", "floe:note=two words", "tank"});
  z.ok({"set", "floe:client=c2", "tank/fs"});
  z.ok({"set", "floe:record=r1", "floe:client=c3", "tank/fs@a"});
  struct Case {
    std::string name, prop, expect;
  };
  const std::vector<Case> cases = {
      {"tank", "floe:client", "tank\tfloe:client\tc1\tlocal\n"},
      {"tank/fs", "floe:client", "tank/fs\tfloe:client\tc2\tlocal\n"},
      {"tank/fs/child", "floe:client", "tank/fs/child\tfloe:client\tc2\tinherited from tank/fs\n"},
      {"tank/fs/child", "floe:note", "tank/fs/child\tfloe:note\ttwo words\tinherited from tank\n"},
      {"tank/fs@a", "floe:client", "tank/fs@a\tfloe:client\tc3\tlocal\n"},
      {"tank/fs@a", "floe:record", "tank/fs@a\tfloe:record\tr1\tlocal\n"},
      {"tank/fs@a", "floe:note", "tank/fs@a\tfloe:note\ttwo words\tinherited from tank\n"},
      {"tank/fs", "floe:record", "tank/fs\tfloe:record\t-\t-\n"},
      {"tank/fs@a", "floe:unset", "tank/fs@a\tfloe:unset\t-\t-\n"},
      {"tank/fs#none", "floe:client", ""},
  };
  z.ok({"bookmark", "tank/fs@a", "tank/fs#none"});
  for (const auto& c : cases) {
    if (c.expect.empty()) {
      // Bookmarks hold no properties of their own.
      EXPECT_EQ(line(c.name, c.prop), c.name + "\t" + c.prop + "\t-\t-\n");
      continue;
    }
    EXPECT_EQ(line(c.name, c.prop), c.expect) << c.name << " " << c.prop;
  }
  // `get all` lists them after every native property, own and inherited ones alike.
  std::vector<std::string> all = lines(z.ok({"get", "-H", "all", "tank/fs@a"}));
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[all.size() - 3], "tank/fs@a\tfloe:client\tc3\tlocal");
  EXPECT_EQ(all[all.size() - 2], "tank/fs@a\tfloe:note\ttwo words\tinherited from tank");
  EXPECT_EQ(all[all.size() - 1], "tank/fs@a\tfloe:record\tr1\tlocal");
  EXPECT_EQ(z.ok({"get", "-H", "-s", "local", "-o", "property,value", "all", "tank/fs@a"}),
            "floe:client\tc3\nfloe:record\tr1\n");
  // As list columns, with '-' where a property is not set.
  EXPECT_EQ(z.ok({"list", "-H", "-o", "name,floe:record,floe:client", "-t", "filesystem,snapshot", "-r", "tank/fs"}),
            "tank/fs\t-\tc2\ntank/fs@a\tr1\tc3\ntank/fs/child\t-\tc2\n");
}

TEST_F(UserProperties, InheritRemovesThemAlsoRecursively) {
  z.ok({"set", "floe:x=top", "tank"});
  z.ok({"set", "floe:x=fs", "tank/fs"});
  z.ok({"set", "floe:x=child", "tank/fs/child"});
  z.ok({"set", "floe:x=snap", "tank/fs@a"});
  z.ok({"inherit", "floe:x", "tank/fs@a"});
  EXPECT_EQ(line("tank/fs@a", "floe:x"), "tank/fs@a\tfloe:x\tfs\tinherited from tank/fs\n");
  z.ok({"inherit", "floe:x", "tank/fs"});
  EXPECT_EQ(line("tank/fs@a", "floe:x"), "tank/fs@a\tfloe:x\ttop\tinherited from tank\n");
  EXPECT_EQ(line("tank/fs/child", "floe:x"), "tank/fs/child\tfloe:x\tchild\tlocal\n");
  // Removing what is not set is no error.
  z.ok({"inherit", "floe:x", "tank/fs"});
  z.ok({"set", "floe:x=snap", "tank/fs@a"});
  z.ok({"inherit", "-r", "floe:x", "tank"});
  for (const std::string n : {"tank", "tank/fs", "tank/fs@a", "tank/fs/child"})
    EXPECT_EQ(line(n, "floe:x"), n + "\tfloe:x\t-\t-\n");
}

TEST_F(UserProperties, SnapshotAndReceiveOptionsSetThem) {
  z.ok({"snapshot", "-r", "-o", "floe:batch=7", "-o", "floe:who=test", "tank/fs@b"});
  for (const std::string n : {"tank/fs@b", "tank/fs/child@b"}) {
    EXPECT_EQ(line(n, "floe:batch"), n + "\tfloe:batch\t7\tlocal\n");
    EXPECT_EQ(line(n, "floe:who"), n + "\tfloe:who\ttest\tlocal\n");
  }
  EXPECT_EQ(line("tank/fs", "floe:batch"), "tank/fs\tfloe:batch\t-\t-\n");
  // A plain stream carries no properties: the received snapshot has none, the -o one lands on the
  // received filesystem and its snapshot inherits it.
  Result s = z.zfs({"send", "tank/fs@b"});
  ASSERT_EQ(s.status, 0) << s.err;
  z.ok({"recv", "-u", "-o", "floe:client=c9", "tank/copy@k1"}, s.out);
  EXPECT_EQ(line("tank/copy", "floe:client"), "tank/copy\tfloe:client\tc9\tlocal\n");
  EXPECT_EQ(line("tank/copy@k1", "floe:client"), "tank/copy@k1\tfloe:client\tc9\tinherited from tank/copy\n");
  EXPECT_EQ(line("tank/copy@k1", "floe:batch"), "tank/copy@k1\tfloe:batch\t-\t-\n");
}

// What the server relies on: a snapshot's record kept in its properties through everything else
// done to the pool, and gone with the snapshot.
TEST_F(UserProperties, KeptThroughOtherCommandsAndGoneWithTheirSnapshot) {
  const std::string value(8191, 'v');
  z.ok({"set", "floe:stored=yes", "floe:big=" + value, "tank/fs@a"});
  z.write("tank/fs", "g", "more\n");
  z.ok({"snapshot", "tank/fs@b"});
  z.ok({"bookmark", "tank/fs@a", "tank/fs#a"});
  Result inc = z.zfs({"send", "-i", "@a", "tank/fs@b"});
  ASSERT_EQ(inc.status, 0);
  Result full = z.zfs({"send", "tank/fs@a"});
  z.ok({"recv", "tank/copy"}, full.out);
  z.ok({"recv", "tank/copy"}, inc.out);
  z.ok({"set", "floe:stored=again", "tank/copy@a"});
  z.ok({"rollback", "-r", "tank/copy@a"});
  z.ok({"set", "readonly=on", "tank/fs"});
  z.ok({"destroy", "tank/fs@b"});
  EXPECT_EQ(line("tank/fs@a", "floe:stored"), "tank/fs@a\tfloe:stored\tyes\tlocal\n");
  EXPECT_EQ(z.prop("tank/fs@a", "floe:big"), value);
  EXPECT_EQ(line("tank/copy@a", "floe:stored"), "tank/copy@a\tfloe:stored\tagain\tlocal\n");
  z.ok({"destroy", "tank/fs@a"});
  z.ok({"snapshot", "tank/fs@a"});
  EXPECT_EQ(line("tank/fs@a", "floe:stored"), "tank/fs@a\tfloe:stored\t-\t-\n");
}

TEST_F(UserProperties, CommandLinesGiveTheRealMessages) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string errHas;
  };
  const std::string longName = "floe:" + std::string(251, 'n');  // 256 bytes: one too many
  const std::string okName = "floe:" + std::string(250, 'n');
  const std::vector<Row> rows = {
      {{"set", "Floe:x=1", "tank/fs"}, 1, "cannot set property for 'tank/fs': invalid property 'Floe:x'\n"},
      {{"set", "floe:x!=1", "tank/fs"}, 1, "cannot set property for 'tank/fs': invalid property 'floe:x!'\n"},
      {{"set", "nocolon=1", "tank/fs"}, 1, "cannot set property for 'tank/fs': invalid property 'nocolon'\n"},
      {{"set", longName + "=1", "tank/fs"}, 1, "cannot set property for 'tank/fs': property name '" + longName + "' is too long\n"},
      {{"set", okName + "=1", "tank/fs"}, 0, ""},
      {{"set", "floe:v=" + std::string(8192, 'x'), "tank/fs"}, 1, "property value 'floe:v' is too long\n"},
      {{"set", "mountpoint=/x", "tank/fs@a"}, 1, "cannot set property for 'tank/fs@a': this property can not be modified for snapshots\n"},
      {{"set", "floe:ok=1", "mountpoint=/x", "tank/fs@a"}, 1, "this property can not be modified for snapshots\n"},
      {{"set", "floe:x=1", "tank/fs#a"}, 1, "cannot open 'tank/fs#a': bookmark delimiter '#' is not expected here\n"},
      {{"set", "floe:x=1", "floe:x=2", "tank/fs"}, 2, "property 'floe:x' specified multiple times\n"},
      {{"set", "floe:x=1", "tank/nope", "tank/fs"}, 1, "cannot open 'tank/nope': dataset does not exist\n"},
      {{"snapshot", "-o", "mountpoint=/x", "tank/fs@x"}, 1, "cannot create snapshots : this property can not be modified for snapshots\n"},
      {{"snapshot", "-o", "Bad:x=1", "tank/fs@x"}, 1, "invalid property 'Bad:x'\n"},
      {{"snapshot", "-o", "floe:x", "tank/fs@x"}, 1, "missing '=' for property=value argument\n"},
      {{"snapshot", "-o", "floe:x=1", "-o", "floe:x=2", "tank/fs@x"}, 1, "property 'floe:x' specified multiple times\n"},
      {{"inherit", "floe:x"}, 2, "missing dataset argument\n"},
      {{"inherit"}, 2, "missing property argument\n"},
      {{"inherit", "Bad:x", "tank/fs"}, 2, "invalid property 'Bad:x'\n"},
      {{"inherit", "used", "tank/fs"}, 1, "used property is read-only\n"},
      {{"inherit", "quota", "tank/fs"}, 1, "'quota' property cannot be inherited\nuse 'zfs set quota=none' to clear\n"},
      {{"inherit", "canmount", "tank/fs"}, 1, "'canmount' property cannot be inherited\n"},
      {{"inherit", "atime", "tank/fs@a"}, 1, "cannot inherit atime for 'tank/fs@a': property does not apply to datasets of this type\n"},
      {{"inherit", "floe:x", "tank/nope"}, 1, "cannot open 'tank/nope': dataset does not exist\n"},
      {{"recv", "-o", "floe:v=" + std::string(8192, 'x'), "tank/r"}, 1, "cannot receive: property value 'floe:v' is too long\n"},
  };
  Result s = z.zfs({"send", "tank/fs@a"});
  std::string before = z.ok({"get", "-H", "-s", "local", "all", "tank/fs", "tank/fs@a"});
  for (const auto& row : rows) {
    std::string cmd;
    for (const auto& a : row.args) cmd += " " + a.substr(0, 40);
    Result r = z.zfs(row.args, row.args[0] == "recv" ? std::optional<std::string>(s.out) : std::nullopt);
    EXPECT_EQ(r.status, row.status) << cmd << "\n" << r.err;
    if (row.errHas.empty())
      EXPECT_EQ(r.err, "") << cmd;
    else
      EXPECT_NE(r.err.find(row.errHas), std::string::npos) << cmd << "\nstderr: " << r.err;
  }
  // Refused rows changed nothing, not even the pairs before a bad one; the two accepted sets are there.
  EXPECT_EQ(before, "");
  EXPECT_EQ(z.ok({"get", "-H", "-s", "local", "all", "tank/fs", "tank/fs@a"}),
            "tank/fs\t" + okName + "\t1\tlocal\ntank/fs\tfloe:x\t1\tlocal\n");
}

}  // namespace
}  // namespace zfstool
