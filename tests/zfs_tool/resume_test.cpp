// Resumable receives: `recv -s` of a stream cut short or damaged keeps what arrived and shows a
// receive_resume_token; `send -t TOKEN` sends the rest and `recv -s` of it completes the snapshot
// exactly; `recv -A` discards it; and what the real tool refuses around such a state.
#include <gtest/gtest.h>

#include <filesystem>

#include "standin_util.h"

namespace zfstool {
namespace {

namespace fs = std::filesystem;

class Resume : public ::testing::Test {
 protected:
  void SetUp() override {
    z.ok({"create", "src"});
    z.ok({"create", "src/data"});
    z.ok({"create", "dst"});
    std::string big(900000, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 2654435761u) >> 11);
    z.write("src/data", "big", big);
    fs::create_directories(z.path("src/data") + "/d/e");
    z.write("src/data", "d/e/small", "small\n");
    z.write("src/data", "gone", std::string(3000, 'g'));
    fs::create_symlink("d/e/small", z.path("src/data") + "/link");
    z.ok({"snapshot", "src/data@one"});
    z.ok({"bookmark", "src/data@one", "src/data#one"});
    fs::remove(z.path("src/data") + "/gone");
    z.write("src/data", "d/e/small", "changed\n");
    z.write("src/data", "d/new", std::string(400000, 'n'));
    z.ok({"snapshot", "src/data@two"});
    z.ok({"create", "-o", "standin:synthetic=5M:9", "src/syn"});
    z.ok({"snapshot", "src/syn@s"});
  }

  std::string send(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"send"};
    a.insert(a.end(), args.begin(), args.end());
    Result r = z.zfs(a);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  std::string token(const std::string& fs) const { return z.prop(fs, "receive_resume_token"); }

  // Entries under the stand-in root that hold snapshots, receives in progress and partial receives.
  size_t stored() const {
    size_t n = 0;
    for (const char* sub : {"/snaps", "/staging", "/partial"})
      for (auto it = fs::directory_iterator(z.root() + sub); it != fs::directory_iterator(); ++it) n++;
    return n;
  }

