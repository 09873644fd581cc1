// Running the stand-in zfs in a private root, and building streams by hand.
#pragma once

#include <gtest/gtest.h>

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

// An independent writer of the stream format, to craft streams the sender never makes.
class StreamBuilder {
 public:
  // The name starts at byte 56 of the 312-byte header, so it may take at most 256 bytes; the
  // length isn't checked here.
  StreamBuilder(const std::string& toname, uint64_t toguid, uint64_t fromguid = 0) : toguid_(toguid) {
    std::string b(312, '\0');
    uint64_t magic = 0x2F5BACBACULL, version = 1, creation = 1700000000;
    uint32_t type = 2, flags = 4;
    std::memcpy(&b[8], &magic, 8);
    std::memcpy(&b[16], &version, 8);
    std::memcpy(&b[24], &creation, 8);
    std::memcpy(&b[32], &type, 4);
    std::memcpy(&b[36], &flags, 4);
    std::memcpy(&b[40], &toguid, 8);
    std::memcpy(&b[48], &fromguid, 8);
    std::memcpy(&b[56], toname.data(), toname.size());
    data_ = b;
  }
  // The checksum covers everything so far, including this record's 24-byte head but not its
  // payload, which only the next record's checksum covers. Callers pad the payload themselves.
  void record(uint32_t type, uint32_t mode, uint64_t a, uint64_t b, const std::string& payload = "") {
    std::string h(24, '\0');
    std::memcpy(&h[0], &type, 4);
    std::memcpy(&h[4], &mode, 4);
    std::memcpy(&h[8], &a, 8);
    std::memcpy(&h[16], &b, 8);
    data_ += h;
    data_ += checksum(data_);
    data_ += payload;
  }
  // Pads to a multiple of 8: 5 bytes gain 3, while 8 or 0 bytes gain none.
  static std::string padded(const std::string& s) { return s + std::string((8 - s.size() % 8) % 8, '\0'); }
  void file(const std::string& path, const std::string& content) {
    record(2, 0644, path.size(), content.size(), padded(path) + padded(content));
  }
  // The closing record also covers the last payload. Each call appends another one, so call it
  // once.
  std::string finish() {
    record(5, 0, toguid_, 0);
    return data_;
  }
  // Fletcher-4 over little-endian 32-bit words, as the format defines.
  static std::string checksum(const std::string& d) {
    uint64_t a = 0, b = 0, c = 0, e = 0;
    for (size_t i = 0; i + 4 <= d.size(); i += 4) {
      uint32_t w;
      std::memcpy(&w, d.data() + i, 4);
      // Each sum takes in the one just updated, so the order matters: words 1 and 2 give 1,1,1,1
      // and then 3,4,5,6. Overflow wraps modulo 2^64.
      a += w;
      b += a;
      c += b;
      e += c;
    }
    std::string out(32, '\0');
    std::memcpy(&out[0], &a, 8);
    std::memcpy(&out[8], &b, 8);
    std::memcpy(&out[16], &c, 8);
    std::memcpy(&out[24], &e, 8);
    return out;
  }

 private:
  std::string data_;
  uint64_t toguid_;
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
