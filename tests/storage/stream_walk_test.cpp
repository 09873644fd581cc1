// The stream walker the server verifies stored streams with: over streams the stand-in zfs makes
// (full, incremental, synthetic, compressed-flagged, raw), damaged in every way a stored stream can be,
// and over hand-made records of every type in both byte orders. Its fletcher-4 is held against a
// plain word-by-word sum.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

#include "server/storage/fletcher4.h"
#include "server/storage/stream_walk.h"
#include "support/memory_reader.h"
#include "zfs_tool/standin_util.h"

namespace floe::stream {
namespace {

// ---- fletcher-4 ------------------------------------------------------------

Fletcher4::Sum plainSum(const std::string& d, bool big) {
  Fletcher4::Sum s{};
  for (size_t i = 0; i + 4 <= d.size(); i += 4) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(d.data() + i);
    uint32_t w = big ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
                     : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
    s[0] += w;
    s[1] += s[0];
    s[2] += s[1];
    s[3] += s[2];
  }
  return s;
}

TEST(Fletcher4, LanesFoldToTheSequentialSumInPiecesOfAnyLength) {
  std::mt19937_64 rng(42);
  for (size_t len : {size_t{0}, size_t{4}, size_t{12}, size_t{64}, size_t{1000}, size_t{65540}, size_t{3 << 20}}) {
    std::string d(len, '\0');
    for (auto& c : d) c = static_cast<char>(rng());
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::to_string(len) + (big ? " big-endian" : " little-endian"));
      Fletcher4 whole(big);
      whole.update(d.data(), d.size());
      EXPECT_EQ(whole.value(), plainSum(d, big));
      // Pieces that split words and lane groups anywhere.
      Fletcher4 pieces(big);
      for (size_t at = 0; at < len;) {
        size_t n = std::min<size_t>(len - at, 1 + rng() % 9999);
        pieces.update(d.data() + at, n);
        at += n;
      }
      EXPECT_EQ(pieces.value(), plainSum(d, big));
    }
  }
  // Sums that wrap around 2^64 many times still agree.
  std::string ones(8 << 20, '\xff');
  Fletcher4 f;
  f.update(ones.data(), ones.size());
  EXPECT_EQ(f.value(), plainSum(ones, false));
  // A payload's bytes past its last whole word are left out.
  Fletcher4 cut;
  cut.update("abcdefg", 7);
  cut.dropPartialWord();
  cut.update("wxyz", 4);
  EXPECT_EQ(cut.value(), plainSum("abcdwxyz", false));
}

// ---- streams of the stand-in ---------------------------------------------

Result<StreamSummary> walk(const std::string& s, size_t piece = std::numeric_limits<size_t>::max()) {
  testing::MemoryReader r(s, piece);
  return walkStream(r);
}

class StandinStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    z.ok({"create", "-p", "tank/fs"});
    z.write("tank/fs", "small", "hello\n");
    std::string big(700000, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7919 >> 5);
    // A path longer than one dnode's bonus room takes a larger dnode.
    const std::string deep = "dir/" + std::string(200, 'n');
    std::filesystem::create_directories(z.path("tank/fs") + "/" + deep);
    z.write("tank/fs", "dir/big", big);
    std::filesystem::create_symlink("small", z.path("tank/fs") + "/link");
    z.write("tank/fs", deep + "/" + std::string(200, 'm'), "a long path");
    ASSERT_EQ(floe::testing::readFile(z.path("tank/fs") + "/dir/big"), big);
    z.ok({"snapshot", "tank/fs@one"});
    std::filesystem::remove(z.path("tank/fs") + "/small");
    z.write("tank/fs", "new", std::string(5000, 'x'));
    z.ok({"snapshot", "tank/fs@two"});
    z.ok({"create", "-o", "standin:synthetic=40M:5", "tank/syn"});
    z.ok({"snapshot", "tank/syn@s"});
    zfstool::Result enc = z.zfs(
        {"create", "-o", "encryption=on", "-o", "keyformat=passphrase", "-o", "pbkdf2iters=100000", "tank/enc"},
        std::string("walker passphrase\n"));
    ASSERT_EQ(enc.status, 0) << enc.err;
    z.write("tank/enc", "sealed", std::string(200000, 's'));
    z.ok({"snapshot", "tank/enc@one"});
    z.write("tank/enc", "more", "more");
    z.ok({"snapshot", "tank/enc@two"});
  }

  std::string send(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"send"};
    a.insert(a.end(), args.begin(), args.end());
    zfstool::Result r = z.zfs(a);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  zfstool::Standin z;
};