  Standin z;
};

const std::string kSaved =
    "checksum mismatch or incomplete stream.\nPartially received snapshot is saved.\n"
    "A resuming stream can be generated on the sending system by running:\n    zfs send -t ";

TEST_F(Resume, CutOrDamagedStreamsResumeToTheWholeSnapshot) {
  struct Kind {
    std::string name, target, snap;
    std::vector<std::string> args;
  };
  const std::vector<Kind> kinds = {
      {"full", "dst/full", "src/data@one", {"src/data@one"}},
      {"incremental", "dst/inc", "src/data@two", {"-i", "@one", "src/data@two"}},
      {"incremental from a bookmark", "dst/inc", "src/data@two", {"-i", "#one", "src/data@two"}},
      {"synthetic", "dst/syn", "src/syn@s", {"src/syn@s"}},
  };
  for (const auto& k : kinds) {
    const std::string stream = send(k.args);
    const bool full = k.args.size() == 1;
    const std::string prefix = full ? "cannot receive new filesystem stream: " : "cannot receive incremental stream: ";
    std::vector<std::pair<std::string, std::string>> damaged;  // how, the bytes
    for (size_t cut : {size_t{312}, size_t{400}, stream.size() / 3, stream.size() - 312, stream.size() - 5})
      damaged.push_back({"cut at " + std::to_string(cut), stream.substr(0, cut)});
    std::string flipped = stream;
    flipped[stream.size() / 2] ^= 0x20;
    damaged.push_back({"byte flipped in the middle", flipped});
    for (const auto& [how, bytes] : damaged) {
      SCOPED_TRACE(k.name + ", " + how);
      if (!full) z.ok({"recv", "-F", k.target}, send({"src/data@one"}));
      std::string before = z.everything();
      std::string headBefore = full ? "" : z.digest(k.target);
      Result r = z.zfs({"recv", "-s", "-u", k.target}, bytes);
      ASSERT_EQ(r.status, 1) << r.err;
      const std::string t = token(k.target);
      EXPECT_EQ(r.err, prefix + kSaved + t + "\n");
      EXPECT_EQ(t.substr(0, 2), "1-");
      if (full) {
        // The new filesystem exists, without a snapshot and unmounted, until the receive completes.
        EXPECT_EQ(z.ok({"list", "-H", "-o", "name,mounted", "-t", "all", "-r", k.target}), k.target + "\tno\n");
      } else {
        EXPECT_EQ(z.everything(), before);
        EXPECT_EQ(z.digest(k.target), headBefore);
      }
      // -nP -t promises exactly what send -t writes.
      Result est = z.zfs({"send", "-nP", "-t", t});
      ASSERT_EQ(est.status, 0) << est.err;
      std::string rest = send({"-t", t});
      EXPECT_NE(est.out.find("\nsize\t" + std::to_string(rest.size()) + "\n"), std::string::npos) << est.out;
      EXPECT_NE(est.err.find("resume token contents:\nnvlist version: 0\n"), std::string::npos) << est.err;
      // Resumed, and cut again: a new token, the old one's stream no longer fits.
      if (rest.size() > 2000) {
        Result again = z.zfs({"recv", "-s", "-u", k.target}, rest.substr(0, rest.size() - 1000));
        EXPECT_EQ(again.status, 1);
        const std::string t2 = token(k.target);
        EXPECT_NE(t2, t);
        Result stale = z.zfs({"recv", "-s", "-u", k.target}, rest);
        EXPECT_EQ(stale.err, prefix + "invalid backup stream\n");
        rest = send({"-t", t2});
      }
      Result done = z.zfs({"recv", "-s", "-u", k.target}, rest);
      const std::string leaf = k.snap.substr(k.snap.find('@') + 1);
      ASSERT_EQ(done.status, 0) << done.err;
      EXPECT_EQ(z.digest(k.target + "@" + leaf), z.digest(k.snap));
      EXPECT_EQ(z.digest(k.target), z.digest(k.snap));
      EXPECT_EQ(z.prop(k.target + "@" + leaf, "guid"), z.prop(k.snap, "guid"));
      EXPECT_EQ(z.ok({"get", "-H", "receive_resume_token", k.target}), k.target + "\treceive_resume_token\t-\t-\n");
      z.ok({"destroy", "-r", k.target});
      EXPECT_EQ(std::distance(fs::directory_iterator(z.root() + "/partial"), fs::directory_iterator()), 0);
    }
  }
}

// The same snapshot sent twice with the same options gives the same bytes, so a caller can resume an
// upload at a byte offset of a send run again.
TEST_F(Resume, SendsAreByteForByteTheSame) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"src/data@one"}, {"-i", "@one", "src/data@two"}, {"-c", "-i", "#one", "src/data@two"}, {"src/syn@s"}}) {
    std::string a = send(args), b = send(args);
    EXPECT_EQ(a.size(), b.size());
    EXPECT_TRUE(a == b) << args.back();
  }
}

