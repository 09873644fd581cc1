// LocalBackend::Receive against a scripted `zfs recv`: the command line, the
// bytes it is fed, LZ4 frame handling, and that a stream which fails or ends
// early is never handed over as a finished one.
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <zstd.h>

#include <cstring>
#include <random>
#include <thread>

#include "server/storage/local_backend.h"
#include "storage/fake_tool.h"
#include "support/memory_reader.h"

namespace floe {
namespace {

using testing::FakeTool;
using testing::readFile;

// Reads what it is given in pieces, then ends cleanly or fails (late enough
// that anything already handed on has reached the tool).
class PieceReader : public testing::MemoryReader {
 public:
  // Without failAtEnd the stream ends cleanly. With it, the given error takes the place of the end
  // after all the data was handed out, so even a complete frame can be followed by a failure.
  PieceReader(std::string data, size_t piece, std::optional<std::string> failAtEnd = std::nullopt)
      : MemoryReader(std::move(data), piece, std::move(failAtEnd)) {
    failAfter(std::chrono::milliseconds(200));
  }
};

// Half text, half noise: compresses about 2:1 like real file data.
std::string sampleData(size_t n, unsigned seed = 1) {
  // mt19937 gives the same sequence for a seed on every platform, so a failing case can be
  // repeated byte for byte.
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  const std::string text = "the quick brown fox jumps over the lazy dog; ";
  while (s.size() < n) {
    // Both inner loops check the length too, so the result has exactly n bytes: for n = 700, 512
    // of text and 188 of noise.
    for (int i = 0; i < 512 && s.size() < n; i++) s += text[i % text.size()];
    for (int i = 0; i < 512 && s.size() < n; i++) s += static_cast<char>(rng());
  }
  return s;
}

// Blocks are linked unless a mode is given: lz4Frame(data, LZ4F_max4MB) makes 4 MB linked blocks,
// and independent ones must be asked for.
std::string lz4Frame(const std::string& in, LZ4F_blockSizeID_t block = LZ4F_max64KB,
                     LZ4F_blockMode_t mode = LZ4F_blockLinked, bool contentChecksum = true) {
  LZ4F_preferences_t prefs;
  // liblz4 wants its reserved fields to be zero. Zeroing the rest also picks the default
  // compression level and leaves the content size out of the header.
  std::memset(&prefs, 0, sizeof prefs);
  prefs.frameInfo.blockSizeID = block;
  prefs.frameInfo.blockMode = mode;
  prefs.frameInfo.contentChecksumFlag = contentChecksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
  std::string out(LZ4F_compressFrameBound(in.size(), &prefs), '\0');
  size_t n = LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), &prefs);
  EXPECT_FALSE(LZ4F_isError(n));
  out.resize(n);
  return out;
}

// A recv that stores its input in $D/in and, only when its input ended
// normally, writes $D/marker. One process, so a kill leaves no marker behind.
const char* kRecordingRecv =
    "exec perl -e 'binmode STDIN; open(F, \">\", \"$ARGV[0]/in\") or die; "
    "while (my $n = sysread(STDIN, my $b, 1 << 20)) { syswrite(F, $b) } close F; "
    "open(M, \">\", \"$ARGV[0]/marker\"); print M \"eof\"; close M' \"$D\"";

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

TEST(Receive, KeysWithoutExactlyOneAtRunNothing) {
  FakeTool tool(kRecordingRecv);
  LocalBackend b;
  // Two keys have no '@' and two have two of them, so both sides of "exactly one" are covered,
  // including the empty key.
  for (const char* key : {"pool/a", "pool/a@x@y", "", "@@"}) {
    PieceReader body("data", 4);
    Status st = b.Receive(key, body, false);
    ASSERT_FALSE(st.ok()) << key;
    EXPECT_EQ(st.error().message(), std::string("invalid snapshot name format: ") + key);
    // The key is checked before anything else happens: no byte of the body is taken, and the empty
    // call list below shows that no tool was started.
    EXPECT_EQ(body.consumed(), 0u);
  }
  EXPECT_EQ(tool.calls(), "");
}

