// The stand-in against the real tool's documented behaviour: each row is one command line with the
// exit status and the texts the real OpenZFS 2.x `zfs` gives for it. Rows run in order against one
// prepared state; a row that changes the state says so.
#include <gtest/gtest.h>

#include <map>

#include "standin_util.h"

namespace zfstool {
namespace {

// One command and what it must give. Rows are filled by position, so the order of the fields
// matters, and stdinKind comes last so that most rows can leave it out. For example, {{"recv"}, 2,
// "missing snapshot argument\n", ""} wants status 2, that text somewhere in stderr, and nothing on
// stdout.
struct Row {
  std::vector<std::string> args;
  int status;
  // An empty string is a demand for silence, not a way to ignore the stream. A row therefore
  // always says something about both streams, and a stray warning on a successful command fails
  // it.
  std::string errHas;   // substring of stderr ("" = stderr must be empty)
  std::string outHas;   // substring of stdout ("" = stdout must be empty)
  const char* stdinKind = nullptr;  // nullptr: empty; "junk": 400 bytes that are no stream; "full": a valid stream
};

// Prepares the datasets that the table's rows name. GoogleTest builds a new fixture for each test,
// so changes made by the rows do not reach another test.
class ReferenceTable : public ::testing::Test {
 protected:
  void SetUp() override {
    z.ok({"create", "tank"});
    // A second pool, needed by the row that tries to bookmark a tank snapshot into a different
    // pool.
    z.ok({"create", "other"});
    z.ok({"create", "tank/fs"});
    // Gives tank/fs a child, so that destroying it without -r is refused. It also serves as the
    // bookmark target whose dataset the source snapshot does not belong to.
    z.ok({"create", "tank/fs/child"});
    // Never gets a bookmark, so listing its bookmarks shows what an empty result prints with and
    // without -H.
    z.ok({"create", "tank/empty"});
    z.write("tank/fs", "file", "hello\n");
    z.ok({"snapshot", "tank/fs@a"});
    // Written between the snapshots, so @b differs from @a. Their order matters too: sends from @a
    // to @b are valid, and the reverse is one of the refused rows.
    z.write("tank/fs", "file2", "more\n");
    z.ok({"snapshot", "tank/fs@b"});
    // Must exist before the table runs: one row expects "bookmark exists" for this name, others
    // send from it, and another copies it to tank/fs#a2.
    z.ok({"bookmark", "tank/fs@a", "tank/fs#a"});
    Result s = z.zfs({"send", "tank/fs@a"});
    // A fatal failure in SetUp keeps the test body from running, so the receive rows never work
    // with a broken stream.
    ASSERT_EQ(s.status, 0) << s.err;
    fullStream = s.out;
  }
  Standin z;
  std::string fullStream;
};

// The line that opens the usage block. Rows that append it to a message also check that the block
// follows that message directly.
const std::string kUsage = "usage:\n";

// Runs the rows from top to bottom against the one fixture state, then checks that the refused
// receives created nothing. Expectations are not fatal, so one run reports every row that differs;
// after a failed row that should have changed the state, later failures may only be its
// consequences.
TEST_F(ReferenceTable, CommandLinesGiveTheRealMessagesAndStatuses) {
  // "tank/fs@" is 8 characters, so the whole name has 258, more than the 255 a ZFS name may have.
  // The characters themselves are valid, which leaves the length as the only reason to refuse it.
  const std::string longName = "tank/fs@" + std::string(250, 'x');
  // Moving or adding a row that succeeds can break later ones. The bookmark rows create #b and
  // #a2, which the list row then expects beside #a, and a send row uses #b as its source. Near the
  // end #a2 is destroyed, and the same command is repeated to get "does not exist". Text on stderr
  // does not always mean failure: the send with a bare "a" as its source warns and still exits 0,
  // as does the empty list without -H.
  const std::vector<Row> rows = {
      // zfs get
      {{"get", "-Hp", "all", "tank/nope"}, 1, "cannot open 'tank/nope': dataset does not exist\n", ""},
      {{"get", "-Hp", "all", "nopool"}, 1, "cannot open 'nopool': dataset does not exist\n", ""},
      {{"get", "-Hp", "all", "tank/fs@nope"}, 1, "cannot open 'tank/fs@nope': dataset does not exist\n", ""},
      {{"get", "-Hp", "all", "tank/fs#nope"}, 1, "cannot open 'tank/fs#nope': no such pool or dataset\n", ""},
      {{"get", "-Hp", "all", "tank/fs@a!"}, 1, "cannot open 'tank/fs@a!': invalid character '!' in name\n", ""},
      {{"get", "-Hp", "foo", "tank/fs"}, 2, "bad property list: invalid property 'foo'\n", ""},
      {{"get", "-Hp"}, 2, "missing property argument\n", ""},
      {{"get", "-Hpq", "all", "tank/fs"}, 2, "invalid option 'q'\n", ""},
      {{"get", "-Hp", "all", "tank/fs@a"}, 0, "", "tank/fs@a\ttype\tsnapshot\t-\n"},
      {{"get", "-Hp", "all", "tank/fs@a"}, 0, "", "tank/fs@a\tused\t0\t-\n"},
      {{"get", "-Hp", "all", "tank/fs#a"}, 0, "", "tank/fs#a\ttype\tbookmark\t-\n"},
      {{"get", "-Hp", "all", "tank/fs"}, 0, "", "tank/fs\ttype\tfilesystem\t-\n"},
      {{"get", "-Hp", "all", "tank/fs"}, 0, "", "tank/fs\tsnapshot_limit\tnone\tdefault\n"},
      {{"get", "-Hp", "all", "tank/fs"}, 0, "", "tank/fs\tquota\t0\tdefault\n"},
      {{"get", "-H", "quota", "tank/fs"}, 0, "", "tank/fs\tquota\tnone\tdefault\n"},
      {{"get", "-Hp", "available", "tank/fs@a"}, 0, "", "tank/fs@a\tavailable\t-\t-\n"},
      {{"get", "-Hp", "-o", "value", "type", "tank/fs"}, 0, "", "filesystem\n"},
      {{"get", "-Hp", "all", "tank/fs", "tank/nope"}, 1, "cannot open 'tank/nope': dataset does not exist\n",
       "tank/fs\ttype\tfilesystem\t-\n"},
      // zfs snapshot
      {{"snapshot", "tank/fs@a"}, 1, "cannot create snapshot 'tank/fs@a': dataset already exists\n", ""},
      {{"snapshot", "-r", "tank/fs@a"}, 1, "dataset already exists\nno snapshots were created\n", ""},
      {{"snapshot", "tank/nofs@x"}, 2, "cannot open 'tank/nofs': dataset does not exist\n" + kUsage, ""},
      {{"snapshot", "tank/fs"}, 2, kUsage, ""},
      {{"snapshot"}, 2, kUsage, ""},
      {{"snapshot", "tank/fs@x!"}, 1, "cannot create snapshot 'tank/fs@x!': invalid character '!' in name\n", ""},
      {{"snapshot", "tank/fs@x%y"}, 1, "cannot create snapshot 'tank/fs@x%y': invalid character % in name\n", ""},
      {{"snapshot", "tank/fs@"}, 1, "empty component or misplaced '@' or '#' delimiter in name\n", ""},
      {{"snapshot", "tank/fs@a@b"}, 1, "multiple '@' and/or '#' delimiters in name\n", ""},
      {{"snapshot", "tank/fs@a#b"}, 1, "multiple '@' and/or '#' delimiters in name\n", ""},
      {{"snapshot", "tank/fs@a/b"}, 1, "trailing slash in name\n", ""},
      {{"snapshot", "tank/fs@."}, 1, "self reference, '.' is found in name\n", ""},
      {{"snapshot", "tank/fs@.."}, 1, "parent reference, '..' is found in name\n", ""},
      {{"snapshot", longName}, 1, "name is too long\n", ""},
      // Changes the state: tank/fs@ok name:-_. exists from here on.
      {{"snapshot", "tank/fs@ok name:-_."}, 0, "", ""},
      // zfs bookmark
      {{"bookmark", "tank/fs", "tank/fs#x"}, 2, "invalid source name 'tank/fs': must contain a '@' or '#'\n" + kUsage, ""},
      {{"bookmark", "tank/fs@a", "tank/fs@x"}, 2, "invalid bookmark name 'tank/fs@x': must contain a '#'\n" + kUsage, ""},
      {{"bookmark", "@a", "#x"}, 2, "either source or bookmark must be specified as full dataset pathsusage:\n", ""},
      {{"bookmark", "tank/fs@nope", "tank/fs#x"}, 2, "cannot open 'tank/fs@nope': dataset does not exist\n" + kUsage, ""},
      {{"bookmark", "tank/fs@a", "tank/fs#a"}, 1, "cannot create bookmark 'tank/fs#a': bookmark exists\n", ""},
      {{"bookmark", "tank/fs@a", "tank/fs#bad!"}, 1, "cannot create bookmark 'tank/fs#bad!': invalid argument\n", ""},
      {{"bookmark", "tank/fs@a", "tank/fs/child#x"}, 1,
       "cannot create bookmark 'tank/fs/child#x': source is not an ancestor of the new bookmark's dataset\n", ""},
      {{"bookmark", "tank/fs@a", "other#x"}, 1, "cannot create bookmark 'other#x': bookmark is in a different pool\n", ""},
      // Changes the state: tank/fs#b (short name expanded from the source) and tank/fs#a2 (copied from a bookmark).
      {{"bookmark", "tank/fs@b", "#b"}, 0, "", ""},
      {{"bookmark", "tank/fs#a", "tank/fs#a2"}, 0, "", ""},
      // zfs list
      {{"list", "-t", "bookmark", "-o", "name", "-H", "-r", "tank/nope"}, 1, "cannot open 'tank/nope': dataset does not exist\n", ""},
      {{"list", "-t", "bookmark", "-o", "name", "-H", "-r", "tank/empty"}, 0, "", ""},
      {{"list", "-t", "bookmark", "-o", "name", "-r", "tank/empty"}, 0, "no datasets available\n", ""},
      {{"list", "-t", "bookmark", "-o", "name", "-H", "-r", "tank/fs"}, 0, "", "tank/fs#a\ntank/fs#a2\ntank/fs#b\n"},
      // zfs send
      {{"send"}, 2, "missing snapshot argument\n" + kUsage, ""},
      {{"send", "tank/fs@a", "tank/fs@b"}, 2, "too many arguments\n", ""},
      {{"send", "tank/fs@nope"}, 1, "cannot open 'tank/fs@nope': dataset does not exist\n", ""},
      {{"send", "tank/nofs@a"}, 1, "cannot open 'tank/nofs@a': dataset does not exist\n", ""},
      {{"send", "-i", "@b", "tank/fs@a"}, 1, "warning: cannot send 'tank/fs@a': not an earlier snapshot from the same fs\n", ""},
      {{"send", "-i", "@a", "tank/fs@a"}, 1, "warning: cannot send 'tank/fs@a': not an earlier snapshot from the same fs\n", ""},
      {{"send", "-i", "#b", "tank/fs@b"}, 1, "warning: cannot send 'tank/fs@b': not an earlier snapshot from the same fs\n", ""},
      {{"send", "-i", "@nope", "tank/fs@b"}, 1, "cannot open 'tank/fs@nope': dataset does not exist\n", ""},
      {{"send", "-i", "#nope", "tank/fs@b"}, 1,
       "warning: cannot send 'tank/fs@b': incremental source (tank/fs#nope) does not exist\n", ""},
      {{"send", "-n", "-i", "a", "tank/fs@b"}, 0,
       "Warning: incremental source didn't specify type, assuming snapshot. Use '@' or '#' prefix to avoid ambiguity.\n", ""},
      {{"send", "-I", "#a", "tank/fs@b"}, 1, "Error: multiple snapshots cannot be sent from a bookmark.\n", ""},
      {{"send", "-nP", "tank/fs@a"}, 0, "", "full\ttank/fs@a\t"},
      {{"send", "-nP", "tank/fs@a"}, 0, "", "\nsize\t"},
      {{"send", "-nP", "-i", "#a", "tank/fs@b"}, 0, "", "incremental\ttank/fs#a\ttank/fs@b\t"},
      {{"send", "-nP", "-i", "tank/fs@a", "tank/fs@b"}, 0, "", "incremental\ttank/fs@a\ttank/fs@b\t"},
      {{"send", "-nv", "tank/fs@a"}, 0, "", "full send of tank/fs@a estimated size is "},
      // zfs receive (stdin is empty unless the row says otherwise)
      {{"recv", "tank/r"}, 1, "cannot receive: failed to read from stream\n", ""},
      {{"receive", "-F", "tank/r"}, 1, "cannot receive: failed to read from stream\n", ""},
      {{"recv", "tank/r"}, 1, "cannot receive: invalid stream (bad magic number)\n", "", "junk"},
      {{"recv"}, 2, "missing snapshot argument\n", ""},
      {{"recv", "-o", "canmount", "tank/r"}, 2, "missing '=' for property=value argument\n", ""},
      {{"recv", "-x", "mountpoint", "-x", "mountpoint", "tank/r"}, 2, "property 'mountpoint' specified multiple times\n", ""},
      {{"recv", "-o", "used=5", "tank/r"}, 1, "cannot receive: invalid property 'used'\n", "", "full"},
      {{"recv", "tank/fs"}, 1, "cannot receive new filesystem stream: destination 'tank/fs' exists\nmust specify -F to overwrite it\n", "", "full"},
      {{"recv", "-F", "tank/fs"}, 1,
       "cannot receive new filesystem stream: destination has snapshots (eg. tank/fs@a)\nmust destroy them to overwrite it\n", "", "full"},
      {{"recv", "tank/no/such"}, 1,
       "cannot open 'tank/no': dataset does not exist\ncannot receive new filesystem stream: unable to restore to destination\n", "", "full"},
      {{"recv", "nopool"}, 1, "cannot receive new filesystem stream: destination 'nopool' does not exist\n", "", "full"},
      {{"recv", "tank/r@bad!"}, 1, "cannot receive new filesystem stream: invalid name\n", "", "full"},
      // zfs destroy
      {{"destroy", "tank/nofs@a"}, 1, "cannot open 'tank/nofs': dataset does not exist\n", ""},
      {{"destroy", "tank/fs@nope"}, 1, "could not find any snapshots to destroy; check snapshot names.\n", ""},
      {{"destroy", "tank/fs#nope"}, 1, "bookmark 'tank/fs#nope' does not exist.\n", ""},
      {{"destroy", "-n", "tank/fs#a"}, 255, "dryrun is not supported with bookmark\n", ""},
      {{"destroy", "-r", "tank/fs#a"}, 255, "recursive is not supported with bookmark\n", ""},
      {{"destroy", "tank"}, 1, "cannot destroy 'tank': operation does not apply to pools\n", ""},
      {{"destroy", "tank/fs"}, 1, "cannot destroy 'tank/fs': filesystem has children\nuse '-r' to destroy the following datasets:\n", ""},
      {{"destroy", "-nv", "tank/fs@a"}, 0, "", "would destroy tank/fs@a\n"},
      // Changes the state: tank/fs#a2 and tank/fs@ok name:-_. are gone.
      {{"destroy", "tank/fs#a2"}, 0, "", ""},
      {{"destroy", "tank/fs@ok name:-_."}, 0, "", ""},
      {{"destroy", "tank/fs#a2"}, 1, "bookmark 'tank/fs#a2' does not exist.\n", ""},
      // the command itself
      {{}, 2, "usage: zfs command args ...\n", ""},
      {{"frobnicate"}, 2, "unrecognized command 'frobnicate'\n", ""},
  };
  for (const auto& row : rows) {
    std::string line = "zfs";
    // Quotes each argument so that a failure message shows where it begins and ends, as in
    // 'tank/fs@ok name:-_.', which contains a space.
    for (const auto& a : row.args) line += " '" + a + "'";
    std::optional<std::string> input;
    // The pointer is tested first because a std::string must not be built from null. Junk has to
    // contain bytes: with empty input recv reports a failed read, and only with content does it
    // get as far as the bad magic number.
    if (row.stdinKind && std::string(row.stdinKind) == "junk") input = std::string(400, 'x');
    // The same stream serves several rows. Each of them expects status 1, so none should leave a
    // dataset that changes the next row's result.
    if (row.stdinKind && std::string(row.stdinKind) == "full") input = fullStream;
    Result r = z.zfs(row.args, input);
    EXPECT_EQ(r.status, row.status) << line << "\nstderr: " << r.err;
    // The empty case needs its own comparison, because find("") succeeds at position 0 in any
    // string and would accept any output.
    if (row.errHas.empty())
      EXPECT_EQ(r.err, "") << line;
    else
      EXPECT_NE(r.err.find(row.errHas), std::string::npos) << line << "\nstderr: " << r.err;
    // Checked separately from stderr because a command can fill both: get on tank/fs and tank/nope
    // prints the properties of the first and an error for the second.
    if (row.outHas.empty())
      EXPECT_EQ(r.out, "") << line;
    else
      EXPECT_NE(r.out.find(row.outHas), std::string::npos) << line << "\nstdout: " << r.out;
    // Usage errors always end in the usage block.
    if (row.status == 2) {
      // Looks for the bare word, not kUsage, because the row without arguments expects "usage: zfs
      // command args ...", where no line break follows the colon. Rows that list only the first
      // message, such as "invalid option 'q'", have their usage text checked here.
      EXPECT_NE(r.err.find("usage"), std::string::npos) << line;
    }
  }
  // None of the failing receives left a dataset behind.
  EXPECT_EQ(z.zfs({"get", "-Hp", "type", "tank/r"}).status, 1);
  // The parent that was missing for tank/no/such; the refused receive must not have created it on
  // the way. Status 1 is what get gives for a dataset that does not exist.
  EXPECT_EQ(z.zfs({"get", "-Hp", "type", "tank/no"}).status, 1);
}

// Starts the program directly through Process instead of a Standin, so the test itself decides
// what the environment holds.
TEST(StandinRoot, MissingRootVariableIsAClearError) {
  floe::testing::ProcessOptions po;
  po.argv = {zfsBin(), "get", "-Hp", "all", "tank"};
  // Removed explicitly, because the child otherwise inherits the test's environment, where the
  // variable may be set.
  po.unsetEnv = {"ZFS_STANDIN_ROOT"};
  floe::testing::Process p(po);
  auto st = p.wait();
  // wait() gives nullopt if the program is still running at the timeout, and the next line may not
  // dereference that.
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 1);
  // The message must name the variable, so the exit status of 1 cannot come from some other error,
  // such as a missing dataset.
  EXPECT_NE(p.stderrText().find("ZFS_STANDIN_ROOT is not set"), std::string::npos) << p.stderrText();
}

}  // namespace
}  // namespace zfstool
