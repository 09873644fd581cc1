// When unrecorded data may go (age, identity, generation), and a stream's
// own record through its named fields and back.
#include <gtest/gtest.h>

#include "server/storage/leftovers.h"
#include "server/storage/stream_record.h"

namespace floe::storage {
namespace {

constexpr int64_t kNow = 1800000000;
constexpr int64_t kDay = 24 * 3600;
const CatalogueView kSelf{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 40};

StreamRecord ours(int64_t generation) {
  StreamRecord r;
  r.clientID = "c1";
  r.snapshotID = "c1/tank/data_2027-01-01_00:00:00.zfs";
  r.catalogueID = kSelf.id;
  r.generation = generation;
  return r;
}

TEST(Leftovers, RemovedOnlyWhenThisCatalogueWroteItUnderAReachedGenerationAndItIsPastTheFloor) {
  struct Case {
    const char* name;
    std::optional<StreamRecord> record;
    int64_t modified;  // the store's time of writing
    Leftover want;
  };
  StreamRecord foreign = ours(3);
  foreign.catalogueID = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  StreamRecord released = ours(3);
  released.released = true;
  StreamRecord stamped = ours(3);
  stamped.time = "2027-01-15T00:00:00Z";  // eight hours before kNow, later than the store's time: the younger wins
  const Case cases[] = {
      {"ours, old, generation reached", ours(40), kNow - 2 * kDay, Leftover::kRemove},
      {"ours, old, an earlier generation", ours(1), kNow - 2 * kDay, Leftover::kRemove},
      {"ours, but younger than the floor", ours(39), kNow - kDay + 60, Leftover::kKeepYoung},
      {"ours, of unknown age", ours(39), 0, Leftover::kKeepYoung},
      {"ours, under a generation not reached (an older catalogue)", ours(41), kNow - 30 * kDay,
       Leftover::kKeepNewerGeneration},
      {"another catalogue's", foreign, kNow - 30 * kDay, Leftover::kKeepForeign},
      {"says nothing of itself", std::nullopt, kNow - 30 * kDay, Leftover::kKeepNotSelfDescribing},
      {"kept by an administrator", released, kNow - 30 * kDay, Leftover::kKeepReleased},
      {"its own time younger than the store's", stamped, kNow - 30 * kDay, Leftover::kKeepYoung},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoredStream s{"key", 10, c.modified, std::nullopt};
    EXPECT_EQ(judgeUnrecorded(s, c.record, kSelf, kNow, kDay), c.want) << describe(judgeUnrecorded(s, c.record, kSelf, kNow, kDay));
  }
  // A floor of zero still asks for identity and generation.
  StoredStream fresh{"key", 10, kNow, std::nullopt};
  EXPECT_EQ(judgeUnrecorded(fresh, ours(40), kSelf, kNow, 0), Leftover::kRemove);
  EXPECT_EQ(judgeUnrecorded(fresh, foreign, kSelf, kNow, 0), Leftover::kKeepForeign);
  EXPECT_EQ(judgeUnrecorded(fresh, ours(41), kSelf, kNow, 0), Leftover::kKeepNewerGeneration);
}

TEST(Leftovers, OnlyThisCataloguesLaterGenerationsShowItOlder) {
  EXPECT_TRUE(showsOlderCatalogue(ours(41), kSelf));
  EXPECT_FALSE(showsOlderCatalogue(ours(40), kSelf));
  StreamRecord foreign = ours(1000);
  foreign.catalogueID = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  EXPECT_FALSE(showsOlderCatalogue(foreign, kSelf));
  EXPECT_FALSE(showsOlderCatalogue(std::nullopt, kSelf));
}

TEST(StreamRecordFields, RoundTripAndRefusals) {
  StreamRecord r = ours(7);
  r.datasetName = "tank/data";
  r.time = "2027-01-02T13:05:09Z";
  r.codec = "zstd";
  r.toGuid = 18446744073709551615ull;  // the largest guid survives as text
  r.fromGuid = 42;
  r.toName = "tank/data@backup_2027-01-02_13:05:09";
  r.raw = true;
  auto unsealed = recordFields(r);
  for (const auto& [name, value] : unsealed) EXPECT_NE(name, "sha256");
  r.size = 123456;
  r.sha256 = std::string(64, 'a');
  std::map<std::string, std::string> fields;
  for (const auto& [name, value] : recordFields(r)) fields[name] = value;
  auto back = recordFromFields(fields);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->clientID, r.clientID);
  EXPECT_EQ(back->datasetName, r.datasetName);
  EXPECT_EQ(back->snapshotID, r.snapshotID);
  EXPECT_EQ(back->time, r.time);
  EXPECT_EQ(back->codec, r.codec);
  EXPECT_EQ(back->toGuid, r.toGuid);
  EXPECT_EQ(back->fromGuid, r.fromGuid);
  EXPECT_EQ(back->toName, r.toName);
  EXPECT_EQ(back->raw, true);
  EXPECT_EQ(back->catalogueID, r.catalogueID);
  EXPECT_EQ(back->generation, 7);
  EXPECT_EQ(back->size, 123456);
  EXPECT_EQ(back->sha256, r.sha256);
  EXPECT_TRUE(sealed(*back));

  // What does not make a record: no identity, no snapshot, numbers that do not read.
  struct Bad {
    const char* name;
    const char* field;
    const char* value;
  } bad[] = {{"no catalogue", "catalogue", ""},  {"no client", "client", ""},
             {"no snapshot", "snapshot", ""},    {"a guid that is no number", "toguid", "12x"},
             {"a negative size", "size", "-5"},  {"a generation that is no number", "generation", "seven"}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto f = fields;
    if (std::string(b.value).empty()) {
      f.erase(b.field);
    } else {
      f[b.field] = b.value;
    }
    EXPECT_FALSE(recordFromFields(f).has_value());
  }
  // A record without size and digest is not sealed.
  auto f = fields;
  f.erase("sha256");
  ASSERT_TRUE(recordFromFields(f).has_value());
  EXPECT_FALSE(sealed(*recordFromFields(f)));
}

}  // namespace
}  // namespace floe::storage
