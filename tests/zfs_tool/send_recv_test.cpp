// Streams between stand-in datasets: what arrives, what is refused, and that a refused or damaged
// stream leaves nothing behind.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "standin_util.h"

namespace zfstool {
namespace {

namespace fs = std::filesystem;

class SendRecv : public ::testing::Test {
 protected:
  void SetUp() override {
    z.ok({"create", "src"});
    z.ok({"create", "src/data"});
    z.ok({"create", "dst"});
    z.write("src/data", "a.txt", "alpha\n");
    fs::create_directories(z.path("src/data") + "/dir/sub");
    z.write("src/data", "dir/sub/b.bin", std::string(70000, 'b'));
    fs::create_directory(z.path("src/data") + "/emptydir");
    fs::create_symlink("a.txt", z.path("src/data") + "/link");
    z.ok({"snapshot", "src/data@one"});
  }

  std::string send(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"send"};
    a.insert(a.end(), args.begin(), args.end());
    Result r = z.zfs(a);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // Folder entries under the stand-in root that hold snapshots or receives in progress.
  size_t stored() const {
    size_t n = 0;
    for (const char* sub : {"/snaps", "/staging"})
      for (auto it = fs::directory_iterator(z.root() + sub); it != fs::directory_iterator(); ++it) n++;
    return n;
  }

  Standin z;
};

TEST_F(SendRecv, FullStreamCreatesTheTargetWithTheSendersSnapshot) {
  std::string stream = send({"src/data@one"});
  Result r = z.zfs({"recv", "-u", "dst/copy"}, stream);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(z.prop("dst/copy@one", "guid"), z.prop("src/data@one", "guid"));
  EXPECT_EQ(z.prop("dst/copy@one", "creation"), z.prop("src/data@one", "creation"));
  EXPECT_EQ(z.prop("dst/copy@one", "referenced"), z.prop("src/data@one", "referenced"));
  EXPECT_EQ(z.digest("dst/copy@one"), z.digest("src/data@one"));
  EXPECT_EQ(z.prop("dst/copy", "mounted"), "no");
  // The files themselves, in the head of the new filesystem.
  std::string head = z.path("dst/copy");
  EXPECT_EQ(floe::testing::readFile(head + "/a.txt"), "alpha\n");
  EXPECT_EQ(floe::testing::readFile(head + "/dir/sub/b.bin"), std::string(70000, 'b'));
  EXPECT_TRUE(fs::is_directory(head + "/emptydir"));
  EXPECT_EQ(fs::read_symlink(head + "/link"), "a.txt");
  // createtxg is the receiver's own.
  EXPECT_GT(std::stoull(z.prop("dst/copy@one", "createtxg")), std::stoull(z.prop("dst/copy", "createtxg")) - 1);
}

TEST_F(SendRecv, TargetSnapshotNameOverridesTheStreamsName) {
  z.ok({"recv", "-F", "-u", "-x", "mountpoint", "-x", "sharenfs", "-x", "sharesmb", "-o", "canmount=noauto", "dst/keyed@client1_20250101"},
       send({"src/data@one"}));
  EXPECT_EQ(z.zfs({"get", "-Hp", "type", "dst/keyed@one"}).status, 1);
  EXPECT_EQ(z.prop("dst/keyed@client1_20250101", "guid"), z.prop("src/data@one", "guid"));
  Result g = z.zfs({"get", "-Hp", "canmount", "dst/keyed"});
  EXPECT_EQ(g.out, "dst/keyed\tcanmount\tnoauto\tlocal\n");
}

TEST_F(SendRecv, IncrementalFromSnapshotCarriesOnlyTheChange) {
  z.ok({"recv", "dst/copy"}, send({"src/data@one"}));
  z.write("src/data", "a.txt", "alpha changed\n");
  z.write("src/data", "new.txt", "new\n");
  fs::remove_all(z.path("src/data") + "/dir");
  z.ok({"snapshot", "src/data@two"});
  std::string full = send({"src/data@one"});
  std::string inc = send({"-i", "@one", "src/data@two"});
  // Two small files (three 312-byte records, the bonus and one 512-byte block each) and a deletion.
  EXPECT_LT(inc.size(), 10000u) << "an incremental of two small files should be small";
  EXPECT_GT(full.size(), 70000u);
  // -nP promises exactly what the stream takes.
  Result est = z.zfs({"send", "-nP", "-i", "@one", "src/data@two"});
  EXPECT_NE(est.out.find("\nsize\t" + std::to_string(inc.size()) + "\n"), std::string::npos) << est.out;
  ASSERT_EQ(z.zfs({"recv", "dst/copy"}, inc).status, 0);
  EXPECT_EQ(z.digest("dst/copy@two"), z.digest("src/data@two"));
  EXPECT_FALSE(fs::exists(z.path("dst/copy") + "/dir"));
  EXPECT_EQ(floe::testing::readFile(z.path("dst/copy") + "/a.txt"), "alpha changed\n");
  // The base snapshot on the receiver is untouched by the new one.
  EXPECT_EQ(z.digest("dst/copy@one"), z.digest("src/data@one"));
}

TEST_F(SendRecv, IncrementalFromBookmarkAfterTheBaseSnapshotIsGone) {
  z.ok({"recv", "dst/copy"}, send({"src/data@one"}));
  z.ok({"bookmark", "src/data@one", "src/data#one"});
  EXPECT_EQ(z.prop("src/data#one", "guid"), z.prop("src/data@one", "guid"));
  EXPECT_EQ(z.prop("src/data#one", "createtxg"), z.prop("src/data@one", "createtxg"));
  EXPECT_EQ(z.prop("src/data#one", "creation"), z.prop("src/data@one", "creation"));
  z.ok({"destroy", "src/data@one"});
  z.write("src/data", "later.txt", "later\n");
  z.ok({"snapshot", "src/data@two"});
  std::string inc = send({"-i", "#one", "src/data@two"});
  EXPECT_LT(inc.size(), 10000u);
  ASSERT_EQ(z.zfs({"recv", "dst/copy"}, inc).status, 0);
  EXPECT_EQ(z.digest("dst/copy@two"), z.digest("src/data@two"));
  // The bookmark outlived its snapshot.
  EXPECT_EQ(z.ok({"list", "-t", "bookmark", "-o", "name", "-H", "-r", "src"}), "src/data#one\n");
}

TEST_F(SendRecv, IncrementalRulesOnTheReceiver) {
  z.ok({"recv", "dst/copy"}, send({"src/data@one"}));
  z.write("src/data", "x", "1");
  z.ok({"snapshot", "src/data@two"});
  std::string inc = send({"-i", "@one", "src/data@two"});

  // Missing target.
  Result r = z.zfs({"recv", "dst/none"}, inc);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "cannot receive incremental stream: destination 'dst/none' does not exist\n");