TEST(Receive, PlainStreamGoesUnchangedIntoTheWholeKey) {
  FakeTool tool(kRecordingRecv);
  LocalBackend b;
  std::string data = sampleData(3 << 20);
  // At 100000 bytes a read at most, the 3 MB body takes at least 32 reads and its pieces do not
  // line up with round buffer sizes.
  PieceReader body(data, 100000);
  ::testing::internal::CaptureStderr();
  Status st = b.Receive("pool/a@client1_20250101", body, false);
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.ok()) << st.error().message();
  // No -F: a stream that does not extend the dataset's newest snapshot is
  // refused by the tool instead of rolling recorded snapshots away.
  EXPECT_EQ(tool.calls(),
            "recv -u -x mountpoint -x sharenfs -x sharesmb -o canmount=noauto pool/a@client1_20250101\n");
  EXPECT_TRUE(readFile(tool.file("in")) == data);
  EXPECT_TRUE(exists(tool.file("marker")));
  // The first message names the dataset without the part after '@', the second the whole key.
  EXPECT_NE(log.find("Receiving ZFS snapshot to pool/a (compressed: false)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Successfully received snapshot: pool/a@client1_20250101\n"), std::string::npos) << log;
}

TEST(Receive, Lz4FramesOfEveryLayoutAreDecoded) {
  FakeTool tool(kRecordingRecv);
  LocalBackend b;
  // 9 MB fills two 4 MB blocks and part of a third, and the two-frame case splits it into 5 MB and
  // 4 MB.
  std::string data = sampleData(9 << 20, 7);
  std::string noise;
  std::mt19937 rng(9);
  while (noise.size() < (5u << 20)) noise += static_cast<char>(rng());
  // want is a reference, which spares copies of several megabytes. data and noise must therefore
  // outlive the cases.
  struct Case {
    const char* name;
    std::string body;
    size_t piece;
    const std::string& want;
  } cases[] = {
      {"64K linked, checksum", lz4Frame(data), 65536, data},
      {"4M independent", lz4Frame(data, LZ4F_max4MB, LZ4F_blockIndependent, false), 1 << 20, data},
      {"1M linked, tiny reads", lz4Frame(data, LZ4F_max1MB), 777, data},
      {"two frames in a row", lz4Frame(data.substr(0, 5 << 20)) + lz4Frame(data.substr(5 << 20), LZ4F_max4MB),
       300000, data},
      {"incompressible (stored blocks)", lz4Frame(noise, LZ4F_max4MB), 1 << 22, noise},
  };
  for (auto& c : cases) {
    PieceReader body(c.body, c.piece);
    ::testing::internal::CaptureStderr();
    Status st = b.Receive("pool/a@k", body, true);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    // The script opens its file with ">", which truncates it, so each case reads only its own
    // output although nothing is deleted in between.
    std::string got = readFile(tool.file("in"));
    // The sizes are compared on their own first because they print usefully; the contents are too
    // big to print.
    EXPECT_EQ(got.size(), c.want.size()) << c.name;
    EXPECT_TRUE(got == c.want) << c.name;
    // The whole body must have been read, so decoding did not stop at the end of a first frame.
    EXPECT_EQ(body.consumed(), c.body.size()) << c.name;
    EXPECT_NE(log.find("Receiving ZFS snapshot to pool/a (compressed: true)"), std::string::npos);
  }
}

