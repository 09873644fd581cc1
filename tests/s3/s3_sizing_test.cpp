// How uploads fit the store's limits, as pure functions over the whole range:
// the part-size schedule, volume names, and a record as object metadata.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "server/core/config.h"
#include "server/storage/s3_backend.h"
#include "support/harness.h"
#include "server/storage/s3_upload.h"

using namespace floe;
using floe::testing::TempDir;

namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30, TiB = 1ull << 40;

// The bytes parts 1..n hold.
uint64_t heldBy(int n, uint64_t first, const s3::UploadLimits& l) {
  uint64_t t = 0;
  for (int i = 1; i <= n; ++i) t += s3::partSizeAt(i, first, l);
  return t;
}

TEST(PartSchedule, FitsEveryStreamUpToFiveTebibytesWhateverTheEstimate) {
  for (int maxParts : {10000, 1000, 20}) {
    s3::UploadLimits l;
    l.maxParts = maxParts;
    SCOPED_TRACE("maxParts " + std::to_string(maxParts));
    // A stream of unknown size reaches 5 TiB (with the store's own limit) and
    // the schedule never breaks a store rule: parts of 5 MiB to 5 GiB, never shrinking.
    uint64_t first = s3::firstPartSize(-1, l);
    EXPECT_EQ(first, 10 * MiB);
    if (maxParts == 10000) {
      EXPECT_GE(s3::scheduleCapacity(first, l), 5 * TiB);
    }
    uint64_t prev = 0;
    for (int n = 1; n <= maxParts; ++n) {
      uint64_t p = s3::partSizeAt(n, first, l);
      ASSERT_GE(p, prev) << "part " << n;
      ASSERT_GE(p, s3::kMinPartSize);
      ASSERT_LE(p, l.maxPartSize);
      prev = p;
    }
    for (uint64_t estimate : {uint64_t{1}, 50 * MiB, 320 * MiB, GiB, 100 * GiB, TiB, 5 * TiB}) {
      for (uint64_t factor : {1, 6, 30}) {
        uint64_t actual = estimate * factor;
        if (actual > 5 * TiB) continue;
        SCOPED_TRACE("estimate " + std::to_string(estimate) + " x" + std::to_string(factor));
        uint64_t f = s3::firstPartSize(static_cast<int64_t>(estimate), l);
        EXPECT_EQ(f % MiB, 0u);
        if (factor == 1 && f < l.maxPartSize) {
          // A right estimate takes at most half of the parts.
          EXPECT_GE(heldBy(maxParts / 2, f, l), actual);
        }
        // Small streams keep their 10 MiB parts.
        if (estimate <= static_cast<uint64_t>(maxParts / 2) * 10 * MiB) {
          EXPECT_EQ(f, 10 * MiB);
        }
        // With the store's own part limit every stream up to 5 TiB fits,
        // even one many times its estimate.
        if (maxParts == 10000) {
          EXPECT_GE(s3::scheduleCapacity(f, l), actual);
        }
      }
    }
  }
  // The lowered limit of the tests: 32 parts' worth of 10 MiB in 20 parts.
  s3::UploadLimits twenty;
  twenty.maxParts = 20;
  EXPECT_GE(s3::scheduleCapacity(s3::firstPartSize(320 * MiB, twenty), twenty), 320 * MiB);
  EXPECT_GE(s3::scheduleCapacity(s3::firstPartSize(320 * MiB / 6, twenty), twenty), 320 * MiB);
  // A store with smaller parts: the schedule stays within them.
  s3::UploadLimits capped;
  capped.maxPartSize = 64 * MiB;
  EXPECT_EQ(s3::partSizeAt(10000, s3::firstPartSize(-1, capped), capped), 64 * MiB);
}

TEST(VolumeNames, OnlyNumberedSuffixesAreVolumes) {
  struct Case {
    const char* key;
    int volume;
    const char* base;
  };
  for (const Case& c : std::vector<Case>{{"c/pool_2024.zfs.lz4", 0, "c/pool_2024.zfs.lz4"},
                                         {"c/pool_2024.zfs.lz4.v2", 2, "c/pool_2024.zfs.lz4"},
                                         {"c/pool_2024.zfs.v17", 17, "c/pool_2024.zfs"},
                                         {"c/x.v1", 0, "c/x.v1"},    // the first volume is the key itself
                                         {"c/x.v02", 0, "c/x.v02"},  // never with leading zeros
                                         {"c/x.v", 0, "c/x.v"},
                                         {"c/x.v2a", 0, "c/x.v2a"}}) {
    std::string base;
    EXPECT_EQ(s3::volumeOf(c.key, &base), c.volume) << c.key;
    EXPECT_EQ(base, c.base) << c.key;
  }
  EXPECT_EQ(s3::volumeKey("k", 1), "k");
  EXPECT_EQ(s3::volumeKey("k", 3), "k.v3");
}

StreamRecord sampleRecord() {
  StreamRecord r;
  r.clientID = "client1";
  r.datasetName = "tank/home";
  r.snapshotID = "client1/tank/home_2027-01-02_10:00:00.zfs.lz4";
  r.time = "2027-01-02T10:00:00Z";
  r.codec = "lz4";
  r.toGuid = 18446744073709551615ull;
  r.fromGuid = 42;
  r.toName = "tank/home@daily";
  r.raw = true;
  r.catalogueID = "cat-1";
  r.generation = 7;
  return r;
}