TEST_F(StandinStreams, WholeStreamsWalkToTheirEnd) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string snap, base;
  };
  const std::vector<Case> cases = {
      {"full", {"tank/fs@one"}, "tank/fs@one", ""},
      {"incremental", {"-i", "@one", "tank/fs@two"}, "tank/fs@two", "tank/fs@one"},
      {"compressed flags", {"-c", "-e", "tank/fs@two"}, "tank/fs@two", ""},
      {"synthetic", {"tank/syn@s"}, "tank/syn@s", ""},
      {"raw", {"-w", "tank/enc@one"}, "tank/enc@one", ""},
      {"raw incremental", {"-w", "-i", "@one", "tank/enc@two"}, "tank/enc@two", "tank/enc@one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s = send(c.args);
    auto r = walk(s);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->toguid, std::stoull(z.prop(c.snap, "guid")));
    EXPECT_EQ(r->fromguid, c.base.empty() ? 0 : std::stoull(z.prop(c.base, "guid")));
    EXPECT_EQ(r->toname, c.snap);
    EXPECT_EQ(r->raw, c.name.rfind("raw", 0) == 0);
    EXPECT_FALSE(r->byteSwapped);
    EXPECT_EQ(r->bytes, s.size());
    EXPECT_GE(r->records, 4u);  // BEGIN, at least one record of content or freeing, END
    // Read in small uneven pieces the walk gives the same.
    auto pieces = walk(s, c.name == "synthetic" ? 65537 : 7);
    ASSERT_TRUE(pieces.ok()) << pieces.error().message();
    EXPECT_EQ(pieces->records, r->records);
  }
  // The flags a send option sets come back as they were sent (COMPRESSED, LZ4, EMBED_DATA, LARGE_DNODE).
  auto flagged = walk(send({"-c", "-e", "tank/fs@two"}));
  EXPECT_EQ(flagged->features, (1u << 22) | (1u << 17) | (1u << 16) | (1u << 23));
}