TEST_F(Resume, PartialStateRulesAndRefusals) {
  z.ok({"recv", "dst/inc"}, send({"src/data@one"}));
  const std::string inc = send({"-i", "@one", "src/data@two"});
  const std::string fullOne = send({"src/data@one"});
  ASSERT_EQ(z.zfs({"recv", "-s", "dst/inc"}, inc.substr(0, inc.size() / 2)).status, 1);
  ASSERT_EQ(z.zfs({"recv", "-s", "dst/new"}, fullOne.substr(0, fullOne.size() / 2)).status, 1);
  const std::string incToken = token("dst/inc"), newToken = token("dst/new");
  // A changed payload digit (in its checksummed words: not the last few bytes, which, as in the real
  // token, the checksum leaves out).
  std::string corrupt = incToken;
  const size_t mid = incToken.rfind('-') + (incToken.size() - incToken.rfind('-')) / 2;
  corrupt[mid] = corrupt[mid] == 'a' ? 'b' : 'a';
  std::string v2 = incToken;
  v2[0] = '2';

  struct Row {
    std::vector<std::string> args;
    int status;
    std::string errHas;
    std::optional<std::string> input;
  };
  const std::vector<Row> rows = {
      {{"recv", "dst/inc"}, 1,
       "cannot receive incremental stream: destination dst/inc contains partially-complete state from \"zfs receive -s\".\n", inc},
      {{"recv", "dst/new"}, 1, "cannot receive new filesystem stream: destination 'dst/new' exists\nmust specify -F to overwrite it\n",
       fullOne},
      {{"recv", "-F", "dst/new"}, 1, "destination dst/new contains partially-complete state from \"zfs receive -s\".\n", fullOne},
      {{"recv", "-s", "dst/other"}, 1, "cannot receive new filesystem stream: destination 'dst/other' does not exist\n",
       send({"-t", newToken})},
      {{"send", "-t", "garbage"}, 1, "cannot resume send: resume token is corrupt (invalid format)\n", std::nullopt},
      {{"send", "-t", corrupt}, 1, "cannot resume send: resume token is corrupt (incorrect checksum)\n", std::nullopt},
      {{"send", "-t", v2}, 1, "cannot resume send: resume token is corrupt (invalid version 2)\n", std::nullopt},
      {{"send", "-t", incToken, "-i", "@one"}, 2, "invalid flags combined with -t\n", std::nullopt},
      {{"send", "-t", incToken, "src/data@two"}, 2, "too many arguments\n", std::nullopt},
      {{"snapshot", "dst/new@x"}, 1, "cannot create snapshot 'dst/new@x': dataset is busy\n", std::nullopt},
      {{"destroy", "dst/inc@one"}, 1,
       "cannot destroy 'dst/inc@one': snapshot has dependent clones\nuse '-R' to destroy the following datasets:\ndst/inc/%recv\n",
       std::nullopt},
      {{"recv", "-A", "dst/nope"}, 2, "cannot open 'dst/nope': dataset does not exist\n", std::nullopt},
      {{"recv", "-A", "dst"}, 1, "'dst' does not have any resumable receive state to abort\n", std::nullopt},
  };
  for (const auto& row : rows) {
    std::string line;
    for (const auto& a : row.args) line += " " + a.substr(0, 30);
    Result r = z.zfs(row.args, row.input);
    EXPECT_EQ(r.status, row.status) << line << "\n" << r.err;
    EXPECT_NE(r.err.find(row.errHas), std::string::npos) << line << "\nstderr: " << r.err;
  }
  // None of that touched the partial receives.
  EXPECT_EQ(token("dst/inc"), incToken);
  EXPECT_EQ(token("dst/new"), newToken);
  // A token whose snapshot went no longer sends.
  z.ok({"snapshot", "src/data@three"});
  Result three = z.zfs({"send", "src/data@three"});
  ASSERT_EQ(z.zfs({"recv", "-s", "dst/three"}, three.out.substr(0, 1000)).status, 1);
  const std::string threeToken = token("dst/three");
  z.ok({"destroy", "src/data@three"});
  Result gone = z.zfs({"send", "-t", threeToken});
  EXPECT_EQ(gone.err, "cannot resume send: 'src/data@three' used in the initial send no longer exists\n");
  // Aborting: a filesystem the receive made goes, an existing target stays as it was.
  const size_t storedBefore = stored();
  std::string incBefore = z.digest("dst/inc");
  z.ok({"recv", "-A", "dst/new"});
  z.ok({"recv", "-A", "dst/inc"});
  z.ok({"recv", "-A", "dst/three"});
  EXPECT_EQ(z.zfs({"list", "dst/new"}).status, 1);
  EXPECT_EQ(z.digest("dst/inc"), incBefore);
  EXPECT_EQ(z.ok({"get", "-H", "receive_resume_token", "dst/inc"}), "dst/inc\treceive_resume_token\t-\t-\n");
  EXPECT_EQ(stored(), storedBefore - 3);
  // With the state gone the target takes the incremental again, and its base can be destroyed.
  ASSERT_EQ(z.zfs({"recv", "dst/inc"}, inc).status, 0);
  EXPECT_EQ(z.digest("dst/inc@two"), z.digest("src/data@two"));
  // -R destroys the base of a partial receive together with the partial state.
  ASSERT_EQ(z.zfs({"recv", "-s", "dst/new"}, fullOne.substr(0, 5000)).status, 1);
  z.ok({"destroy", "-r", "dst/new"});
  z.ok({"recv", "dst/r"}, fullOne);
  ASSERT_EQ(z.zfs({"recv", "-s", "dst/r"}, inc.substr(0, inc.size() / 2)).status, 1);
  z.ok({"destroy", "-R", "dst/r@one"});
  EXPECT_EQ(z.ok({"get", "-H", "receive_resume_token", "dst/r"}), "dst/r\treceive_resume_token\t-\t-\n");
}

}  // namespace
}  // namespace zfstool