  // A target whose snapshots do not include the base.
  z.ok({"create", "dst/other"});
  z.ok({"snapshot", "dst/other@one"});
  r = z.zfs({"recv", "-F", "dst/other"}, inc);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "cannot receive incremental stream: most recent snapshot of dst/other does not\nmatch incremental source\n");

  // A target written to since its snapshot: refused without -F, rolled back with it.
  z.write("dst/copy", "local-change", "oops");
  std::string before = z.everything();
  r = z.zfs({"recv", "dst/copy"}, inc);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "cannot receive incremental stream: destination dst/copy has been modified\nsince most recent snapshot\n");
  EXPECT_EQ(z.everything(), before);
  ASSERT_EQ(z.zfs({"recv", "-F", "dst/copy"}, inc).status, 0);
  EXPECT_FALSE(fs::exists(z.path("dst/copy") + "/local-change"));
  EXPECT_EQ(z.digest("dst/copy"), z.digest("src/data@two"));

  // The same stream again: its snapshot is already there under that guid, so it is a silent no-op.
  before = z.everything();
  r = z.zfs({"recv", "dst/copy"}, inc);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(z.everything(), before);

  // The name exists with another guid.
  z.ok({"create", "dst/clash"});
  z.ok({"recv", "-F", "dst/clash"}, send({"src/data@one"}));
  z.ok({"snapshot", "dst/clash@two"});
  r = z.zfs({"recv", "-F", "dst/clash"}, inc);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "cannot restore to dst/clash@two: destination already exists\n");
}