// Every damage a stored stream can suffer, on a full and an incremental stream: the walk names it,
// and the stand-in's receive, the real tool's stand-in, refuses the same bytes.
TEST_F(StandinStreams, DamagedStreamsAreRefusedWithWhatIsWrong) {
  z.ok({"recv", "tank/inc"}, send({"tank/fs@one"}));
  const std::vector<std::pair<std::string, std::vector<std::string>>> streams = {
      {"tank/whole", {"tank/fs@two"}},
      {"tank/inc", {"-i", "@one", "tank/fs@two"}},
      {"tank/sealed", {"-w", "tank/enc@two"}}};
  for (const auto& [target, args] : streams) {
    const std::string s = send(args);
    SCOPED_TRACE(target);
    // A record boundary deep inside: the END record's offset.
    const size_t end = s.size() - 312;
    struct Case {
      std::string name, stream, error;
      bool receiveRefuses = true;
    };
    auto flip = [&](size_t at) {
      std::string d = s;
      d[at] ^= 0x04;
      return d;
    };
    // The first record after BEGIN and its payload (a raw stream's BEGIN carries its key data).
    uint32_t beginPayload = 0;
    std::memcpy(&beginPayload, s.data() + 4, 4);
    const size_t first = 312 + beginPayload;
    std::vector<Case> cases = {
        {"empty", "", "stream is cut short: 0 bytes"},
        {"cut in BEGIN", s.substr(0, 200), "stream is cut short: 200 bytes"},
        {"cut after BEGIN", s.substr(0, first),
         "stream is cut short after record 1 (offset " + std::to_string(first) + "): no END record"},
        {"cut in a header", s.substr(0, first + 88), "stream is cut short in record 2 ("},
        {"cut in a payload", s.substr(0, s.size() / 2), "stream is cut short in record"},
        {"cut before END", s.substr(0, end), "no END record"},
        {"cut in END", s.substr(0, s.size() - 1), "stream is cut short in record"},
        {"flipped BEGIN field", flip(44), "checksum mismatch at record 2 ("},
        {"flipped header field", flip(first + 16), "checksum mismatch at record 2 ("},
        {"flipped payload byte", flip(s.size() / 2), "checksum mismatch at record"},
        {"flipped END checksum", flip(end + 8), "checksum mismatch at record"},
        {"flipped END toguid", flip(end + 40), "checksum mismatch at record"},
        {"flipped END record checksum", flip(s.size() - 1), "checksum mismatch at record"},
        {"bad magic", flip(9), "bad magic number"},
        {"trailing bytes", s + std::string(8, '\0'),
         "data after the END record (offset " + std::to_string(s.size()) + ")", false},
    };
    if (beginPayload) {
      cases.push_back(
          {"cut in the BEGIN payload", s.substr(0, 320), "stream is cut short in record 1 (BEGIN at offset 0)"});
      cases.push_back({"flipped BEGIN payload byte", flip(316), "checksum mismatch at record 2 ("});
    }
    for (const auto& c : cases) {
      auto r = walk(c.stream);
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.name << ": " << r.error().message();
      if (c.receiveRefuses) {
        zfstool::Result recv = z.zfs({"recv", target == "tank/inc" ? "-F" : "-u", target}, c.stream);
        EXPECT_EQ(recv.status, 1) << c.name;
      }
    }
  }
}

// ---- hand-made records ---------------------------------------------------

// Records laid out field by field in either byte order, each summed as its writer would have.
class Records {
 public:
  explicit Records(bool big, uint64_t toguid = 77, uint64_t versioninfo = 1, const std::string& beginPayload = "")
      : big_(big), sum_(big), toguid_(toguid) {
    std::string h(312, '\0');
    put(h, 4, beginPayload.size(), 4);
    put(h, 8, 0x2F5BACBACull, 8);
    put(h, 16, versioninfo, 8);
    put(h, 32, 2, 4);
    put(h, 40, toguid, 8);
    std::string name = "pool/fs@snap";
    std::memcpy(&h[56], name.data(), name.size());
    add(h);
    add(beginPayload);
  }
  void put(std::string& s, size_t at, uint64_t v, int width) const {
    for (int i = 0; i < width; i++) s[at + i] = static_cast<char>(v >> (8 * (big_ ? width - 1 - i : i)));
  }
  // A record of `type` with fields set by `fill`, its checksum (or zeros), then its payload.
  void record(uint32_t type, const std::function<void(std::string&)>& fill, const std::string& payload = "",
              bool zeroChecksum = false) {
    std::string h(312, '\0');
    put(h, 0, type, 4);
    fill(h);
    add(h.substr(0, 280));
    Fletcher4::Sum v = sum_.value();
    std::string c(32, '\0');
    if (!zeroChecksum)
      for (int i = 0; i < 4; i++) put(c, 8 * i, v[i], 8);
    add(c);
    add(payload);
    sum_.dropPartialWord();
  }
  std::string end(uint64_t toguid = 0) {
    Fletcher4::Sum v = sum_.value();
    record(5, [&](std::string& h) {
      for (int i = 0; i < 4; i++) put(h, 8 + 8 * i, v[i], 8);
      put(h, 40, toguid ? toguid : toguid_, 8);
    });
    return data_;
  }

 private:
  void add(const std::string& s) {
    data_ += s;
    sum_.update(s.data(), s.size());
  }
  bool big_;
  Fletcher4 sum_;
  uint64_t toguid_;
  std::string data_;
};

