// The zfs command operations against a scripted tool: command lines, the
// "%s: %q => %s" failure text, the used value, and what runs after a failure.
#include "common/zfs.h"

#include <gtest/gtest.h>

#include "storage/fake_tool.h"

namespace floe {
namespace {

using testing::FakeTool;

// The script sees the arguments after the tool's own name, so $1 is "get" and $4 is the dataset.
// The message holds the exit status, the quoted command line and then stderr as written, with its
// final newline.
TEST(ZfsOps, FailedPropertyReadNamesExitCommandAndStderr) {
  FakeTool tool("echo \"cannot open '$4': dataset does not exist\" >&2; exit 1");
  auto r = zfs::getDataset("tank/x@y");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "exit status 1: \"" + tool.path() +
                                     " zfs get -Hp all tank/x@y\" => cannot open 'tank/x@y': dataset does not exist\n");
}

TEST(ZfsOps, CommandLineIsQuotedWithEscapes) {
  FakeTool tool("echo 'bad name' >&2; exit 2");
  // The name holds a real quote and a real tab. In the message they appear as \" and \t, so the
  // quoted command line stays on one line and its end can be told from its content.
  auto r = zfs::getDataset("tank/a\"b\tc");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "exit status 2: \"" + tool.path() + " zfs get -Hp all tank/a\\\"b\\tc\" => bad name\n");
}

TEST(ZfsOps, MissingToolFailsEveryOperationWithTheLookupError) {
  testing::TempDir empty;
  // With PATH naming an empty directory the lookup fails before anything runs, so the messages
  // carry the lookup error where an exit status would stand.
  testing::ScopedEnv path("PATH", empty.path());
  const std::string notFound = "exec: \"zfs\": executable file not found in $PATH";
  auto get = zfs::getDataset("tank/x");
  ASSERT_FALSE(get.ok());
  // Without a resolved path the command line starts with the bare name, followed by the argument
  // list that itself begins with "zfs", hence the doubled word. Nothing ran, so no stderr follows
  // the arrow.
  EXPECT_EQ(get.error().message(), notFound + ": \"zfs zfs get -Hp all tank/x\" => ");
  Status d = zfs::destroy("tank/x@y");
  ASSERT_FALSE(d.ok());
  // The message names the get command because destroy reads the properties first and stops when
  // that fails.
  EXPECT_EQ(d.error().message(), notFound + ": \"zfs zfs get -Hp all tank/x@y\" => ");
  auto s = zfs::send("tank/x@y");
  ASSERT_FALSE(s.ok());
  // Unlike the property read, send and bookmark return the lookup error alone, with no command
  // line added.
  EXPECT_EQ(s.error().message(), notFound);
  std::string out;
  Status b = zfs::bookmark("tank/x@y", "tank/x#y", out);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), notFound);
}