TEST(Receive, BrokenStreamsKillTheToolBeforeItSeesTheirEnd) {
  FakeTool tool(kRecordingRecv);
  LocalBackend b;
  // With 4 MB blocks, 6 MB makes two blocks, so damage at the end of the frame shows up when
  // earlier data may already be with the tool.
  std::string data = sampleData(6 << 20, 11);
  std::string frame = lz4Frame(data, LZ4F_max4MB);
  std::string flipped = frame;
  flipped.back() ^= 0x01;  // the content checksum is the frame's last 4 bytes
  std::string noEnd = frame.substr(0, frame.size() - 8);  // without end mark and checksum
  std::string midBlock = frame.substr(0, frame.size() / 2);
  // One byte changed inside the first block, as floesend's independent
  // blocks would carry it: the block still decodes (to other bytes), and only
  // the content checksum at the end of the frame can tell.
  std::string independent = lz4Frame(data, LZ4F_max4MB, LZ4F_blockIndependent);
  std::string flippedInBlock = independent;
  // Index 111 is made of the 7-byte frame header, the 4-byte size of the first block and 100 bytes
  // into its data.
  flippedInBlock[7 + 4 + 100] ^= 0x01;
  // readError becomes the reader's failAtEnd, and an empty one means a clean end of the body. In
  // the last two cases all the data arrives before the error, so Receive must hold back the end of
  // it until the body has ended cleanly.
  struct Case {
    const char* name;
    std::string body;
    bool compressed;
    std::optional<std::string> readError;
    std::string error;
  } cases[] = {
      {"not lz4", "this is no lz4 frame at all", true, {}, "zfs recv failed: lz4: ERROR_frameType_unknown"},
      {"checksum flipped", flipped, true, {}, "zfs recv failed: lz4: ERROR_contentChecksum_invalid"},
      {"cut before end mark", noEnd, true, {},
       "zfs recv failed: lz4: unexpected end of stream inside a frame (no end mark or checksum)"},
      {"byte flipped inside a block", flippedInBlock, true, {}, "zfs recv failed: lz4: ERROR_contentChecksum_invalid"},
      {"cut inside a block", midBlock, true, {},
       "zfs recv failed: lz4: unexpected end of stream inside a frame (no end mark or checksum)"},
      {"body read fails after a whole frame", frame, true, std::string("unexpected EOF"),
       "zfs recv failed: unexpected EOF"},
      {"plain body read fails", data, false, std::string("connection reset by peer"),
       "zfs recv failed: connection reset by peer"},
  };
  for (auto& c : cases) {
    // Files left by the previous case would be taken for this one's, above all if the tool is
    // killed before it opens its own.
    unlink(tool.file("in").c_str());
    unlink(tool.file("marker").c_str());
    PieceReader body(c.body, 65536, c.readError);
    ::testing::internal::CaptureStderr();
    // The script writes its marker as soon as sysread returns 0, so on an error the tool has to be
    // killed while its stdin is still open. Closing the pipe first would look like a complete
    // stream.
    Status st = b.Receive("pool/a@k", body, c.compressed);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_FALSE(exists(tool.file("marker"))) << c.name << ": the tool saw a normal end of input";
    // The tail of the stream never reached the tool.
    EXPECT_LT(readFile(tool.file("in")).size(), data.size()) << c.name;
    EXPECT_EQ(log.find("Successfully received"), std::string::npos) << c.name;
  }
}

TEST(Receive, ZstdStreamsAreDecodedAndACutOneNeverCompletes) {
  FakeTool tool(kRecordingRecv);
  LocalBackend b;
  std::string data = sampleData(7 << 20, 13);
  std::string frame(ZSTD_compressBound(data.size()), '\0');
  // ZSTD_compressBound leaves room for the worst case, and the returned size cuts the buffer down
  // to the real frame.
  frame.resize(ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), 3));
  // Losing 3 bytes leaves the decoder inside an unfinished frame, while the LZ4 frame already
  // fails on its magic number.
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"whole frame", frame, true},
      {"cut frame", frame.substr(0, frame.size() - 3), false},
      {"lz4 sent as zstd", lz4Frame(data, LZ4F_max4MB, LZ4F_blockIndependent), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(tool.file("in").c_str());
    unlink(tool.file("marker").c_str());
    PieceReader body(c.body, 1 << 20);
    ::testing::internal::CaptureStderr();
    // The codec is named here, where the other tests pass a bool that stands for LZ4 or plain.
    Status st = b.Receive("pool/a@k", body, StreamCodec::kZstd);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().message());
    // The marker must exist exactly when Receive succeeds, which checks both directions: a good
    // stream is closed normally and a bad one never is.
    EXPECT_EQ(exists(tool.file("marker")), c.ok);
    if (c.ok) {
      EXPECT_TRUE(readFile(tool.file("in")) == data);
    } else {
      // Only the prefix is compared, so the decoder's own wording after it may differ from case to
      // case.
      EXPECT_EQ(st.error().message().rfind("zfs recv failed: zstd: ", 0), 0u) << st.error().message();
      EXPECT_LT(readFile(tool.file("in")).size(), data.size());
    }
  }
}