TEST(HandMadeStreams, EveryTypeIsFramedByItsOwnRuleInBothByteOrders) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    Records r(big, 77, 1 | (uint64_t{1} << 24 << 2), std::string(20, 'n'));  // raw, with a begin payload
    r.record(
        1, [&](std::string& h) { r.put(h, 28, 13, 4); }, std::string(16, 'b'));  // bonus 13 -> 16
    r.record(
        1,
        [&](std::string& h) {  // a raw bonus
          r.put(h, 28, 13, 4);
          r.put(h, 36, 48, 4);
        },
        std::string(48, 'r'));
    r.record(
        3, [&](std::string& h) { r.put(h, 32, 4096, 8); }, std::string(4096, 'w'));  // logical size
    r.record(
        3,
        [&](std::string& h) {  // a compressed block: its compressed size
          r.put(h, 32, 4096, 8);
          h[50] = 15;
          r.put(h, 96, 1000, 8);
        },
        std::string(1000, 'c'));
    r.record(
        8, [&](std::string& h) { r.put(h, 52, 21, 4); }, std::string(24, 'e'));  // psize 21 -> 24
    r.record(
        7, [&](std::string& h) { r.put(h, 16, 512, 8); }, std::string(512, 's'));  // spill length
    r.record(
        7,
        [&](std::string& h) {  // a raw spill block: its compressed size
          r.put(h, 16, 512, 8);
          r.put(h, 40, 300, 8);
        },
        std::string(300, 'S'));
    r.record(6, [](std::string&) {});   // WRITE_BYREF
    r.record(9, [](std::string&) {});   // OBJECT_RANGE
    r.record(10, [](std::string&) {});  // REDACT
    r.record(2, [&](std::string& h) {
      r.put(h, 8, 1, 8);
      r.put(h, 16, 100, 8);
    });
    r.record(
        4, [](std::string&) {}, "", true);  // an all-zero checksum is not checked
    std::string s = r.end();
    auto w = walk(s, 5);
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_EQ(w->byteSwapped, big);
    EXPECT_TRUE(w->raw);
    EXPECT_EQ(w->records, 14u);
    EXPECT_EQ(w->bytes, s.size());
    EXPECT_EQ(w->toname, "pool/fs@snap");
  }
}

TEST(HandMadeStreams, RecordsThatCannotBeTrustedAreRefused) {
  struct Case {
    std::string name, error;
    std::function<std::string()> stream;
  };
  const std::vector<Case> cases = {
      {"unknown type", "record 2 at offset 312 has unknown type 11",
       [] {
         Records r(false);
         r.record(11, [](std::string&) {});
         return r.end();
       }},
      {"second BEGIN", "record 2 at offset 312 is a second BEGIN",
       [] {
         Records r(false);
         r.record(0, [](std::string&) {});
         return r.end();
       }},
      {"payload too long", "record 2 (WRITE at offset 312) gives a payload of 16777217 bytes",
       [] {
         Records r(false);
         r.record(3, [&](std::string& h) { r.put(h, 32, (16 << 20) + 1, 8); });
         return r.end();
       }},
      {"END with a wrong whole-stream checksum", "checksum mismatch at record 2 (END at offset 312): the whole-stream",
       [] {
         Records r(false);
         r.record(5, [&](std::string& h) {
           r.put(h, 8, 1, 8);
           r.put(h, 40, 77, 8);
         });
         return r.end();  // never reached: the walk stops at the first END
       }},
      {"END of another snapshot", "is for toguid 78, the BEGIN for 77",
       [] {
         Records r(false);
         return r.end(78);
       }},
      {"compound stream", "compound send streams are not accepted",
       [] {
         Records r(false, 77, 2);
         return r.end();
       }},
      {"no toguid", "no snapshot guid",
       [] {
         Records r(false, 0);
         return r.end();
       }},
  };
  for (const auto& c : cases) {
    auto w = walk(c.stream());
    ASSERT_FALSE(w.ok()) << c.name;
    EXPECT_NE(w.error().message().find(c.error), std::string::npos) << c.name << ": " << w.error().message();
  }
  // A reader that fails is named as such.
  testing::MemoryReader failing(Records(false).end().substr(0, 500), 1000, std::string("connection reset"));
  auto w = walkStream(failing);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "reading the stream: connection reset");
}

}  // namespace
}  // namespace floe::stream
