// Encrypted filesystems as the real tool has them: creation with a key, the encryption properties,
// loading and unloading keys, raw sends (-w) whose data stays sealed on the way and at the receiver,
// which gives the content only once its key is loaded, and the receives the real tool refuses.
#include <gtest/gtest.h>

#include <filesystem>

#include "standin_util.h"

namespace zfstool {
namespace {

namespace fs = std::filesystem;

const std::string kMarker = "MARKER-7f3a91c2e4";
const std::string kPassphrase = "correct horse battery staple";

// Whether the marker appears in any file (or file name) under `dir`.
bool holdsMarker(const std::string& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().string().find(kMarker) != std::string::npos) return true;
    if (e.is_regular_file() && floe::testing::readFile(e.path().string()).find(kMarker) != std::string::npos) return true;
  }
  return false;
}

uint64_t featuresOf(const std::string& stream) {
  uint64_t v = 0;
  std::memcpy(&v, stream.data() + 16, 8);
  return (v >> 2) & ((1ull << 30) - 1);
}

constexpr uint64_t kRaw = 1ull << 24, kCompressed = 1ull << 22, kLz4 = 1ull << 17, kEmbed = 1ull << 16;

class Encryption : public ::testing::Test {
 protected:
  void SetUp() override {
    keyFile = src.tmp() + "/pass";
    floe::testing::writeFile(keyFile, kPassphrase + "\n");
    wrongFile = src.tmp() + "/wrong";
    floe::testing::writeFile(wrongFile, "not the passphrase\n");
    src.ok({"create", "tank"});
    src.ok({"create", "-o", "encryption=on", "-o", "keyformat=passphrase", "-o", "keylocation=file://" + keyFile, "-o",
            "pbkdf2iters=100000", "tank/enc"});
    src.ok({"create", "tank/enc/child"});
    src.write("tank/enc", "notes.txt", "the " + kMarker + " is here\n");
    src.write("tank/enc", "name-" + kMarker, "x");
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 131 >> 3);
    src.write("tank/enc", "big", big);
    src.write("tank/enc/child", "c", "child " + kMarker);
    src.ok({"snapshot", "-r", "tank/enc@a"});
    src.ok({"bookmark", "tank/enc@a", "tank/enc#a"});
    src.write("tank/enc", "later.txt", "later " + kMarker);
    src.ok({"snapshot", "tank/enc@b"});
    dst.ok({"create", "bak"});
  }

  std::string send(const Standin& z, const std::vector<std::string>& args) {
    std::vector<std::string> a = {"send"};
    a.insert(a.end(), args.begin(), args.end());
    Result r = z.zfs(a);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  Standin src, dst;
  std::string keyFile, wrongFile;
};