// A lone "-" counts as 0 and a leading plus sign is accepted, while suffixes and fractions are
// refused. The last two rows sit on either side of the limit: INT64_MAX parses and one more is out
// of range.
TEST(ZfsOps, UsedValueIsParsedAsDecimalBytes) {
  struct Case {
    const char* used;
    bool ok;
    int64_t value;
    const char* error;
  } cases[] = {
      {"0", true, 0, ""},
      {"123456789012", true, 123456789012, ""},
      {"-", true, 0, ""},
      {"+7", true, 7, ""},
      {"abc", false, 0, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"12K", false, 0, "strconv.ParseInt: parsing \"12K\": invalid syntax"},
      {"1.5", false, 0, "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"--", false, 0, "strconv.ParseInt: parsing \"--\": invalid syntax"},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"9223372036854775808", false, 0, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
  };
  for (const auto& c : cases) {
    // The doubled backslashes reach the script as \t and \n, which its printf turns into tabs and
    // line ends. The used row sits between two others, so the checks on type and creation show
    // that rows on both sides of it are kept.
    FakeTool tool(std::string("printf 'tank/x\\ttype\\tfilesystem\\t-\\ntank/x\\tused\\t") + c.used +
                  "\\t-\\ntank/x\\tcreation\\t1700000000\\t-\\n'");
    auto r = zfs::getDataset("tank/x");
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.used << ": " << r.error().message();
      EXPECT_EQ(r->used, c.value) << c.used;
      EXPECT_EQ(r->properties.at("type"), "filesystem");
      EXPECT_EQ(r->properties.at("creation"), "1700000000");
    } else {
      ASSERT_FALSE(r.ok()) << c.used;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ZfsOps, OtherPropertiesAreTakenAsTextAndShortLinesSkipped) {
  // Only `used` is read as a number; a value with blanks keeps its first word.
  FakeTool tool("printf 'tank/x\\tcompressratio\\t1.00x\\t-\\ngarbage\\ntank/x\\tcomment:note\\thello world\\tlocal\\n'");
  auto r = zfs::getDataset("tank/x");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // No used row is printed here, so the value stays 0 and the read still succeeds.
  EXPECT_EQ(r->used, 0);
  EXPECT_EQ(r->properties.at("compressratio"), "1.00x");
  EXPECT_EQ(r->properties.at("comment:note"), "hello");
  // Two entries from three lines: the line without columns added nothing.
  EXPECT_EQ(r->properties.size(), 2u);
}

// The script picks its reply by the subcommand in $1, so one tool can play both steps of the
// operation.
TEST(ZfsOps, SnapshotReadsBackItsUsedValue) {
  FakeTool tool(R"(case "$1" in
  snapshot) [ "$2" = tank/x@dup ] && { echo "cannot create snapshot '$2': dataset already exists" >&2; exit 1; }; exit 0 ;;
  get) printf '%s\tused\t4096\t-\n' "$4" ;;
esac)");
  auto ok = zfs::snapshot("tank/x@s1");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // The 4096 can only come from the get reply, as the snapshot branch prints nothing on success.
  EXPECT_EQ(ok->used, 4096);
  EXPECT_EQ(ok->name, "tank/x@s1");
  auto dup = zfs::snapshot("tank/x@dup");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "exit status 1: \"" + tool.path() +
                                       " zfs snapshot tank/x@dup\" => cannot create snapshot 'tank/x@dup': dataset already exists\n");
  // The log proves the order: a successful snapshot is followed by a property read, and a failed
  // one by nothing.
  EXPECT_EQ(tool.calls(), "snapshot tank/x@s1\nget -Hp all tank/x@s1\nsnapshot tank/x@dup\n");
}

// The three names cover the three ways through destroy: both steps succeed, the read fails, or the
// read succeeds and the removal fails.
TEST(ZfsOps, DestroyRunsOnlyAfterASuccessfulPropertyRead) {
  FakeTool tool(R"(case "$1" in
  get) [ "$4" = tank/x@gone ] && { echo "cannot open '$4': dataset does not exist" >&2; exit 1; }; printf '%s\tused\t0\t-\n' "$4" ;;
  destroy) [ "$2" = tank/x@busy ] && { echo "cannot destroy snapshot $2: dataset is busy" >&2; exit 1; }; exit 0 ;;
esac)");
  EXPECT_TRUE(zfs::destroy("tank/x@old").ok());
  Status gone = zfs::destroy("tank/x@gone");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "exit status 1: \"" + tool.path() +
                                        " zfs get -Hp all tank/x@gone\" => cannot open 'tank/x@gone': dataset does not exist\n");
  Status busy = zfs::destroy("tank/x@busy");
  ASSERT_FALSE(busy.ok());
  // Here the read has passed, so the message quotes the destroy command and its stderr.
  EXPECT_EQ(busy.error().message(), "exit status 1: \"" + tool.path() +
                                        " zfs destroy tank/x@busy\" => cannot destroy snapshot tank/x@busy: dataset is busy\n");
  // There is no destroy line for tank/x@gone, which shows that the failed read kept the removal
  // from being tried.
  EXPECT_EQ(tool.calls(),
            "get -Hp all tank/x@old\ndestroy tank/x@old\nget -Hp all tank/x@gone\n"
            "get -Hp all tank/x@busy\ndestroy tank/x@busy\n");
}

TEST(ZfsOps, BookmarkCapturesBothStreamsTogether) {
  FakeTool tool("echo \"cannot create bookmark '$3': bookmark exists\"; echo second >&2; exit 1");
  std::string out;
  // The output lands in the caller's string even though the call fails. The status is just the
  // exit code, so a caller who needs the reason has to look in out.
  Status st = zfs::bookmark("tank/x@s", "tank/x#s", out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "exit status 1");
  // The first line was written to stdout and the second to stderr; both arrive in one string in
  // the order written.
  EXPECT_EQ(out, "cannot create bookmark 'tank/x#s': bookmark exists\nsecond\n");
  EXPECT_EQ(tool.calls(), "bookmark tank/x@s tank/x#s\n");
}