std::map<std::string, std::string> asStored(const std::vector<std::pair<std::string, std::string>>& hs) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : hs) {
    EXPECT_EQ(k.rfind("x-amz-meta-floe-", 0), 0u) << k;
    for (unsigned char c : v) EXPECT_TRUE(c > 0x20 && c < 0x7F) << k << " holds a byte a header cannot carry";
    m[k.substr(11)] = v;
  }
  return m;
}

TEST(RecordMetadata, RoundTripsAnyTextWithinTheStoresLimit) {
  struct Case {
    const char* name;
    std::string dataset, toName;
    bool keepsToName, keepsDataset;
  };
  std::string longUtf8;
  for (int i = 0; i < 120; ++i) longUtf8 += "\xC3\xA9";  // é
  for (const Case& c : std::vector<Case>{
           {"plain", "tank/home", "tank/home@daily", true, true},
           {"blanks, percent and UTF-8", "tank/my data 100%", "tank/caf\xC3\xA9@now", true, true},
           {"too long for 2 KB: the sender's name goes first", "tank/" + longUtf8, "tank/" + longUtf8 + "@" + longUtf8,
            false, true},
           {"still too long: the dataset too", "tank/" + longUtf8 + longUtf8 + longUtf8,
            "tank/" + longUtf8 + "@" + longUtf8, false, false}}) {
    SCOPED_TRACE(c.name);
    StreamRecord r = sampleRecord();
    r.datasetName = c.dataset;
    r.toName = c.toName;
    auto hs = recordMetadata(r);
    size_t total = 0;
    for (const auto& [k, v] : hs) total += k.size() + v.size();
    EXPECT_LE(total, 2048u);
    auto back = recordFromMetadata(asStored(hs));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->clientID, r.clientID);
    EXPECT_EQ(back->snapshotID, r.snapshotID);
    EXPECT_EQ(back->toGuid, r.toGuid);
    EXPECT_EQ(back->fromGuid, r.fromGuid);
    EXPECT_EQ(back->raw, r.raw);
    EXPECT_EQ(back->generation, r.generation);
    EXPECT_EQ(back->size, -1) << "not sealed yet";
    EXPECT_EQ(back->toName, c.keepsToName ? r.toName : "");
    EXPECT_EQ(back->datasetName, c.keepsDataset ? r.datasetName : "");
  }
  StreamRecord sealed = sampleRecord();
  sealed.size = 123456789012;
  sealed.sha256 = std::string(64, 'a');
  auto back = recordFromMetadata(asStored(recordMetadata(sealed, 3)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size, sealed.size);
  EXPECT_EQ(back->sha256, sealed.sha256);
  // Metadata of others is no record.
  EXPECT_FALSE(recordFromMetadata({{"owner", "someone"}}).has_value());
  EXPECT_FALSE(recordFromMetadata({}).has_value());
}

}  // namespace

namespace {

TEST(S3SizeSettings, SizesWithUnitsAndTheStoresFloor) {
  struct Case {
    const char* text;
    std::optional<uint64_t> bytes;
  };
  for (const Case& c : std::vector<Case>{{"10485760", 10 * MiB},
                                         {"10MiB", 10 * MiB},
                                         {"10M", 10 * MiB},
                                         {"5GiB", 5 * GiB},
                                         {"5T", 5 * TiB},
                                         {"64K", 64 * 1024},
                                         {"", std::nullopt},
                                         {"-5M", std::nullopt},
                                         {"1.5G", std::nullopt},
                                         {"10 MiB", std::nullopt},
                                         {"10MB", std::nullopt},
                                         {"99999999999999T", std::nullopt}}) {
    EXPECT_EQ(parseSize(c.text), c.bytes) << c.text;
  }
  // As the server reads them; a part size the store would refuse keeps the default.
  struct Env {
    std::map<std::string, std::string> vars;
    uint64_t part, maxPart, maxObject;
    int maxParts;
  };
  for (const Env& e : std::vector<Env>{
           {{}, 10 * MiB, 5 * GiB, 5 * TiB, 10000},
           {{{"S3_PART_SIZE", "16MiB"}, {"S3_MAX_PARTS", "20"}, {"S3_MAX_PART_SIZE", "1G"}, {"S3_MAX_OBJECT_SIZE", "100G"}},
            16 * MiB, GiB, 100 * GiB, 20},
           {{{"S3_PART_SIZE", "1MiB"}, {"S3_MAX_PARTS", "0"}, {"S3_MAX_PART_SIZE", "8M"}}, 10 * MiB, 5 * GiB, 5 * TiB,
            10000},
       }) {
    TempDir dir;
    for (const char* n : {"S3_PART_SIZE", "S3_MAX_PARTS", "S3_MAX_PART_SIZE", "S3_MAX_OBJECT_SIZE"}) unsetenv(n);
    for (const auto& [k, v] : e.vars) setenv(k.c_str(), v.c_str(), 1);
    Config c = LoadConfig(dir.file("none.env"));
    EXPECT_EQ(c.S3PartSize, e.part);
    EXPECT_EQ(c.S3MaxParts, e.maxParts);
    EXPECT_EQ(c.S3MaxPartSize, e.maxPart);
    EXPECT_EQ(c.S3MaxObjectSize, e.maxObject);
    for (const auto& [k, v] : e.vars) unsetenv(k.c_str());
  }
}

}  // namespace
