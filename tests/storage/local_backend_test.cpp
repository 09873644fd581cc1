// LocalBackend against the stand-in zfs: streams made by its `zfs send`,
// received under the storage key, read back, destroyed; broken streams
// leave nothing stored.
#include <gtest/gtest.h>
#include <lz4frame.h>

#include <cstring>
#include <filesystem>

#include "common/process.h"
#include "common/zfs.h"
#include "server/storage/local_backend.h"
#include "storage/fake_tool.h"
#include "support/memory_reader.h"

namespace floe {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

using StringReader = testing::MemoryReader;

// Packs the input into a single frame with a content checksum. Such a frame ends with a 4-byte end
// mark and a 4-byte checksum, and the broken-stream cases cut at exactly these places.
std::string lz4(const std::string& in) {
  LZ4F_preferences_t prefs;
  // Zeroed preferences select the library's defaults for the fields not set below.
  std::memset(&prefs, 0, sizeof prefs);
  prefs.frameInfo.blockSizeID = LZ4F_max4MB;
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  // The bound is the worst case for a one-shot compression; the buffer is then cut to the size
  // actually written.
  std::string out(LZ4F_compressFrameBound(in.size(), &prefs), '\0');
  out.resize(LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), &prefs));
  return out;
}

// A read error ends the loop just like the end of the stream, so a caller learns of a failure only
// from close().
std::string readAll(ReadCloser& r) {
  std::string s;
  std::string buf(1 << 20, '\0');
  while (true) {
    auto n = r.read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    s.append(buf.data(), *n);
  }
  return s;
}

class LocalBackendStandin : public ::testing::Test {
 protected:
  LocalBackendStandin()
      : rootEnv_("ZFS_STANDIN_ROOT", dir_.path()), pathEnv_("PATH", testing::pathWithStandinZfs()) {}

  // Uses EXPECT because a fatal assertion is not allowed in a function that returns a value; after
  // a failed command the test goes on with whatever was printed.
  std::string zfsOut(std::vector<std::string> args) {
    args.insert(args.begin(), "zfs");
    RunResult r = runCapture(args);
    EXPECT_TRUE(r.ok()) << r.commandLine << ": " << r.err;
    return r.out;
  }
  void writeData(const std::string& dataset, const std::string& file, const std::string& content) {
    // The tool prints the folder with a line end, which has to go before the path can be extended.
    std::string dir = zfsOut({"standin-path", dataset});
    while (!dir.empty() && dir.back() == '\n') dir.pop_back();
    testing::writeFile(dir + "/" + file, content);
  }
  // Lets the tests compare the content of snapshots that have different names.
  std::string digest(const std::string& name) { return zfsOut({"standin-digest", name}); }
  // Any failed lookup counts as absent.
  bool exists(const std::string& name) { return zfs::getDataset(name).ok(); }
  Status receive(const std::string& key, const std::string& body, bool compressed) {
    StringReader r(body);
    ::testing::internal::CaptureStderr();
    // Runs between capture and release of stderr, so lastLog_ holds the log of this one call and
    // replaces that of the call before.
    Status st = backend_.Receive(key, r, compressed);
    lastLog_ = ::testing::internal::GetCapturedStderr();
    return st;
  }
  bool stagingEmpty() {
    std::error_code ec;
    auto it = std::filesystem::directory_iterator(dir_.path() + "/staging", ec);
    return ec || it == std::filesystem::directory_iterator();
  }

