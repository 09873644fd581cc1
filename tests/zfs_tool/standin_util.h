// Running the stand-in zfs in a private root, and building streams by hand.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.h"

namespace zfstool {

struct Result {
  int status = -1;
  std::string out, err;
};

inline std::string zfsBin() { return std::string(FAKE_ZFS_DIR) + "/zfs"; }

// One stand-in state folder per test.
class Standin {
 public:
  Standin() : root_(tmp_.path() + "/root") {}
  const std::string& root() const { return root_; }
  const std::string& tmp() const { return tmp_.path(); }

  // The root is set after the caller's env is copied, so env can't redirect the run. A status of
  // -1 means the wait of up to 120 seconds gave no exit status.
  Result zfs(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
          std::map<std::string, std::string> env = {}) const {
    floe::testing::ProcessOptions po;
    po.argv = {zfsBin()};
    po.argv.insert(po.argv.end(), args.begin(), args.end());
    po.env = env;
    po.env["ZFS_STANDIN_ROOT"] = root_;
    po.stdinData = std::move(input);
    floe::testing::Process p(po);
    Result r;
    auto st = p.wait(std::chrono::seconds(120));
    r.status = st ? *st : -1;
    r.out = p.stdoutText();
    r.err = p.stderrText();
    return r;
  }

  // Runs and insists on success.
  std::string ok(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) const {
    Result r = zfs(args, std::move(input));
    std::string line;
    for (const auto& a : args) line += " " + a;
    EXPECT_EQ(r.status, 0) << "zfs" << line << "\n" << r.err;
    return r.out;
  }

  // Only the script's final status is checked: a plain wait at the end returns 0 even if
  // background jobs failed, so such scripts must print the codes they care about.
  std::string sh(const std::string& script) const {
    floe::testing::ProcessOptions po;
    po.argv = {"/bin/sh", "-c", script};
    po.env["ZFS_STANDIN_ROOT"] = root_;
    po.env["Z"] = zfsBin();
    floe::testing::Process p(po);
    auto st = p.wait(std::chrono::seconds(120));
    EXPECT_TRUE(st && *st == 0) << script << "\n" << p.stderrText();
    return p.stdoutText();
  }