TEST_F(SendRecv, ForceDestroysSnapshotsNewerThanTheBase) {
  z.ok({"recv", "dst/copy"}, send({"src/data@one"}));
  z.write("dst/copy", "extra", "receiver-side change");
  z.ok({"snapshot", "dst/copy@local"});
  z.write("src/data", "x", "1");
  z.ok({"snapshot", "src/data@two"});
  std::string inc = send({"-i", "@one", "src/data@two"});
  Result r = z.zfs({"recv", "dst/copy"}, inc);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("has been modified\nsince most recent snapshot"), std::string::npos) << r.err;
  ASSERT_EQ(z.zfs({"recv", "-F", "dst/copy"}, inc).status, 0);
  EXPECT_EQ(z.ok({"list", "-H", "-o", "name", "-t", "snapshot", "-r", "dst/copy"}), "dst/copy@one\ndst/copy@two\n");
}

TEST_F(SendRecv, FullStreamOntoAnEmptyExistingTargetNeedsForce) {
  z.ok({"create", "dst/empty"});
  std::string stream = send({"src/data@one"});
  EXPECT_EQ(z.zfs({"recv", "dst/empty"}, stream).status, 1);
  ASSERT_EQ(z.zfs({"recv", "-F", "dst/empty"}, stream).status, 0);
  EXPECT_EQ(z.digest("dst/empty@one"), z.digest("src/data@one"));
}

// Every way a stream can arrive damaged, for a full and an incremental stream: the receive fails
// with the real message and neither a dataset, a snapshot nor any stored file remains.
TEST_F(SendRecv, DamagedStreamsFailAndLeaveNothingBehind) {
  z.ok({"recv", "dst/copy"}, send({"src/data@one"}));
  z.write("src/data", "x", std::string(5000, 'x'));
  z.ok({"snapshot", "src/data@two"});
  struct Case {
    std::string name, target, stream;
  };
  std::vector<Case> streams = {{"full", "dst/fresh", send({"src/data@two"})},
                               {"incremental", "dst/copy", send({"-i", "@one", "src/data@two"})}};
  for (const auto& s : streams) {
    std::string prefix = s.name == "full" ? "cannot receive new filesystem stream: " : "cannot receive incremental stream: ";
    std::vector<std::pair<std::string, std::string>> bad;  // stream, expected stderr
    bad.push_back({"", "cannot receive: failed to read from stream\n"});
    bad.push_back({s.stream.substr(0, 100), "cannot receive: failed to read from stream\n"});
    for (size_t cut : {size_t{312}, size_t{330}, s.stream.size() / 2, s.stream.size() - 1})
      bad.push_back({s.stream.substr(0, cut), prefix + "incomplete stream\n"});
    for (size_t at : {size_t{44}, size_t{320}, s.stream.size() / 2, s.stream.size() - 60, s.stream.size() - 1}) {
      std::string c = s.stream;
      c[at] ^= 0x10;
      bad.push_back({c, prefix + "checksum mismatch\n"});
    }
    std::string magic = s.stream;
    magic[9] ^= 1;
    bad.push_back({magic, "cannot receive: invalid stream (bad magic number)\n"});
    std::string before = z.everything();
    size_t files = stored();
    for (const auto& [data, expect] : bad) {
      Result r = z.zfs({"recv", "-F", s.target}, data);
      EXPECT_EQ(r.status, 1) << s.name << " " << expect;
      EXPECT_EQ(r.err, expect) << s.name << " stream of " << data.size() << " bytes";
      EXPECT_EQ(z.everything(), before) << s.name;
      EXPECT_EQ(stored(), files) << s.name;
    }
    // The undamaged stream still goes in afterwards.
    EXPECT_EQ(z.zfs({"recv", "-F", s.target}, s.stream).status, 0) << s.name;
  }
}