  // tank/src with @one and @two (two differs by one changed and one new file).
  void makeSource() {
    zfsOut({"create", "-p", "tank/src"});
    zfsOut({"create", "-p", "tank/backup"});
    // Over one 4 MiB block, so that a stream's last block and its end arrive in different reads.
    std::string big;
    // A fixed seed gives the same letters, a to p, on every run. The loop fills 6 MiB, so the
    // stream spans more than one 4 MiB block.
    uint32_t x = 12345;
    while (big.size() < (6u << 20)) {
      x = x * 1103515245 + 12345;
      big += static_cast<char>('a' + (x >> 16) % 16);
    }
    writeData("tank/src", "a.txt", big);
    writeData("tank/src", "b.txt", "bee");
    zfsOut({"snapshot", "tank/src@one"});
    // Must follow the first snapshot: @one keeps the old content, and the incremental stream
    // carries the difference.
    writeData("tank/src", "b.txt", "bee two");
    writeData("tank/src", "c.txt", std::string(70000, 'c'));
    zfsOut({"snapshot", "tank/src@two"});
    // Both streams are kept in memory, so a test can send them repeatedly, whole or damaged,
    // without asking the tool again.
    full_ = zfsOut({"send", "tank/src@one"});
    incr_ = zfsOut({"send", "-i", "tank/src@one", "tank/src@two"});
  }

  // Declared before the environment members because rootEnv_ is built from its path. Destruction
  // runs the other way round, so the variables are restored before the folder object goes.
  TempDir dir_;
  ScopedEnv rootEnv_, pathEnv_;
  LocalBackend backend_;
  std::string lastLog_;
  std::string full_, incr_;
};

TEST_F(LocalBackendStandin, FullThenIncrementalAreStoredUnderTheirKeys) {
  makeSource();
  // The full goes in compressed and the incremental below goes in plain, so both values of the
  // flag are covered.
  Status st = receive("tank/backup/c1@c1_20250101_000000", lz4(full_), true);
  ASSERT_TRUE(st.ok()) << st.error().message() << "\n" << lastLog_;
  // Stored under the key's name, not the sender's "one".
  EXPECT_TRUE(exists("tank/backup/c1@c1_20250101_000000"));
  EXPECT_FALSE(exists("tank/backup/c1@one"));
  EXPECT_EQ(digest("tank/backup/c1@c1_20250101_000000"), digest("tank/src@one"));

  // The target already has a snapshot: the incremental lands on top of it.
  st = receive("tank/backup/c1@c1_20250102_000000", incr_, false);
  ASSERT_TRUE(st.ok()) << st.error().message() << "\n" << lastLog_;
  EXPECT_EQ(digest("tank/backup/c1@c1_20250102_000000"), digest("tank/src@two"));

  // What the stream asked for does not mount the received dataset here.
  auto props = zfs::getDataset("tank/backup/c1");
  ASSERT_TRUE(props.ok());
  // With noauto, zfs mounts a dataset only on an explicit request.
  EXPECT_EQ(props->properties["canmount"], "noauto");
}

TEST_F(LocalBackendStandin, FullStreamOntoATargetWithSnapshotsIsRefusedByTheTool) {
  makeSource();
  ASSERT_TRUE(receive("tank/backup/c1@k1", full_, false).ok()) << lastLog_;
  Status st = receive("tank/backup/c1@k2", lz4(full_), true);
  ASSERT_FALSE(st.ok());
  // The bare exit status shows that the tool itself refused the stream; a decoding error would
  // carry an "lz4:" part instead.
  EXPECT_EQ(st.error().message(), "zfs recv failed: exit status 1");
  EXPECT_FALSE(exists("tank/backup/c1@k2"));
  // The refused stream must not cost the snapshot that was there before.
  EXPECT_TRUE(exists("tank/backup/c1@k1"));
}

TEST_F(LocalBackendStandin, IncrementalWithoutItsBaseFails) {
  makeSource();
  // The stream builds on tank/src@one, and c2 has received no snapshot it could be applied to.
  Status st = receive("tank/backup/c2@k1", lz4(incr_), true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "zfs recv failed: exit status 1");
  EXPECT_FALSE(exists("tank/backup/c2@k1"));
}