TEST_F(Encryption, CreateChecksTheKeyAndShowsTheProperties) {
  struct Row {
    std::vector<std::string> args;
    std::optional<std::string> input;
    int status;
    std::string err;
  };
  const std::string raw32(32, 'k'), hex64(64, 'a');
  floe::testing::writeFile(src.tmp() + "/raw", raw32);
  floe::testing::writeFile(src.tmp() + "/hex", hex64 + "\n");
  const std::vector<Row> rows = {
      {{"create", "-o", "encryption=on", "tank/x"}, std::nullopt, 1, "cannot create 'tank/x': Keyformat required for new encryption root.\n"},
      {{"create", "-o", "keyformat=passphrase", "tank/x"}, std::nullopt, 1,
       "cannot create 'tank/x': Encryption must be turned on to set encryption properties.\n"},
      {{"create", "-o", "encryption=off", "tank/enc/x"}, std::nullopt, 1,
       "cannot create 'tank/enc/x': Invalid encryption value. Dataset must be encrypted.\n"},
      {{"create", "-o", "encryption=on", "-o", "keyformat=passphrase", "-o", "keylocation=/etc/x", "tank/x"}, std::nullopt, 1,
       "cannot create 'tank/x': invalid keylocation\n"},
      {{"create", "-o", "encryption=on", "-o", "keyformat=passphrase", "-o", "pbkdf2iters=1000", "tank/x"}, kPassphrase, 1,
       "cannot create 'tank/x': Minimum pbkdf2 iterations is 100000.\n"},
      {{"create", "-o", "encryption=on", "-o", "keyformat=passphrase", "tank/x"}, std::string("short"), 1,
       "cannot create 'tank/x': Passphrase too short (min 8).\n"},
      {{"create", "-o", "encryption=on", "-o", "keyformat=raw", "tank/x"}, std::string("too short"), 1,
       "cannot create 'tank/x': Key too short (expected 32).\n"},
      {{"create", "-o", "encryption=on", "-o", "keyformat=hex", "tank/x"}, std::string(64, 'z'), 1,
       "cannot create 'tank/x': Invalid hex character detected.\n"},
      {{"create", "-o", "encryption=on", "-o", "keyformat=passphrase", "-o", "keylocation=file:///nonexistent/key", "tank/x"},
       std::nullopt, 1, "cannot create 'tank/x': Failed to open key material file: No such file or directory\n"},
      {{"create", "-o", "encryption=bogus", "-o", "keyformat=passphrase", "tank/x"}, std::nullopt, 1,
       "cannot create 'tank/x': 'encryption' must be one of"},
      // The ones that work: a passphrase typed at the prompt (standard input), raw and hex keys from files.
      {{"create", "-o", "encryption=aes-256-gcm", "-o", "keyformat=passphrase", "-o", "pbkdf2iters=100000", "tank/prompt"},
       kPassphrase + "\n", 0, ""},
      {{"create", "-o", "encryption=on", "-o", "keyformat=raw", "-o", "keylocation=file://" + src.tmp() + "/raw", "tank/raw"},
       std::nullopt, 0, ""},
      {{"create", "-o", "encryption=on", "-o", "keyformat=hex", "-o", "keylocation=file://" + src.tmp() + "/hex", "tank/hex"},
       std::nullopt, 0, ""},
  };
  for (const auto& row : rows) {
    Result r = src.zfs(row.args, row.input);
    EXPECT_EQ(r.status, row.status) << row.args.back() << " " << r.err;
    if (row.err.empty()) EXPECT_EQ(r.err, "") << row.args.back();
    else EXPECT_EQ(r.err.substr(0, row.err.size()), row.err);
  }
  EXPECT_EQ(src.zfs({"list", "tank/x"}).status, 1);
  EXPECT_EQ(src.ok({"get", "-H", "encryption,keylocation,keyformat,pbkdf2iters,encryptionroot,keystatus", "tank/enc",
                    "tank/enc/child", "tank/raw", "tank"}),
            "tank/enc\tencryption\taes-256-gcm\t-\n"
            "tank/enc\tkeylocation\tfile://" + keyFile + "\tlocal\n"
            "tank/enc\tkeyformat\tpassphrase\t-\n"
            "tank/enc\tpbkdf2iters\t100000\t-\n"
            "tank/enc\tencryptionroot\ttank/enc\t-\n"
            "tank/enc\tkeystatus\tavailable\t-\n"
            "tank/enc/child\tencryption\taes-256-gcm\t-\n"
            "tank/enc/child\tkeylocation\tnone\tdefault\n"
            "tank/enc/child\tkeyformat\tpassphrase\t-\n"
            "tank/enc/child\tpbkdf2iters\t100000\t-\n"
            "tank/enc/child\tencryptionroot\ttank/enc\t-\n"
            "tank/enc/child\tkeystatus\tavailable\t-\n"
            "tank/raw\tencryption\taes-256-gcm\t-\n"
            "tank/raw\tkeylocation\tfile://" + src.tmp() + "/raw\tlocal\n"
            "tank/raw\tkeyformat\traw\t-\n"
            "tank/raw\tpbkdf2iters\t0\t-\n"
            "tank/raw\tencryptionroot\ttank/raw\t-\n"
            "tank/raw\tkeystatus\tavailable\t-\n"
            "tank\tencryption\toff\tdefault\n"
            "tank\tkeylocation\tnone\tdefault\n"
            "tank\tkeyformat\tnone\tdefault\n"
            "tank\tpbkdf2iters\t0\tdefault\n"
            "tank\tencryptionroot\t-\t-\n"
            "tank\tkeystatus\t-\t-\n");
  // Snapshots show theirs too; get all lists encryptionroot and keystatus only when encrypted.
  EXPECT_EQ(src.ok({"get", "-H", "-o", "property,value", "encryption,encryptionroot,keystatus", "tank/enc/child@a"}),
            "encryption\taes-256-gcm\nencryptionroot\ttank/enc\nkeystatus\tavailable\n");
  EXPECT_NE(src.ok({"get", "-H", "all", "tank/enc@a"}).find("tank/enc@a\tkeystatus\tavailable\t-\n"), std::string::npos);
  EXPECT_EQ(src.ok({"get", "-H", "all", "tank"}).find("keystatus"), std::string::npos);
}