// Streams with valid checksums whose records try to leave the dataset, or do not describe a file
// tree: refused as the real receiver refuses what it cannot apply, and nothing is left.
TEST_F(SendRecv, HostileRecordsAreRefused) {
  using SB = StreamBuilder;
  struct Case {
    std::string name;
    std::function<std::string()> stream;
  };
  auto withFile = [](const std::string& path) {
    return [path] {
      SB b("evil/fs@x", 12345);
      b.file(1, path, "payload");
      return b.finish(1);
    };
  };
  auto writeOf = [](uint64_t obj, uint64_t offset, size_t size, uint8_t compression = 0) {
    std::string h = SB::header(SB::kWrite);
    SB::put64(h, 8, obj);
    SB::put64(h, 24, offset);
    SB::put64(h, 32, size);
    SB::put64(h, 40, 12345);
    h[50] = static_cast<char>(compression);
    if (compression) SB::put64(h, 96, size);
    return h;
  };
  const std::vector<Case> cases = {
      {"parent path", withFile("../escape")},
      {"absolute path", withFile("/abs")},
      {"climbing path", withFile("a/../../escape")},
      {"empty path", withFile("")},
      {"through a symlink",
       [] {
         SB b("evil/fs@x", 12345);
         b.symlink(1, "link", "/tmp");
         b.file(2, "link/escape", "payload");
         return b.finish(2);
       }},
      {"object number 0", [] {
         SB b("evil/fs@x", 12345);
         b.file(0, "zero", "payload");
         return b.finish(0);
       }},
      {"file missing its last block",
       [] {
         SB b("evil/fs@x", 12345);
         b.object(1, 'f', "short", 0644, 300000);
         b.write(1, 0, std::string(131072, 'a'));
         return b.finish(1);
       }},
      {"write past the end",
       [&] {
         SB b("evil/fs@x", 12345);
         b.file(1, "f", "payload");
         b.record(writeOf(1, 512, 512), std::string(512, 'x'));
         return b.finish(1);
       }},
      {"write to another object",
       [&] {
         SB b("evil/fs@x", 12345);
         b.object(1, 'f', "f", 0644, 10);
         b.record(writeOf(2, 0, 512), std::string(512, 'x'));
         return b.finish(2);
       }},
      {"write of the wrong size",
       [&] {
         SB b("evil/fs@x", 12345);
         b.object(1, 'f', "f", 0644, 10);
         b.record(writeOf(1, 0, 4096), std::string(4096, 'x'));
         return b.finish(1);
       }},
      {"compressed write",
       [&] {
         SB b("evil/fs@x", 12345);
         b.object(1, 'f', "f", 0644, 10);
         b.record(writeOf(1, 0, 512, 15), std::string(512, 'x'));
         return b.finish(1);
       }},
      {"unknown bonus",
       [] {
         SB b("evil/fs@x", 12345);
         std::string h = SB::header(SB::kObject);
         SB::put64(h, 8, 1);
         SB::put32(h, 24, 512);
         SB::put32(h, 28, 48);
         b.record(h, std::string(48, '\x5a'));
         return b.finish(1);
       }},
      {"END for another snapshot",
       [] {
         SB b("evil/fs@x", 12345);
         b.file(1, "f", "payload");
         b.freeObjects(2, 10);
         std::string h = SB::header(SB::kEnd);
         SB c = b;
         std::string all = c.end();  // the right checksum, taken from a copy
         std::memcpy(&h[8], &all[all.size() - 312 + 8], 32);
         SB::put64(h, 40, 999);
         b.record(h);
         return b.data();
       }},
      {"second BEGIN", [] {
         SB b("evil/fs@x", 12345);
         b.record(SB::header(SB::kBegin));
         return b.finish(0);
       }},
      {"unknown record type", [] {
         SB b("evil/fs@x", 12345);
         b.record(SB::header(11));
         return b.finish(0);
       }},
      {"dedup reference", [] {
         SB b("evil/fs@x", 12345);
         b.record(SB::header(6));
         return b.finish(0);
       }},
  };
  for (const auto& c : cases) {
    Result r = z.zfs({"recv", "dst/evil"}, c.stream());
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, "cannot receive new filesystem stream: invalid backup stream\n") << c.name;
    EXPECT_EQ(z.zfs({"get", "-Hp", "type", "dst/evil"}).status, 1) << c.name;
  }
  EXPECT_FALSE(fs::exists(z.root() + "/data/escape"));
  EXPECT_FALSE(fs::exists(z.root() + "/escape"));
  EXPECT_FALSE(fs::exists("/tmp/escape"));
  // The same builder with a harmless path is accepted: the refusals above are about the records.
  ASSERT_EQ(z.zfs({"recv", "dst/evil"}, withFile("fine.txt")()).status, 0);
  EXPECT_EQ(floe::testing::readFile(z.path("dst/evil") + "/fine.txt"), "payload");
}

