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

const char* kVars[] = {"CLIENT_ID", "API_KEY", "SERVER_URL", "LOCAL_DATASET", "COMPRESS"};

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