TEST_F(Encryption, KeysLoadAndUnloadAsTheRealToolSays) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::optional<std::string> input = std::nullopt;
  };
  const std::vector<Row> rows = {
      {{"unload-key", "tank/enc"}, 1, "Key unload error: 'tank/enc' is busy.\n"},
      {{"unmount", "tank/enc"}, 0, ""},
      {{"unload-key", "tank/enc"}, 1, "Key unload error: 'tank/enc' is busy.\n"},  // its child still is mounted
      {{"unmount", "tank/enc/child"}, 0, ""},
      {{"unload-key", "tank/enc/child"}, 1, "Key unload error: Keys must be unloaded for encryption root of 'tank/enc/child' (tank/enc).\n"},
      {{"unload-key", "tank"}, 1, "Key unload error: Encryption not enabled for dataset 'tank'.\n"},
      {{"unload-key", "tank/enc"}, 0, ""},
      {{"unload-key", "tank/enc"}, 1, "Key unload error: Key already unloaded for 'tank/enc'.\n"},
      {{"mount", "tank/enc"}, 1, "cannot mount 'tank/enc': encryption key not loaded\n"},
      {{"send", "tank/enc@a"}, 1, "warning: cannot send 'tank/enc@a': dataset key must be loaded\n"},
      {{"send", "tank/enc/child@a"}, 1, "warning: cannot send 'tank/enc/child@a': dataset key must be loaded\n"},
      {{"standin-digest", "tank/enc@a"}, 1, "encryption key not loaded\n"},
      {{"standin-path", "tank/enc"}, 1, "encryption key not loaded\n"},
      {{"create", "tank/enc/new"}, 1, "cannot create 'tank/enc/new': encryption root's key is not loaded or provided\n"},
      {{"load-key", "-L", "file:///nonexistent", "tank/enc"}, 1, "Key load error: Failed to open key material file: No such file or directory\n"},
      {{"load-key", "-L", "prompt", "tank/enc"}, 1, "Key load error: Incorrect key provided for 'tank/enc'.\n",
       std::string("a wrong passphrase\n")},
      {{"load-key", "tank/enc/child"}, 1, "Key load error: Keys must be loaded for encryption root of 'tank/enc/child' (tank/enc).\n"},
      {{"load-key", "tank"}, 1, "Key load error: Encryption not enabled for dataset 'tank'.\n"},
      {{"load-key", "-n", "tank/enc"}, 0, ""},  // checks the key only
      {{"mount", "tank/enc"}, 1, "encryption key not loaded\n"},
      {{"mount", "-l", "tank/enc"}, 0, ""},  // loads it from its keylocation
      {{"load-key", "tank/enc"}, 1, "Key load error: Key already loaded for 'tank/enc'.\n"},
      {{"mount", "tank/enc"}, 1, "cannot mount 'tank/enc': filesystem already mounted\n"},
  };
  for (const auto& row : rows) {
    std::string line;
    for (const auto& a : row.args) line += " " + a;
    Result r = src.zfs(row.args, row.input);
    EXPECT_EQ(r.status, row.status) << line << "\n" << r.err;
    if (row.err.empty()) EXPECT_EQ(r.err, "") << line;
    else EXPECT_NE(r.err.find(row.err), std::string::npos) << line << "\nstderr: " << r.err;
  }
  EXPECT_EQ(src.prop("tank/enc/child", "keystatus"), "available");
  EXPECT_EQ(src.prop("tank/enc", "mounted"), "yes");
  // A raw send never needs the key: unloaded, the same bytes.
  std::string loaded = send(src, {"-w", "tank/enc@a"});
  src.ok({"unmount", "tank/enc"});
  src.ok({"unload-key", "tank/enc"});
  EXPECT_TRUE(send(src, {"-w", "tank/enc@a"}) == loaded);
}

