// Settings: defaults, the .env file against the real environment, COMPRESS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "client/config.h"
#include "support/harness.h"

namespace floe::client {
namespace {

using floe::testing::TempDir;
using floe::testing::writeFile;

const char* kVars[] = {"CLIENT_ID", "API_KEY",          "SERVER_URL", "LOCAL_DATASET",
                       "COMPRESS",  "COMPRESS_THREADS", "ZSTD_LEVEL"};

// Runs LoadConfig in a fresh folder holding `envFile`, with the variables
// set as given (nullptr: unset) and everything restored afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    oldCwd_ = buf;
    for (const char* v : kVars) unsetenv(v);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(oldCwd_.c_str()), 0);
    for (const char* v : kVars) unsetenv(v);
  }
  Config load(const std::string& envFile) {
    if (!envFile.empty()) writeFile(dir_.file(".env"), envFile);
    EXPECT_EQ(chdir(dir_.path().c_str()), 0);
    Config c = LoadConfig();
    EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
    return c;
  }
  TempDir dir_;
  std::string oldCwd_;
};

TEST_F(ConfigTest, DefaultsWithoutFileOrVariables) {
  Config c = load("");
  EXPECT_EQ(c.ClientID, "client1");
  EXPECT_EQ(c.APIKey, "");
  EXPECT_EQ(c.ServerURL, "http://localhost:8080");
  EXPECT_EQ(c.LocalDataset, "tank/data");
  EXPECT_TRUE(c.Compress);
}

TEST_F(ConfigTest, CompressIsOnOnlyForUnsetEmptyOrExactlyTrue) {
  struct Case {
    const char* value;
    bool compress;
  } cases[] = {{nullptr, true}, {"", true},      {"true", true},  {"false", false},
               {"TRUE", false}, {"0", false},    {"1", false},    {"yes", false},
               {" true", false}, {"True", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("COMPRESS", c.value, 1);
    } else {
      unsetenv("COMPRESS");
    }
    EXPECT_EQ(load("").Compress, c.compress);
  }
}

TEST_F(ConfigTest, CodecThreadsAndLevel) {
  Config d = load("");
  EXPECT_FALSE(d.Zstd);
  EXPECT_EQ(d.CompressThreads, defaultCompressThreads());
  EXPECT_GE(d.CompressThreads, 1u);
  EXPECT_LE(d.CompressThreads, 4u);
  EXPECT_EQ(d.ZstdLevel, 3);

  struct Case {
    const char* compress;
    const char* threads;
    const char* level;
    bool compressOn, zstd;
    unsigned wantThreads;
    int wantLevel;
  } cases[] = {
      {"zstd", "2", "9", true, true, 2, 9},
      {"ZSTD", "1", "3", false, false, 1, 3},
      {"true", "64", "19", true, false, 64, 19},
      // unreadable or out-of-range numbers keep the defaults
      {"zstd", "0", "0", true, true, defaultCompressThreads(), 3},
      {"zstd", "-3", "20", true, true, defaultCompressThreads(), 3},
      {"zstd", "four", "3x", true, true, defaultCompressThreads(), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.compress) + " " + c.threads + " " + c.level);
    setenv("COMPRESS", c.compress, 1);
    setenv("COMPRESS_THREADS", c.threads, 1);
    setenv("ZSTD_LEVEL", c.level, 1);
    Config got = load("");
    EXPECT_EQ(got.Compress, c.compressOn);
    EXPECT_EQ(got.Zstd, c.zstd);
    EXPECT_EQ(got.CompressThreads, c.wantThreads);
    EXPECT_EQ(got.ZstdLevel, c.wantLevel);
  }
}

TEST_F(ConfigTest, EnvFileFillsWhatTheEnvironmentLeavesEmpty) {
  setenv("CLIENT_ID", "", 1);             // empty counts as unset: the file wins
  setenv("SERVER_URL", "http://env:1", 1);  // non-empty: the environment wins
  Config c = load(
      "# settings\n"
      "CLIENT_ID = \"from-file\"\r\n"
      "SERVER_URL=http://file:2\n"
      "API_KEY='a=b#c'\n"
      "LOCAL_DATASET=pool/fs\n"
      "COMPRESS=false\n");
  EXPECT_EQ(c.ClientID, "from-file");
  EXPECT_EQ(c.ServerURL, "http://env:1");
  EXPECT_EQ(c.APIKey, "a=b#c");
  EXPECT_EQ(c.LocalDataset, "pool/fs");
  EXPECT_FALSE(c.Compress);
}

}  // namespace
}  // namespace floe::client
