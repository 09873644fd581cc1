// Settings: defaults, the .env file against the real environment, COMPRESS.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <functional>

#include "client/config.h"
#include "support/harness.h"

namespace floe::client {
namespace {

using floe::testing::TempDir;
using floe::testing::writeFile;

const char* kVars[] = {"CLIENT_ID",       "API_KEY",        "SERVER_URL",     "LOCAL_DATASET",
                       "COMPRESS",        "COMPRESS_THREADS", "ZSTD_LEVEL",   "RETRY_MAX_TIME",
                       "RETRY_MAX_WAIT",  "TRANSFER_STALL_TIMEOUT", "BANDWIDTH_LIMIT", "KEEP_LOCAL_SNAPSHOTS",
                       "RAW_SEND",        "SERVER_CA_FILE"};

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

// The run's limits as written: durations like the server's, rates in
// decimal units; what reads as neither keeps the default (a rate that is no
// rate is kept for a warning).
TEST_F(ConfigTest, DurationsRatesAndCountsOfTheRun) {
  Config d = load("");
  EXPECT_EQ(d.RetryMaxTime, std::chrono::minutes(30));
  EXPECT_EQ(d.RetryMaxWait, std::chrono::minutes(5));
  EXPECT_EQ(d.StallTimeout, std::chrono::minutes(5));
  EXPECT_EQ(d.BandwidthLimit, 0);
  EXPECT_EQ(d.KeepLocal, 1u);
  EXPECT_EQ(d.RawSend, Config::Raw::kAuto);
  EXPECT_FALSE(d.CompressExplicit);
  struct Case {
    const char* var;
    const char* value;
    std::function<bool(const Config&)> holds;
  } cases[] = {
      {"RETRY_MAX_TIME", "90", [](const Config& c) { return c.RetryMaxTime == std::chrono::seconds(90); }},
      {"RETRY_MAX_TIME", "0", [](const Config& c) { return c.RetryMaxTime.count() == 0; }},
      {"RETRY_MAX_TIME", "ten minutes", [](const Config& c) { return c.RetryMaxTime == std::chrono::minutes(30); }},
      {"RETRY_MAX_WAIT", "500ms", [](const Config& c) { return c.RetryMaxWait == std::chrono::milliseconds(500); }},
      {"TRANSFER_STALL_TIMEOUT", "2h", [](const Config& c) { return c.StallTimeout == std::chrono::hours(2); }},
      {"BANDWIDTH_LIMIT", "50M", [](const Config& c) { return c.BandwidthLimit == 50000000; }},
      {"BANDWIDTH_LIMIT", "500k", [](const Config& c) { return c.BandwidthLimit == 500000; }},
      {"BANDWIDTH_LIMIT", "2GB", [](const Config& c) { return c.BandwidthLimit == 2000000000; }},
      {"BANDWIDTH_LIMIT", "12345", [](const Config& c) { return c.BandwidthLimit == 12345; }},
      {"BANDWIDTH_LIMIT", "0", [](const Config& c) { return c.BandwidthLimit == 0 && c.BadBandwidthLimit == "0"; }},
      {"BANDWIDTH_LIMIT", "1.5M",
       [](const Config& c) { return c.BandwidthLimit == 0 && c.BadBandwidthLimit == "1.5M"; }},
      {"BANDWIDTH_LIMIT", "fast",
       [](const Config& c) { return c.BandwidthLimit == 0 && c.BadBandwidthLimit == "fast"; }},
      {"KEEP_LOCAL_SNAPSHOTS", "0", [](const Config& c) { return c.KeepLocal == 0; }},
      {"KEEP_LOCAL_SNAPSHOTS", "-2", [](const Config& c) { return c.KeepLocal == 1; }},
      {"RAW_SEND", "always", [](const Config& c) { return c.RawSend == Config::Raw::kAlways; }},
      {"RAW_SEND", "never", [](const Config& c) { return c.RawSend == Config::Raw::kNever; }},
      {"RAW_SEND", "sometimes", [](const Config& c) { return c.RawSend == Config::Raw::kAuto; }},
      {"COMPRESS", "false", [](const Config& c) { return !c.Compress && c.CompressExplicit; }},
      {"SERVER_CA_FILE", "/etc/ca.pem", [](const Config& c) { return c.ServerCAFile == "/etc/ca.pem"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    setenv(c.var, c.value, 1);
    EXPECT_TRUE(c.holds(load("")));
    unsetenv(c.var);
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