TEST(Receive, ToolFailureIsTheExitStatus) {
  // Gives up at once, like zfs recv on a stream whose base it lacks.
  FakeTool tool(R"(echo "cannot receive incremental stream: most recent snapshot of pool/a does not
match incremental source" >&2; exit 1)");
  LocalBackend b;
  // The tool never reads its input, and 20 MB is far more than a pipe holds, so feeding it must
  // fail. The error still has to be the tool's exit status and not the broken pipe that follows
  // from it.
  std::string data = sampleData(20 << 20, 5);
  for (bool compressed : {false, true}) {
    PieceReader body(compressed ? lz4Frame(data) : data, 1 << 20);
    ::testing::internal::CaptureStderr();
    Status st = b.Receive("pool/a@k", body, compressed);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "zfs recv failed: exit status 1");
    // The tool's own message goes to the server's stderr.
    EXPECT_NE(log.find("does not\nmatch incremental source"), std::string::npos) << log;
  }
}

TEST(Receive, MissingToolFailsWithTheLookupError) {
  testing::TempDir empty;
  // PATH holds only an empty folder, so the lookup fails before a child exists. Its error must
  // come back under the same "zfs recv failed: " prefix as a failure of the tool.
  testing::ScopedEnv path("PATH", empty.path());
  LocalBackend b;
  PieceReader body("x", 1);
  ::testing::internal::CaptureStderr();
  Status st = b.Receive("pool/a@k", body, false);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "zfs recv failed: exec: \"zfs\": executable file not found in $PATH");
}

TEST(LocalDownloadDelete, MissingSnapshotGivesAnEmptyStreamAndTheExitErrorOnClose) {
  FakeTool tool("echo \"cannot open '$2': dataset does not exist\" >&2; exit 1");
  LocalBackend b;
  auto d = b.Download("pool/a@gone");
  ASSERT_TRUE(d.ok()) << d.error().message();
  char buf[1024];
  auto r = (*d)->read(buf, sizeof buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
  Status first = (*d)->close();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "exit status 1");
  EXPECT_TRUE((*d)->close().ok());
  // The property read tells a raw (encrypted) snapshot from a plain one.
  EXPECT_EQ(tool.calls(), "get -Hp all pool/a@gone\nsend pool/a@gone\n");
}

TEST(LocalDownloadDelete, DeleteOfAMissingSnapshotRunsNoDestroy) {
  // The key is $4 in "get -Hp all KEY". For the missing snapshot the script fails; for another it
  // prints one tab-separated property line. destroy matches no branch, so it does nothing and
  // exits with 0.
  FakeTool tool(R"(case "$1" in
  get) [ "$4" = pool/a@gone ] && { echo "cannot open '$4': dataset does not exist" >&2; exit 1; }; printf '%s\tused\t0\t-\n' "$4" ;;
esac)");
  LocalBackend b;
  Status st = b.Delete("pool/a@gone");
  ASSERT_FALSE(st.ok());
  // The message is built from the exit status, the quoted command line and the tool's stderr,
  // whose final newline is kept.
  EXPECT_EQ(st.error().message(), "exit status 1: \"" + tool.path() +
                                      " zfs get -Hp all pool/a@gone\" => cannot open 'pool/a@gone': dataset does not exist\n");
  EXPECT_TRUE(b.Delete("pool/a@here").ok());
  // Delete asks with get first and runs destroy only if that succeeded, so the missing snapshot
  // has one call and the existing one has two.
  EXPECT_EQ(tool.calls(), "get -Hp all pool/a@gone\nget -Hp all pool/a@here\ndestroy pool/a@here\n");
}

}  // namespace
}  // namespace floe