// The path of an encrypted backup: raw full and incrementals into another pool, sealed on the way and
// at rest there, given in the clear only with the key.
TEST_F(Encryption, RawStreamsStaySealedUntilTheKeyIsLoaded) {
  const std::string full = send(src, {"-w", "tank/enc@a"});
  EXPECT_EQ(featuresOf(full) & (kRaw | kCompressed | kLz4 | kEmbed), kRaw | kCompressed | kLz4);
  EXPECT_EQ(full.find(kMarker), std::string::npos);
  EXPECT_NE(full.find("crypt_keydata"), std::string::npos);
  EXPECT_NE(full.find("DSL_CRYPTO_MASTER_KEY_1"), std::string::npos);
  EXPECT_TRUE(send(src, {"-w", "tank/enc@a"}) == full) << "raw sends are deterministic";
  dst.ok({"recv", "-u", "bak/enc"}, full);
  EXPECT_EQ(dst.ok({"get", "-H", "-o", "property,value,source", "encryption,keystatus,encryptionroot,keyformat,keylocation,mounted",
                    "bak/enc"}),
            "encryption\taes-256-gcm\t-\nkeystatus\tunavailable\t-\nencryptionroot\tbak/enc\t-\nkeyformat\tpassphrase\t-\n"
            "keylocation\tprompt\tlocal\nmounted\tno\t-\n");
  EXPECT_EQ(dst.prop("bak/enc@a", "guid"), src.prop("tank/enc@a", "guid"));
  EXPECT_FALSE(holdsMarker(dst.root()));
  // Nothing of the content until the key is loaded.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"standin-path", "bak/enc@a"}, {"standin-path", "bak/enc"}, {"standin-digest", "bak/enc@a"},
           {"send", "bak/enc@a"}, {"mount", "bak/enc"}}) {
    Result r = dst.zfs(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find(args[0] == "send" ? "dataset key must be loaded" : "encryption key not loaded"), std::string::npos)
        << r.err;
  }
  // Raw incrementals onto it, from a snapshot and from a bookmark; the data still sealed.
  const std::string inc = send(src, {"-w", "-i", "@a", "tank/enc@b"});
  EXPECT_EQ(inc.find(kMarker), std::string::npos);
  EXPECT_LT(inc.size(), full.size() / 10);
  dst.ok({"recv", "-u", "bak/enc"}, inc);
  EXPECT_FALSE(holdsMarker(dst.root()));
  dst.ok({"recv", "-u", "bak/frommark"}, full);
  dst.ok({"recv", "-u", "bak/frommark"}, send(src, {"-w", "-i", "#a", "tank/enc@b"}));
  // The server's own raw sends of what it holds (a restore) need no key either.
  Standin back;
  back.ok({"create", "home"});
  back.ok({"recv", "-u", "home/enc"}, send(dst, {"-w", "bak/enc@a"}));
  back.ok({"recv", "-u", "home/enc"}, send(dst, {"-w", "-i", "@a", "bak/enc@b"}));
  // A wrong passphrase is refused; the right one gives the content exactly.
  Result wrong = dst.zfs({"load-key", "bak/enc"}, std::string("not the passphrase\n"));
  EXPECT_EQ(wrong.err, "Key load error: Incorrect key provided for 'bak/enc'.\n");
  for (const Standin* z : {&dst, &back}) {
    std::string fs = z == &dst ? "bak/enc" : "home/enc";
    z->ok({"load-key", fs}, kPassphrase + "\n");
    EXPECT_EQ(z->prop(fs, "keystatus"), "available");
    for (const std::string snap : {"@a", "@b"}) EXPECT_EQ(z->digest(fs + snap), src.digest("tank/enc" + snap)) << fs + snap;
    EXPECT_EQ(floe::testing::readFile(z->path(fs + "@a") + "/notes.txt"), "the " + kMarker + " is here\n");
    EXPECT_EQ(z->digest(fs), src.digest("tank/enc@b"));
  }
  // Each raw-received filesystem is an encryption root of its own, with the sender's passphrase.
  dst.ok({"load-key", "bak/frommark"}, kPassphrase + "\n");
  EXPECT_EQ(dst.digest("bak/frommark@b"), dst.digest("bak/enc@b"));
  // In the clear now, it sends in the clear; unloaded again, the clear files are gone.
  EXPECT_NE(send(dst, {"bak/enc@a"}).find(kMarker), std::string::npos);
  dst.ok({"unload-key", "bak/enc"});
  dst.ok({"unload-key", "bak/frommark"});
  EXPECT_FALSE(holdsMarker(dst.root()));
  EXPECT_EQ(dst.prop("bak/enc", "keystatus"), "unavailable");
}

