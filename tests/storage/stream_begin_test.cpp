// The BEGIN record reader: both byte orders, records that must be refused,
// and the peeking reader that learns the record without changing the bytes
// handed on to the store (plain and LZ4-framed bodies).
#include <gtest/gtest.h>
#include <lz4frame.h>

#include <cstring>
#include <random>

#include "server/storage/stream_begin.h"
#include "support/memory_reader.h"

namespace floe::stream {
namespace {

// The defaults form a record that the parser accepts, so a test changes one field and knows that
// this field caused the outcome.
struct Fields {
  uint64_t magic = kBackupMagic;
  uint64_t versionInfo = 1;
  uint64_t creation = 1700000000;
  uint32_t type = 0;
  uint64_t toguid = 0x1122334455667788ull;
  uint64_t fromguid = 0;
  std::string toname = "tank/data@backup_2025-03-07_14:05:09";
};

// Writes the low bytes of v at off. The value 0x0102 in 4 bytes becomes 00 00 01 02 in big-endian
// order (shifts 24, 16, 8, 0) and 02 01 00 00 in little-endian order. The string must already
// reach past off + bytes.
void put(std::string& s, size_t off, uint64_t v, int bytes, bool bigEndian) {
  for (int i = 0; i < bytes; i++) {
    int shift = bigEndian ? 8 * (bytes - 1 - i) : 8 * i;
    s[off + i] = static_cast<char>((v >> shift) & 0xff);
  }
}

// Lays the record out as `zfs send` does, in the byte order asked for.
std::string record(const Fields& f, bool bigEndian = false) {
  // The zero fill matters: bytes 4 to 7 are not written below, and a name shorter than its field
  // gets its terminating NUL from here.
  std::string s(kBeginRecordSize, '\0');
  put(s, 0, f.type, 4, bigEndian);
  put(s, 8, f.magic, 8, bigEndian);
  put(s, 16, f.versionInfo, 8, bigEndian);
  put(s, 24, f.creation, 8, bigEndian);
  // The value 2 at offset 32 is what the byte order test expects back as objsetType.
  put(s, 32, 2, 4, bigEndian);
  put(s, 36, 4, 4, bigEndian);
  put(s, 40, f.toguid, 8, bigEndian);
  put(s, 48, f.fromguid, 8, bigEndian);
  // The name field takes the last 256 bytes, 56 to 311, of the 312-byte record. A longer name is
  // cut to fit, which would leave it without a NUL.
  std::memcpy(s.data() + 56, f.toname.data(), std::min<size_t>(f.toname.size(), 256));
  return s;
}

Result<BeginRecord> parse(const std::string& s) {
  return parseBegin(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

TEST(BeginRecord, BothByteOrdersGiveTheSameFields) {
  Fields f;
  // All eight bytes differ, so a value read in the wrong order cannot compare equal by chance.
  f.fromguid = 0x0102030405060708ull;
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    // The text after the record shows that the parser accepts a longer buffer and takes just the
    // record from its front.
    auto r = parse(record(f, big) + "payload after the record");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->byteSwapped, big);
    EXPECT_EQ(r->toguid, f.toguid);
    EXPECT_EQ(r->fromguid, f.fromguid);
    EXPECT_EQ(r->creationTime, f.creation);
    EXPECT_EQ(r->objsetType, 2u);
    EXPECT_EQ(r->toname, f.toname);
    EXPECT_FALSE(r->full());
  }
  // A zero fromguid is what makes a stream full; the non-zero one above made it incremental.
  f.fromguid = 0;
  EXPECT_TRUE(parse(record(f))->full());
}

TEST(BeginRecord, RefusesWhatIsNotAPlainSendStream) {
  // The fixed seed gives the same garbage on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string garbage(4096, '\0');
  for (auto& c : garbage) c = static_cast<char>(rng());
  // Applies one change to an otherwise valid record, so each row built this way has a single
  // reason to be refused.
  auto with = [](auto change) {
    Fields f;
    change(f);
    return record(f);
  };
  std::string longName = record(Fields{});
  std::memset(longName.data() + 56, 'a', 256);  // no terminating NUL inside the record
  struct Case {
    const char* name;
    std::string bytes;
    const char* expect;
  } cases[] = {
      {"empty", "", "too short"},
      {"cut record", record(Fields{}).substr(0, kBeginRecordSize - 1), "too short for a BEGIN record (311 of 312"},
      {"garbage", garbage, "bad magic"},
      {"text", std::string(400, 'x'), "bad magic"},
      {"bad magic", with([](Fields& f) { f.magic = 0x2F5BACBADull; }), "bad magic"},
      {"first record not BEGIN", with([](Fields& f) { f.type = 3; }), "not BEGIN"},
      {"compound stream", with([](Fields& f) { f.versionInfo = 2; }), "compound"},
      {"no guid", with([](Fields& f) { f.toguid = 0; }), "no snapshot guid"},
      {"toname without @", with([](Fields& f) { f.toname = "tank/data"; }), "bad snapshot name"},
      {"toname with two @", with([](Fields& f) { f.toname = "tank@a@b"; }), "bad snapshot name"},
      {"toname ending in @", with([](Fields& f) { f.toname = "tank/data@"; }), "bad snapshot name"},
      {"unterminated toname", longName, "not terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.bytes);
    ASSERT_FALSE(r.ok());
    // Only part of the message is compared, enough to tell which check refused the record.
    EXPECT_NE(r.error().message().find(c.expect), std::string::npos) << r.error().message();
  }
}

// Hands out its data in pieces of a fixed size, then ends or fails.
testing::MemoryReader pieces(std::string data, size_t piece, bool failAtEnd = false) {
  return testing::MemoryReader(std::move(data), piece,
                               failAtEnd ? std::optional<std::string>("connection reset") : std::nullopt);
}

// Packs the content into one complete frame with a checksum over the content. With blocks of up to
// 4 MiB, the 9 MiB body used below spans three of them.
std::string lz4Frame(const std::string& content) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max4MB;
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  // The bound is a worst case, so the string is cut to the size really written once compression is
  // done.
  std::string out(LZ4F_compressFrameBound(content.size(), &prefs), '\0');
  size_t n = LZ4F_compressFrame(out.data(), out.size(), content.data(), content.size(), &prefs);
  EXPECT_FALSE(LZ4F_isError(n));
  out.resize(n);
  return out;
}

// Reads until a read returns 0 bytes, which marks the end. A failed read is recorded as a test
// failure and ends the loop too.
std::string drain(Reader& r) {
  std::string out;
  char buf[70000];
  for (;;) {
    auto got = r.read(buf, sizeof buf);
    EXPECT_TRUE(got.ok());
    if (!got.ok() || *got == 0) return out;
    out.append(buf, *got);
  }
}

std::string streamBody(size_t payload, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s = record(Fields{});
  // Alternates 512 bytes of repeating letters with 512 random bytes, so that the body has parts
  // that compress and parts that do not. A payload of 1000 is 512 letters and then 488 random
  // bytes.
  for (size_t i = 0; i < payload; i++) s += (i / 512) % 2 ? static_cast<char>(rng()) : "abcdefgh"[i % 8];
  return s;
}

TEST(BeginPeek, LearnsTheRecordAndHandsOnEveryByteUnchanged) {
  std::string small = streamBody(1000, 1);
  std::string large = streamBody(9u << 20, 2);  // several 4 MiB blocks
  // The piece sizes of 3, 5 and 7 bytes force the reader to collect the record over many reads. In
  // the last row the first frame holds just 100 of the 312 record bytes, so the reader has to go
  // on into the second frame.
  struct Case {
    const char* name;
    std::string body;
    bool lz4;
    size_t piece;
  } cases[] = {
      {"plain, one piece", small, false, 1 << 20},
      {"plain, 7-byte pieces", small, false, 7},
      {"lz4, small frame", lz4Frame(small), true, 1 << 20},
      {"lz4, 5-byte pieces", lz4Frame(small), true, 5},
      {"lz4, large frame", lz4Frame(large), true, 65536},
      {"lz4, record in a second frame after a tiny one",
       lz4Frame(small.substr(0, 100)) + lz4Frame(small.substr(100)), true, 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = pieces(c.body, c.piece);
    BeginPeekReader peek(body, c.lz4);
    auto rec = peek.peek();
    ASSERT_TRUE(rec.ok()) << rec.error().message();
    EXPECT_EQ(rec->toguid, Fields{}.toguid);
    EXPECT_EQ(rec->toname, Fields{}.toname);
    EXPECT_TRUE(peek.peek().ok());  // asking again reads nothing more
    // The comparison is with the body as sent, so an LZ4 body must come out still compressed.
    // Writing == inside EXPECT_TRUE keeps a failure from printing megabytes of binary data.
    EXPECT_TRUE(drain(peek) == c.body) << "bytes handed on differ from the body";
  }
}

TEST(BeginPeek, RefusesBodiesThatDoNotOpenWithARecord) {
  std::string plain = streamBody(1000, 3);
  // The transport column tells a body that could not be read from one that was read but holds no
  // record.
  struct Case {
    const char* name;
    std::string body;
    bool lz4;
    bool failAtEnd;
    bool transport;
  } cases[] = {
      {"plain text body", std::string(5000, 'x'), false, false, false},
      {"cut before the record ends", plain.substr(0, 200), false, false, false},
      {"lz4 declared, plain body", plain, true, false, false},
      {"lz4 frame holding text", lz4Frame(std::string(5000, 'y')), true, false, false},
      {"lz4 frame cut before the record", lz4Frame(plain).substr(0, 60), true, false, false},
      {"body fails to read", plain.substr(0, 100), false, true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = pieces(c.body, 64, c.failAtEnd);
    BeginPeekReader peek(body, c.lz4);
    auto rec = peek.peek();
    ASSERT_FALSE(rec.ok());
    // The 200-byte body and the 100-byte body both stop short of the record, but only the second
    // ends in a read error, so only there must readFailed be true.
    EXPECT_EQ(peek.readFailed(), c.transport) << rec.error().message();
  }
}

}  // namespace
}  // namespace floe::stream
