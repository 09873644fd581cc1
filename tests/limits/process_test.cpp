// What the server sets up for itself at start-up: a private database file,
// the raised descriptor limit, and writes past a file size limit failing as
// errors instead of ending the process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/harness.h"

namespace {

using namespace floe::testing;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// The soft and hard "Max open files" of a running process.
std::pair<std::string, std::string> openFilesLimit(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream in(line.substr(14));
    std::string soft, hard;
    in >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

ServerOptions inDir(const std::string& dir) {
  ServerOptions o;
  o.workDir = dir;
  return o;
}

TEST(ProcessSetup, DatabaseFileIsPrivate) {
  mode_t old = ::umask(022);
  {
    FloekeepServer s;
    EXPECT_EQ(modeOf(s.workDir() + "/zfs-backup.db"), 0600u);
    EXPECT_EQ(s.log().find("Warning"), std::string::npos);
  }
  // An existing file keeps the mode its operator gave it, with a warning.
  TempDir dir;
  { FloekeepServer first(inDir(dir.path())); }
  ASSERT_EQ(::chmod(dir.file("zfs-backup.db").c_str(), 0640), 0);
  {
    FloekeepServer again(inDir(dir.path()));
    EXPECT_EQ(modeOf(dir.file("zfs-backup.db")), 0640u);
    EXPECT_NE(again.log().find("Warning: database file zfs-backup.db is open to other users (mode 0640)"),
              std::string::npos)
        << again.log();
  }
  ::umask(old);
}

TEST(ProcessSetup, SoftDescriptorLimitRaisedToHard) {
  ServerOptions o;
  o.launcher = {"prlimit", "--nofile=256:4096"};
  FloekeepServer s(o);
  auto [soft, hard] = openFilesLimit(s.process().pid());
  EXPECT_EQ(hard, "4096");
  EXPECT_EQ(soft, "4096");
}

// A database that can no longer grow: the writes fail and are answered as
// failures, and the server goes on serving.
TEST(ProcessSetup, FileSizeLimitFailsWritesNotTheProcess) {
  ServerOptions o;
  o.launcher = {"prlimit", "--fsize=262144"};
  o.env["DEFAULT_ADMIN_PASSWORD"] = "pw";
  FloekeepServer s(o);
  auto login = httpPost(s.url("/admin/login"), R"({"username":"admin","password":"pw"})");
  ASSERT_EQ(login.status, 200) << login.body;
  std::string cookie = "Cookie: " + login.header("set-cookie").substr(0, login.header("set-cookie").find(';'));
  const std::string dataset(8000, 'd');
  bool refused = false;
  for (int i = 0; i < 80 && !refused; ++i) {
    auto res = httpPost(s.url("/admin/client/create"),
                        R"({"client_id":"c)" + std::to_string(i) + R"(","api_key":"k","dataset":")" + dataset + R"("})",
                        {cookie});
    ASSERT_TRUE(res.status == 200 || res.status == 500) << res.status << " " << res.error;
    refused = res.status == 500;
  }
  EXPECT_TRUE(refused) << "the database never reached the limit";
  EXPECT_TRUE(s.process().running()) << s.log();
  EXPECT_EQ(httpGet(s.url("/health")).status, 200);
}

}  // namespace