  std::string path(const std::string& ds) const {
    std::string out = ok({"standin-path", ds});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  void write(const std::string& ds, const std::string& rel, const std::string& content) const {
    floe::testing::writeFile(path(ds) + "/" + rel, content);
  }

  std::string prop(const std::string& name, const std::string& property) const {
    std::string out = ok({"get", "-Hp", "-o", "value", property, name});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::string digest(const std::string& name) const { return ok({"standin-digest", name}); }

  // Everything the pools hold, one name per line; used to prove a failed command left nothing behind.
  std::string everything() const { return ok({"list", "-H", "-o", "name,guid,createtxg", "-t", "all"}); }

 private:
  // Must stay declared before root_, whose initializer reads its path.
  floe::testing::TempDir tmp_;
  std::string root_;
};

// An independent plain writer of the stand-in's streams (the real record framing, the stand-in's own
// object contents, as tools/zfs/README.md describes them), to craft streams the sender never makes.
class StreamBuilder {
 public:
  static constexpr uint32_t kBegin = 0, kObject = 1, kFreeObjects = 2, kWrite = 3, kFree = 4, kEnd = 5;

  StreamBuilder(const std::string& toname, uint64_t toguid, uint64_t fromguid = 0, uint64_t versioninfo = 1,
                const std::string& beginPayload = "")
      : toguid_(toguid) {
    std::string b = header(kBegin);
    put32(b, 4, static_cast<uint32_t>(beginPayload.size()));
    put64(b, 8, 0x2F5BACBACULL);
    put64(b, 16, versioninfo);
    put64(b, 24, 1700000000);
    put32(b, 32, 2);
    put32(b, 36, 4);
    put64(b, 40, toguid);
    put64(b, 48, fromguid);
    std::memcpy(&b[56], toname.data(), toname.size());
    data_ = b + beginPayload;
  }

  static std::string header(uint32_t type) {
    std::string h(312, '\0');
    put32(h, 0, type);
    return h;
  }
  static void put32(std::string& s, size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); }
  static void put64(std::string& s, size_t at, uint64_t v) { std::memcpy(&s[at], &v, 8); }

  // Appends a record: its running checksum goes into its last 32 bytes, then its payload.
  void record(std::string h, const std::string& payload = "") {
    data_ += h.substr(0, 280);
    data_ += checksumOfAll();
    data_ += payload;
  }

  // An object as the stand-in describes it in its bonus buffer.
  void object(uint64_t obj, char kind, const std::string& path, uint32_t mode, uint64_t size,
              const std::string& target = "", uint64_t seed = 0) {
    std::string bonus(40, '\0');
    put32(bonus, 0, 0x314e4953);
    bonus[4] = kind;
    put32(bonus, 8, mode);
    put32(bonus, 12, static_cast<uint32_t>(path.size()));
    put64(bonus, 16, size);
    put64(bonus, 24, seed);
    put32(bonus, 32, static_cast<uint32_t>(target.size()));
    bonus += path + target;
    std::string h = header(kObject);
    put64(h, 8, obj);
    put32(h, 16, kind == 'd' ? 20 : 19);
    put32(h, 20, 44);
    put32(h, 24, static_cast<uint32_t>(blockSize(kind, size)));
    put32(h, 28, static_cast<uint32_t>(bonus.size()));
    h[34] = static_cast<char>((192 + bonus.size() + 511) / 512);
    put64(h, 40, toguid_);
    record(h, padded(bonus));
    std::string f = header(kFree);
    put64(f, 8, obj);
    put64(f, 16, blocks(kind, size) * blockSize(kind, size));
    put64(f, 24, UINT64_MAX);
    put64(f, 32, toguid_);
    record(f);
  }
  void write(uint64_t obj, uint64_t offset, const std::string& block) {
    std::string h = header(kWrite);
    put64(h, 8, obj);
    put32(h, 16, 19);
    put64(h, 24, offset);
    put64(h, 32, block.size());
    put64(h, 40, toguid_);
    record(h, block);
  }
  // A file object with its blocks: one of the size rounded up to 512 up to 128 KiB, 128 KiB ones beyond,
  // the last of them up to the end of the file rounded up to 512.
  void file(uint64_t obj, const std::string& path, const std::string& content, uint32_t mode = 0644) {
    object(obj, 'f', path, mode, content.size());
    uint64_t bs = blockSize('f', content.size());
    for (uint64_t off = 0; off < content.size(); off += bs) {
      std::string block = content.substr(off, bs);
      block.resize(std::min<uint64_t>(bs, (block.size() + 511) / 512 * 512), '\0');
      write(obj, off, block);
    }
  }
  void dir(uint64_t obj, const std::string& path, uint32_t mode = 0755) { object(obj, 'd', path, mode, 0); }
  void symlink(uint64_t obj, const std::string& path, const std::string& target) {
    object(obj, 'l', path, 0777, target.size(), target);
  }
  void freeObjects(uint64_t first, uint64_t count) {
    std::string h = header(kFreeObjects);
    put64(h, 8, first);
    put64(h, 16, count);
    put64(h, 24, toguid_);
    record(h);
  }
  // Frees every number above `highest`, then END with the whole stream's checksum.
  std::string finish(uint64_t highest) {
    freeObjects(highest + 1, UINT64_MAX - (highest + 1));
    return end();
  }
  std::string end() {
    std::string h = header(kEnd);
    std::string sum = checksumOfAll();
    std::memcpy(&h[8], sum.data(), 32);
    put64(h, 40, toguid_);
    record(h);
    return data_;
  }

  static std::string padded(const std::string& s) { return s + std::string((8 - s.size() % 8) % 8, '\0'); }
  static uint64_t blockSize(char kind, uint64_t size) {
    if (kind != 'f' && kind != 's') return 512;
    return size > 131072 ? 131072 : std::max<uint64_t>(512, (size + 511) / 512 * 512);
  }
  static uint64_t blocks(char kind, uint64_t size) {
    return kind == 'f' || kind == 's' ? (size + blockSize(kind, size) - 1) / blockSize(kind, size) : 0;
  }
  const std::string& data() const { return data_; }

 private:
  // Fletcher-4 over little-endian 32-bit words of everything so far, one word at a time.
  std::string checksumOfAll() {
    for (; summed_ + 4 <= data_.size(); summed_ += 4) {
      uint32_t w;
      std::memcpy(&w, data_.data() + summed_, 4);
      a_ += w;
      b_ += a_;
      c_ += b_;
      d_ += c_;
    }
    std::string out(32, '\0');
    std::memcpy(&out[0], &a_, 8);
    std::memcpy(&out[8], &b_, 8);
    std::memcpy(&out[16], &c_, 8);
    std::memcpy(&out[24], &d_, 8);
    return out;
  }

  std::string data_;
  uint64_t toguid_;
  size_t summed_ = 0;
  uint64_t a_ = 0, b_ = 0, c_ = 0, d_ = 0;
};

// A final newline adds no empty item, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
inline std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace zfstool
