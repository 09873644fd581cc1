// A client machine for floesend tests: a stand-in zfs root with one pool, a
// working folder, and runs of the real floesend binary against a server URL.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"

namespace floe::testing {

struct CommandRun {
  int status = -1;
  std::string out, err;
};

// Runs the stand-in zfs on the state under `root` (a client machine's or a
// server's), optionally feeding it `input`.
inline CommandRun runStandinZfs(const std::string& root, const std::vector<std::string>& args,
                                const std::optional<std::string>& input = std::nullopt) {
  ProcessOptions o;
  o.argv = {std::string(FAKE_ZFS_DIR) + "/zfs"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = {{"ZFS_STANDIN_ROOT", root}};
  o.stdinData = input;
  Process p(o);
  auto st = p.wait();
  return {st.value_or(-1), p.stdoutText(), p.stderrText()};
}

class ClientMachine {
 public:
  ClientMachine() { zfsOk({"standin-pool", "tank"}); }

  const std::string& root() const { return root_.path(); }
  std::string zfsBin() const { return std::string(FAKE_ZFS_DIR) + "/zfs"; }

  // Runs the stand-in zfs with this machine's root.
  CommandRun zfs(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt) {
    return runStandinZfs(root_.path(), args, input);
  }
  std::string zfsOk(const std::vector<std::string>& args) {
    CommandRun r = zfs(args);
    EXPECT_EQ(r.status, 0) << "zfs " << (args.empty() ? "" : args[0]) << ": " << r.err;
    return r.out;
  }

  // A filesystem holding one file of `bytes` pseudo-random bytes.
  void createDataset(const std::string& name, size_t bytes, unsigned seed = 1) {
    zfsOk({"create", "-p", name});
    writeData(name, "file.bin", bytes, seed);
  }
  void writeData(const std::string& dataset, const std::string& file, size_t bytes, unsigned seed) {
    std::string dir = zfsOk({"standin-path", dataset});
    while (!dir.empty() && (dir.back() == '\n')) dir.pop_back();
    std::string data(bytes, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < bytes; ++i) {
      x = x * 1103515245u + 12345u;
      // half text-like, half noise: compressible but not trivially
      data[i] = (i / 4096) % 2 ? static_cast<char>(x >> 24) : "abcdefgh"[(x >> 16) % 8];
    }
    writeFile(dir + "/" + file, data);
  }

  std::vector<std::string> bookmarks(const std::string& dataset) {
    std::string out = zfs({"list", "-t", "bookmark", "-o", "name", "-H", "-r", dataset}).out;
    std::vector<std::string> names;
    size_t start = 0;
    while (start < out.size()) {
      size_t nl = out.find('\n', start);
      if (nl == std::string::npos) nl = out.size();
      if (nl > start) names.push_back(out.substr(start, nl - start));
      start = nl + 1;
    }
    return names;
  }

  // floesend with this machine's zfs and settings; `env` adds to them.
  CommandRun floesend(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                      const std::string& path = "") {
    // Two backups within one second would name their snapshots alike (the
    // other commands make none).
    if (!args.empty() && args[0] == "snap" && lastRun_ && std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) <= *lastRun_) {
      waitForNextSecond();
    }
    ProcessOptions o;
    o.argv = {FLOESEND_BIN};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = cwd_.path();
    o.env = {{"PATH", path.empty() ? pathWithStandinZfs() : path + ":" + pathWithStandinZfs()},
             {"ZFS_STANDIN_ROOT", root_.path()},
             {"CLIENT_ID", "client1"},
             {"API_KEY", "secret-key"},
             {"LOCAL_DATASET", "tank/data"},
             // The machine's own run locks, never those of the host.
             {"LOCK_DIR", cwd_.file("locks")}};
    for (auto& [k, v] : env) o.env[k] = v;
    Process p(o);
    auto st = p.wait(std::chrono::seconds(120));
    lastRun_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return {st.value_or(-1), p.stdoutText(), p.stderrText()};
  }

  // A `zfs` in front of the stand-in: the shell lines `intercept` run first
  // (with the stand-in as $REAL), everything else goes on to the stand-in.
  // Returns its folder, for the PATH of a floesend run.
  std::string zfsWrapper(const std::string& name, const std::string& intercept) {
    std::string dir = cwd_.file(name);
    std::filesystem::create_directories(dir);
    writeFile(dir + "/zfs", "#!/bin/sh\nREAL=\"" + zfsBin() + "\"\n" + intercept + "exec \"$REAL\" \"$@\"\n");
    std::filesystem::permissions(dir + "/zfs", std::filesystem::perms::owner_all);
    return dir;
  }

  // Real sends stop after `bytes` bytes and exit 1, as a send failing
  // part-way does.
  std::string failingSendWrapper(size_t bytes) {
    return zfsWrapper("failing-zfs",
                      "if [ \"$1\" = send ] && [ \"$2\" != -nP ]; then\n"
                      "  \"$REAL\" \"$@\" | head -c " + std::to_string(bytes) + "\n"
                      "  exit 1\n"
                      "fi\n");
  }

  static void waitForNextSecond() {
    auto now = std::chrono::system_clock::now();
    auto next = std::chrono::ceil<std::chrono::seconds>(now);
    if (next == now) next += std::chrono::seconds(1);
    std::this_thread::sleep_until(next + std::chrono::milliseconds(5));
  }

  std::string cwd() const { return cwd_.path(); }

 private:
  TempDir root_;
  TempDir cwd_;
  std::optional<std::chrono::sys_seconds> lastRun_;
};

// Runs the lz4 tool on a frame: its exit status and the decoded bytes.
inline std::pair<int, std::string> lz4Decode(const std::string& frame) {
  TempDir dir;
  writeFile(dir.file("in.lz4"), frame);
  std::string cmd = "lz4 -d -q -f " + dir.file("in.lz4") + " " + dir.file("out") + " 2>/dev/null";
  int rc = std::system(cmd.c_str());
  return {rc, readFile(dir.file("out"))};
}

// The zstd tool's exit status and output for `frame`.
inline std::pair<int, std::string> zstdDecode(const std::string& frame) {
  TempDir dir;
  writeFile(dir.file("in.zst"), frame);
  std::string cmd = "zstd -d -q -f " + dir.file("in.zst") + " -o " + dir.file("out") + " 2>/dev/null";
  int rc = std::system(cmd.c_str());
  return {rc, readFile(dir.file("out"))};
}

// The decoded bytes of a frame the lz4 tool must accept.
inline std::string lz4Decompress(const std::string& frame) {
  auto [rc, bytes] = lz4Decode(frame);
  EXPECT_EQ(rc, 0) << "lz4 refused the frame";
  return bytes;
}

// What follows `prefix` on the last line that begins with it ("" if none).
inline std::string lastLineAfter(const std::string& text, const std::string& prefix) {
  std::string found;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line.rfind(prefix, 0) == 0) found = line.substr(prefix.size());
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return found;
}

}  // namespace floe::testing