// Streams written by an independent plain implementation of the format are accepted, whatever the
// sizes (odd lengths, payloads of several MiB that the receiver checksums in pieces), and an
// incremental addresses objects by number.
TEST_F(SendRecv, HandBuiltStreamsAreAccepted) {
  StreamBuilder b("far/away@snap", 777);
  std::string big(3 * 1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  b.file(1, "one", "1");
  b.file(2, "dir with space/odd-name:1", std::string(4097, 'q'));
  b.file(3, "big", big);
  Result r = z.zfs({"recv", "dst/hand"}, b.finish(3));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(z.prop("dst/hand@snap", "guid"), "777");
  EXPECT_EQ(z.prop("dst/hand@snap", "creation"), "1700000000");
  EXPECT_EQ(floe::testing::readFile(z.path("dst/hand") + "/big"), big);
  EXPECT_EQ(floe::testing::readFile(z.path("dst/hand") + "/dir with space/odd-name:1"), std::string(4097, 'q'));
  // What the stand-in sends for it is byte for byte what the plain writer makes: objects in number
  // order, the directory it had to make numbered after them.
  StreamBuilder again("dst/hand@snap", 777);
  again.file(1, "one", "1");
  again.file(2, "dir with space/odd-name:1", std::string(4097, 'q'));
  again.file(3, "big", big);
  again.dir(4, "dir with space");
  Result s = z.zfs({"send", "dst/hand@snap"});
  std::string expect = again.finish(4);
  ASSERT_EQ(s.out.size(), expect.size());
  EXPECT_TRUE(s.out == expect) << "streams differ";
  // An incremental frees object 1, rewrites object 3 and adds object 9.
  StreamBuilder inc("far/away@next", 778, 777);
  inc.freeObjects(1, 1);
  inc.file(3, "big", "smaller now");
  inc.file(9, "new", "n");
  ASSERT_EQ(z.zfs({"recv", "dst/hand"}, inc.finish(9)).status, 0);
  std::string head = z.path("dst/hand");
  EXPECT_FALSE(fs::exists(head + "/one"));
  EXPECT_EQ(floe::testing::readFile(head + "/big"), "smaller now");
  EXPECT_EQ(floe::testing::readFile(head + "/new"), "n");
  EXPECT_EQ(floe::testing::readFile(head + "/dir with space/odd-name:1"), std::string(4097, 'q'));
  EXPECT_EQ(floe::testing::readFile(z.path("dst/hand@snap") + "/big"), big);
}

TEST_F(SendRecv, PipeBetweenTwoStandinsAndParallelSnapshots) {
  // Sender and receiver share one root and its lock; the pipe must not deadlock.
  z.sh("\"$Z\" send src/data@one | \"$Z\" recv dst/piped");
  EXPECT_EQ(z.digest("dst/piped@one"), z.digest("src/data@one"));
  z.sh("for i in 1 2 3 4 5 6 7 8; do \"$Z\" snapshot src/data@p$i & done; wait");
  std::vector<std::string> txgs = lines(z.ok({"list", "-Hp", "-o", "createtxg", "-t", "snapshot", "-r", "src/data"}));
  ASSERT_EQ(txgs.size(), 9u);
  std::set<std::string> distinct(txgs.begin(), txgs.end());
  EXPECT_EQ(distinct.size(), 9u);
  for (size_t i = 1; i < txgs.size(); i++) EXPECT_LT(std::stoull(txgs[i - 1]), std::stoull(txgs[i]));
  // Four full receives race for one new target: exactly one creates it, the others see it exists.
  std::string codes = z.sh(
      "\"$Z\" send src/data@one > \"$ZFS_STANDIN_ROOT/../s\";"
      "for i in 1 2 3 4; do (\"$Z\" recv dst/race < \"$ZFS_STANDIN_ROOT/../s\" 2>/dev/null; echo $?) & done; wait");
  std::vector<std::string> rc = lines(codes);
  std::sort(rc.begin(), rc.end());
  EXPECT_EQ(rc, (std::vector<std::string>{"0", "1", "1", "1"})) << codes;
  EXPECT_EQ(z.ok({"list", "-H", "-o", "name", "-t", "snapshot", "dst/race"}), "dst/race@one\n");
}

// Runs the stand-in with a terminal as standard input (fd 0) or output (fd 1); returns status and stderr.
std::pair<int, std::string> onTerminal(const Standin& z, int fd, const std::vector<std::string>& args) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  grantpt(master);
  unlockpt(master);
  std::string slave = ptsname(master);
  std::string errFile = z.tmp() + "/err";
  std::vector<std::string> argv = {"zfs"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    int s = open(slave.c_str(), O_RDWR);
    int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(s, fd);
    dup2(e, 2);
    setenv("ZFS_STANDIN_ROOT", z.root().c_str(), 1);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(zfsBin().c_str(), cargv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  close(master);
  return {WEXITSTATUS(st), floe::testing::readFile(errFile)};
}

TEST_F(SendRecv, StreamsNeverGoToOrComeFromATerminal) {
  auto [sendStatus, sendErr] = onTerminal(z, 1, {"send", "src/data@one"});
  EXPECT_EQ(sendStatus, 1);
  EXPECT_EQ(sendErr, "Error: Stream can not be written to a terminal.\nYou must redirect standard output.\n");
  auto [recvStatus, recvErr] = onTerminal(z, 0, {"recv", "dst/tty"});
  EXPECT_EQ(recvStatus, 1);
  EXPECT_EQ(recvErr, "Error: Backup stream can not be read from a terminal.\nYou must redirect standard input.\n");
}

// The way the backup server uses the tool: received under names it picks, incrementals from the
// client's bookmarks, old snapshots rotated away, stored ones sent back.
TEST_F(SendRecv, ServerStyleChainWithRotation) {
  const std::vector<std::string> recvArgs = {"recv", "-F", "-u", "-x", "mountpoint", "-x", "sharenfs",
                                             "-x", "sharesmb", "-o", "canmount=noauto"};
  auto recvAs = [&](const std::string& key, const std::string& stream) {
    std::vector<std::string> a = recvArgs;
    a.push_back(key);
    Result r = z.zfs(a, stream);
    EXPECT_EQ(r.status, 0) << key << ": " << r.err;
  };
  recvAs("dst/c1@c1_1", send({"src/data@one"}));
  z.ok({"bookmark", "src/data@one", "src/data#one"});
  z.ok({"destroy", "src/data@one"});
  z.write("src/data", "two", "2");
  z.ok({"snapshot", "src/data@two"});
  recvAs("dst/c1@c1_2", send({"-i", "src/data#one", "src/data@two"}));
  z.ok({"bookmark", "src/data@two", "src/data#two"});
  z.ok({"get", "-Hp", "all", "dst/c1@c1_1"});
  z.ok({"destroy", "dst/c1@c1_1"});
  z.write("src/data", "three", "3");
  z.ok({"snapshot", "src/data@three"});
  recvAs("dst/c1@c1_3", send({"-i", "src/data#two", "src/data@three"}));
  EXPECT_EQ(z.ok({"list", "-H", "-o", "name", "-t", "snapshot", "-r", "dst"}), "dst/c1@c1_2\ndst/c1@c1_3\n");
  // A stored snapshot comes back as a full stream that recreates it elsewhere.
  Result back = z.zfs({"send", "dst/c1@c1_2"});
  ASSERT_EQ(back.status, 0);
  ASSERT_EQ(z.zfs({"recv", "dst/restored"}, back.out).status, 0);
  EXPECT_EQ(z.digest("dst/restored@c1_2"), z.digest("src/data@two"));
  EXPECT_EQ(z.digest("dst/c1@c1_3"), z.digest("src/data@three"));
}

TEST_F(SendRecv, CutShortSenderFailsAndItsStreamIsRefused) {
  Result cut = z.zfs({"send", "src/data@one"}, std::nullopt, {{"ZFS_STANDIN_SEND_LIMIT", "1000"}});
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.out.size(), 1000u);
  EXPECT_EQ(cut.err, "warning: cannot send 'src/data@one': Input/output error\n");
  Result r = z.zfs({"recv", "dst/cut"}, cut.out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "cannot receive new filesystem stream: incomplete stream\n");
  EXPECT_EQ(z.zfs({"get", "-Hp", "type", "dst/cut"}).status, 1);
}

TEST_F(SendRecv, SyntheticDatasetsMoveWithoutStoringBytes) {
  z.ok({"create", "-o", "standin:synthetic=6M:42", "src/big"});
  z.ok({"snapshot", "src/big@s1"});
  std::string stream = send({"src/big@s1"});
  EXPECT_GT(stream.size(), 6u << 20);
  Result est = z.zfs({"send", "-nP", "src/big@s1"});
  EXPECT_NE(est.out.find("size\t" + std::to_string(stream.size()) + "\n"), std::string::npos);
  // Deterministic: the same seed gives the same bytes.
  EXPECT_EQ(send({"src/big@s1"}), stream);
  // Each MiB is half text and half random bytes, so it compresses, but not to nothing.
  // Content byte x follows BEGIN, OBJECT with its 40-byte bonus, FREE, and one WRITE header per 128 KiB.
  auto at = [](size_t x) { return 312 * 4 + 40 + (x >> 17) * (312 + (1 << 17)) + (x & ((1 << 17) - 1)); };
  auto printable = [&](size_t from, size_t n) {
    size_t k = 0;
    for (size_t i = from; i < from + n; i++) {
      unsigned char c = static_cast<unsigned char>(stream[at(i)]);
      k += std::isprint(c) || c == '\n';
    }
    return static_cast<double>(k) / static_cast<double>(n);
  };
  const size_t half = 1 << 19;
  EXPECT_GT(printable((1 << 20) + 16, half - 16), 0.99);
  EXPECT_LT(printable((1 << 20) + half, half), 0.45);
  ASSERT_EQ(z.zfs({"recv", "dst/big"}, stream).status, 0);
  EXPECT_EQ(z.prop("dst/big@s1", "referenced"), std::to_string(6u << 20));
  EXPECT_EQ(z.digest("dst/big@s1"), z.digest("src/big@s1"));
  // Damage in the middle of the generated bytes is caught.
  std::string bad = stream;
  bad[3 << 20] ^= 1;
  Result r = z.zfs({"recv", "dst/big2"}, bad);
  EXPECT_EQ(r.err, "cannot receive new filesystem stream: checksum mismatch\n");
  // A changed seed is a change; an unchanged one sends nothing.
  z.ok({"snapshot", "src/big@s2"});
  EXPECT_LT(send({"-i", "@s1", "src/big@s2"}).size(), 1000u);
  z.ok({"set", "standin:synthetic=6M:43", "src/big"});
  z.ok({"snapshot", "src/big@s3"});
  std::string inc = send({"-i", "@s2", "src/big@s3"});
  EXPECT_GT(inc.size(), 6u << 20);
  ASSERT_EQ(z.zfs({"recv", "dst/big"}, send({"-i", "@s1", "src/big@s2"})).status, 0);
  ASSERT_EQ(z.zfs({"recv", "dst/big"}, inc).status, 0);
  EXPECT_EQ(z.digest("dst/big@s3"), z.digest("src/big@s3"));
  // Nothing of the content was written to disk.
  uint64_t onDisk = 0;
  for (const auto& e : fs::recursive_directory_iterator(z.root()))
    if (e.is_regular_file()) onDisk += e.file_size();
  EXPECT_LT(onDisk, 1u << 20);
}

}  // namespace
}  // namespace zfstool