TEST_F(LocalBackendStandin, BrokenLz4StreamsStoreNothing) {
  makeSource();
  std::string frame = lz4(full_);
  std::string flipped = frame;
  // The last byte belongs to the checksum, so the data itself decodes and the damage shows only
  // once everything has been read.
  flipped[flipped.size() - 1] ^= 0x20;  // content checksum
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"checksum flipped", flipped},
      {"end mark and checksum missing", frame.substr(0, frame.size() - 8)},
      {"checksum missing", frame.substr(0, frame.size() - 4)},
      {"cut in half", frame.substr(0, frame.size() / 2)},
      {"plain stream sent as compressed", full_},
  };
  // All cases use the same key, so a leftover of one would show up in the next.
  for (auto& c : cases) {
    Status st = receive("tank/backup/c3@k", c.body, true);
    ASSERT_FALSE(st.ok()) << c.name;
    // rfind at position 0 tests for a prefix: the error has to come from decoding, not from the
    // exit status of the tool.
    EXPECT_EQ(st.error().message().rfind("zfs recv failed: lz4: ", 0), 0u) << c.name << ": " << st.error().message();
    EXPECT_FALSE(exists("tank/backup/c3@k")) << c.name;
    // The dataset must not be left behind either, not just the snapshot.
    EXPECT_FALSE(exists("tank/backup/c3")) << c.name;
    EXPECT_EQ(lastLog_.find("Successfully received"), std::string::npos) << c.name;
  }
  // The same stream intact is accepted afterwards.
  ASSERT_TRUE(receive("tank/backup/c3@k", frame, true).ok()) << lastLog_;
}

TEST_F(LocalBackendStandin, DownloadGivesBackAStreamThatRestoresTheSnapshot) {
  makeSource();
  ASSERT_TRUE(receive("tank/backup/c1@k1", full_, false).ok()) << lastLog_;
  auto d = backend_.Download("tank/backup/c1@k1");
  ASSERT_TRUE(d.ok()) << d.error().message();
  std::string stream = readAll(**d);
  EXPECT_TRUE((*d)->close().ok());
  // Closing again after a good close is allowed and stays ok.
  EXPECT_TRUE((*d)->close().ok());
  // Receiving under an unrelated name shows that the downloaded stream stands alone as a full.
  ASSERT_TRUE(receive("tank/restore@r", stream, false).ok()) << lastLog_;
  EXPECT_EQ(digest("tank/restore@r"), digest("tank/src@one"));
}

TEST_F(LocalBackendStandin, DownloadOfAMissingSnapshotIsAnEmptyStreamThatFailsOnClose) {
  zfsOut({"create", "-p", "tank/backup"});
  auto d = backend_.Download("tank/backup@nothing");
  // Starting the download succeeds even though the snapshot does not exist; the failure of the
  // tool surfaces only at close().
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(readAll(**d), "");
  Status first = (*d)->close();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "exit status 1");
  // The failure is reported once: a second close() returns ok, so the result of the first one must
  // not be dropped.
  EXPECT_TRUE((*d)->close().ok());
}

TEST_F(LocalBackendStandin, DeleteDestroysOnlyAnExistingSnapshot) {
  makeSource();
  ASSERT_TRUE(receive("tank/backup/c1@k1", full_, false).ok()) << lastLog_;
  // k2 was received as an incremental on k1, yet destroying k1 leaves it in place.
  ASSERT_TRUE(receive("tank/backup/c1@k2", incr_, false).ok()) << lastLog_;
  ASSERT_TRUE(backend_.Delete("tank/backup/c1@k1").ok());
  EXPECT_FALSE(exists("tank/backup/c1@k1"));
  EXPECT_TRUE(exists("tank/backup/c1@k2"));
  Status again = backend_.Delete("tank/backup/c1@k1");
  ASSERT_FALSE(again.ok());
  // The error quotes the `zfs get` command, so it is the lookup of the snapshot that failed.
  EXPECT_NE(again.error().message().find(" zfs get -Hp all tank/backup/c1@k1\" => "), std::string::npos)
      << again.error().message();
}

}  // namespace
}  // namespace floe