TEST_F(Encryption, ReceivesTheRealToolRefuses) {
  dst.ok({"recv", "-u", "bak/enc"}, send(src, {"-w", "tank/enc@a"}));
  src.ok({"create", "tank/plain"});
  src.ok({"snapshot", "tank/plain@p"});
  dst.ok({"recv", "-u", "bak/plain"}, send(src, {"tank/plain@p"}));
  struct Row {
    std::string name, target, stream, err;
  };
  const std::vector<Row> rows = {
      {"a stream in the clear onto a raw-received one", "bak/enc", send(src, {"-i", "@a", "tank/enc@b"}),
       "cannot receive incremental stream: inherited key must be loaded\n"},
      {"a raw stream onto an unencrypted one", "bak/plain", send(src, {"-w", "-i", "@a", "tank/enc@b"}),
       "cannot receive incremental stream: cannot perform raw receive on top of existing unencrypted dataset\n"},
      {"a raw full stream over an existing one", "-F bak/plain", send(src, {"-w", "tank/enc@a"}),
       "cannot receive new filesystem stream: zfs receive -F cannot be used to destroy an encrypted filesystem or "
       "overwrite an unencrypted one with an encrypted one\n"},
      {"a full stream over an encrypted one", "-F bak/enc", send(src, {"tank/plain@p"}),
       "cannot receive new filesystem stream: zfs receive -F cannot be used to destroy an encrypted filesystem or "
       "overwrite an unencrypted one with an encrypted one\n"},
  };
  const std::string before = dst.everything();
  for (const auto& row : rows) {
    std::vector<std::string> args = {"recv"};
    if (row.target.rfind("-F ", 0) == 0) {
      args.push_back("-F");
      args.push_back(row.target.substr(3));
    } else {
      args.push_back(row.target);
    }
    Result r = dst.zfs(args, row.stream);
    EXPECT_EQ(r.status, 1) << row.name;
    EXPECT_EQ(r.err, row.err) << row.name;
  }
  EXPECT_EQ(dst.everything(), before);
  // -w of a filesystem that is not encrypted is a compressed, embedded stream in the clear.
  src.write("tank/plain", "f", kMarker);
  src.ok({"snapshot", "tank/plain@q"});
  std::string w = send(src, {"-w", "tank/plain@q"});
  EXPECT_EQ(featuresOf(w) & (kRaw | kCompressed | kLz4 | kEmbed), kCompressed | kLz4 | kEmbed);
  EXPECT_NE(w.find(kMarker), std::string::npos);
  dst.ok({"recv", "-u", "bak/wplain"}, w);
  EXPECT_EQ(dst.prop("bak/wplain", "encryption"), "off");
  EXPECT_EQ(dst.digest("bak/wplain@q"), src.digest("tank/plain@q"));
  // With the key loaded a stream in the clear goes onto it, sealed there with its key.
  dst.ok({"load-key", "bak/enc"}, kPassphrase + "\n");
  dst.ok({"recv", "-u", "bak/enc"}, send(src, {"-i", "@a", "tank/enc@b"}));
  EXPECT_EQ(dst.digest("bak/enc@b"), src.digest("tank/enc@b"));
  dst.ok({"unload-key", "bak/enc"});
  dst.ok({"destroy", "-r", "bak/wplain"});
  EXPECT_FALSE(holdsMarker(dst.root()));
}

// A raw stream cut short resumes like any other, still sealed.
TEST_F(Encryption, RawReceivesResume) {
  const std::string full = send(src, {"-w", "tank/enc@b"});
  Result cut = dst.zfs({"recv", "-s", "-u", "bak/enc"}, full.substr(0, full.size() / 2));
  ASSERT_EQ(cut.status, 1);
  EXPECT_NE(cut.err.find("Partially received snapshot is saved."), std::string::npos);
  EXPECT_EQ(dst.prop("bak/enc", "keystatus"), "unavailable");
  EXPECT_FALSE(holdsMarker(dst.root()));
  std::string rest = send(src, {"-t", dst.prop("bak/enc", "receive_resume_token")});
  EXPECT_EQ(featuresOf(rest) & kRaw, kRaw);
  EXPECT_EQ(rest.find(kMarker), std::string::npos);
  dst.ok({"recv", "-s", "-u", "bak/enc"}, rest);
  EXPECT_FALSE(holdsMarker(dst.root()));
  dst.ok({"load-key", "bak/enc"}, kPassphrase + "\n");
  EXPECT_EQ(dst.digest("bak/enc@b"), src.digest("tank/enc@b"));
}

}  // namespace
}  // namespace zfstool