TEST(ZfsOps, BookmarkListingIsTheRawOutput) {
  // The dataset is the eighth argument, after list -t bookmark -o name -H -r.
  FakeTool tool(R"([ "$8" = tank/none ] && { echo "cannot open 'tank/none': dataset does not exist" >&2; exit 1; }
printf 'tank/x#a\ntank/x#b\ntank/x/c#z\n')");
  auto list = zfs::listBookmarks("tank/x");
  ASSERT_TRUE(list.ok());
  // Because of -r the listing also holds bookmarks of child datasets, here tank/x/c#z. They are
  // passed on unfiltered, so a caller who wants one dataset must sort them out.
  EXPECT_EQ(*list, "tank/x#a\ntank/x#b\ntank/x/c#z\n");
  auto none = zfs::listBookmarks("tank/none");
  ASSERT_FALSE(none.ok());
  // The tool's stderr text is not part of this error.
  EXPECT_EQ(none.error().message(), "exit status 1");
  EXPECT_EQ(tool.calls(), "list -t bookmark -o name -H -r tank/x\nlist -t bookmark -o name -H -r tank/none\n");
}

TEST(ZfsOps, SendStreamsStdoutAndCloseReportsTheExit) {
  // The script writes to stderr on every run, so the exact comparisons below also show that stderr
  // does not leak into the stream.
  FakeTool tool(R"(echo "noise on stderr" >&2
[ "$2" = -i ] && { printf 'incremental %s %s' "$3" "$4"; exit 0; }
printf 'stream of %s' "$2"; [ "$2" = tank/x@bad ] && exit 1; exit 0)");
  // Stops at the end or at a read error without telling them apart; the outcome is checked through
  // close.
  auto readAll = [](ReadCloser& s) {
    std::string got;
    char buf[4096];
    while (true) {
      auto r = s.read(buf, sizeof buf);
      if (!r.ok() || *r == 0) break;
      got.append(buf, *r);
    }
    return got;
  };
  auto full = zfs::send("tank/x@s");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(readAll(**full), "stream of tank/x@s");
  EXPECT_TRUE((*full)->close().ok());

  auto inc = zfs::send("tank/x@s2", "tank/x#s");
  ASSERT_TRUE(inc.ok());
  // The C++ call takes the snapshot first and the base second, while the command line has the base
  // first, after -i.
  EXPECT_EQ(readAll(**inc), "incremental tank/x#s tank/x@s2");
  EXPECT_TRUE((*inc)->close().ok());

  auto bad = zfs::send("tank/x@bad");
  // The send that will fail still opens and yields all its bytes. The exit status shows up only in
  // close, so a caller must check it before treating the stream as complete.
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(readAll(**bad), "stream of tank/x@bad");
  Status st = (*bad)->close();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "exit status 1");
}

TEST(ZfsOps, SendSizeReadsTheDryRunSizeLine) {
  // The whole argument list is matched as one string, so a wrong flag or order falls through to
  // the failing branch.
  FakeTool tool(R"(case "$*" in
  "send -nP tank/x@s") printf 'full\ttank/x@s\t123456\nsize\t123456\n' ;;
  "send -nP -i tank/x#a tank/x@s") printf 'incremental\ttank/x#a\ttank/x@s\t789\nsize\t789\n' >&2 ;;
  "send -nP tank/x@nosize") printf 'full\ttank/x@nosize\n' ;;
  *) echo "cannot open 'tank/x@gone': dataset does not exist" >&2; exit 1 ;;
esac)");
  auto full = zfs::sendSize("tank/x@s");
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(*full, 123456);
  auto inc = zfs::sendSize("tank/x@s", "tank/x#a");
  ASSERT_TRUE(inc.ok()) << inc.error().message();
  // The incremental reply is printed on stderr and the full one on stdout, so the size line has to
  // be found on either stream.
  EXPECT_EQ(*inc, 789);
  auto gone = zfs::sendSize("tank/x@gone");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "exit status 1: \"" + tool.path() +
                                        " zfs send -nP tank/x@gone\" => cannot open 'tank/x@gone': dataset does not exist\n");
  // The tool exits with 0 here but prints no size line, and that must be an error instead of a
  // size of 0.
  EXPECT_FALSE(zfs::sendSize("tank/x@nosize").ok());
}

}  // namespace
}  // namespace floe
