// Two datasets backed up under one client id, in every codec on both
// backends: each dataset's folder lists and restores its own snapshots only,
// "latest" is its own newest, an id of the other dataset restores that one
// and says so, and the plan without a dataset is refused with their names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "restore/restore_support.h"
#include "support/pgserver.h"

namespace floe::testing {
namespace {

struct Params {
  const char* storage;
  const char* compress;  // COMPRESS
  const char* codec;     // what the plan must name for an object
  bool postgres = false; // the catalogue on PostgreSQL
};

void PrintTo(const Params& p, std::ostream* os) {
  *os << p.storage << " backend, COMPRESS=" << p.compress << (p.postgres ? ", PostgreSQL catalogue" : "");
}

class Datasets : public ::testing::TestWithParam<Params> {};

TEST_P(Datasets, EachDatasetRestoresItsOwnSnapshots) {
  const Params& p = GetParam();
  const bool s3 = std::string(p.storage) == "s3";
  std::unique_ptr<S3Server> store = s3 ? std::make_unique<S3Server>() : nullptr;
  std::map<std::string, std::string> settings;
  if (p.postgres) settings["DATABASE_URL"] = PgServer::shared().freshDatabase("datasets");
  Keeper keeper(store.get(), settings);
  keeper.addClient("c1", "key-one", p.storage);
  ClientMachine machine;
  const std::vector<std::string> datasets = {"tank/big", "tank/z"};
  auto env = [&](const std::string& dataset) {
    return std::map<std::string, std::string>{{"SERVER_URL", keeper.url()},
                                              {"CLIENT_ID", "c1"},
                                              {"API_KEY", "key-one"},
                                              {"LOCAL_DATASET", dataset},
                                              {"COMPRESS", p.compress}};
  };
  // Interleaved: a full of each, then an incremental of each, the data changing.
  std::map<std::string, std::vector<std::string>> snaps;  // dataset -> its snapshots' contents, oldest first
  for (size_t i = 0; i < datasets.size(); ++i) machine.createDataset(datasets[i], 600000 + 100000 * i, 40 + i);
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < datasets.size(); ++i) {
      if (round > 0) machine.writeData(datasets[i], "round.bin", 200000, 50 + i);
      CommandRun r = machine.floesend({"snap"}, env(datasets[i]));
      ASSERT_EQ(r.status, 0) << r.out << keeper.log();
      // Its content as sent (the next run prunes the snapshot).
      std::string snap = lastLineAfter(r.out, "✓ Created local snapshot: ");
      snaps[datasets[i]].push_back(machine.zfsOk({"standin-digest", snap}));
    }
  }

  // The plan for "latest" of a client with two datasets needs one named.
  HttpResponse plan = httpGet(keeper.url("/restore-plan/c1?snapshot=latest"), {"X-API-Key: key-one"});
  EXPECT_EQ(plan.status, 400) << plan.body;
  EXPECT_NE(plan.body.find("the client has snapshots of several datasets (tank/big, tank/z): name one with dataset="),
            std::string::npos)
      << plan.body;
  plan = httpGet(keeper.url("/restore-plan/c1?snapshot=latest&dataset=tank%2Fbig"), {"X-API-Key: key-one"});
  ASSERT_EQ(plan.status, 200) << plan.body;
  nlohmann::json j = nlohmann::json::parse(plan.body);
  EXPECT_EQ(j["dataset"], "tank/big");
  for (const auto& s : j["streams"]) EXPECT_EQ(s["codec"], s3 ? p.codec : "none") << plan.body;

  std::map<std::string, std::vector<std::string>> ids;  // dataset -> its record ids, oldest first
  for (const auto& ds : datasets) {
    SCOPED_TRACE(ds);
    // The list of this folder's dataset: its two records, newest first.
    CommandRun listed = machine.floesend({"list", "--json"}, env(ds));
    ASSERT_EQ(listed.status, 0) << listed.out;
    nlohmann::json rows = nlohmann::json::parse(listed.out)["snapshots"];
    ASSERT_EQ(rows.size(), 2u) << listed.out;
    for (const auto& row : rows) EXPECT_EQ(row["dataset_name"], ds);
    ids[ds] = {rows[1]["snapshot_id"], rows[0]["snapshot_id"]};
    CommandRun table = machine.floesend({"list"}, env(ds));
    EXPECT_EQ(table.status, 0) << table.out;
    EXPECT_NE(table.out.find("SNAPSHOT ID"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("DATASET"), std::string::npos) << table.out;
    for (const auto& other : datasets) {
      EXPECT_EQ(table.out.find(" " + other + " ") != std::string::npos, other == ds) << table.out;
    }

    std::string target = "tank/restored-" + ds.substr(5);
    CommandRun r = machine.floesend({"restore", "latest", target}, env(ds));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("✓ Verified " + target + "@"), std::string::npos) << r.out;
    EXPECT_EQ(machine.zfsOk({"standin-digest", target}), snaps[ds].back());
    r = machine.floesend({"restore", ids[ds][0], target + "-first"}, env(ds));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(machine.zfsOk({"standin-digest", target + "-first"}), snaps[ds][0]);
    EXPECT_EQ(r.out.find("is a snapshot of dataset"), std::string::npos) << r.out;
  }
  // `list --all` shows both; an id of the other dataset restores that one and says whose it is.
  CommandRun all = machine.floesend({"list", "--all"}, env("tank/big"));
  EXPECT_NE(all.out.find(" tank/z "), std::string::npos) << all.out;
  EXPECT_NE(all.out.find(" tank/big "), std::string::npos) << all.out;
  CommandRun other = machine.floesend({"restore", ids["tank/z"][1], "tank/other"}, env("tank/big"));
  ASSERT_EQ(other.status, 0) << other.out;
  EXPECT_NE(other.out.find("→ " + ids["tank/z"][1] + " is a snapshot of dataset tank/z (LOCAL_DATASET is tank/big)\n"),
            std::string::npos)
      << other.out;
  EXPECT_EQ(machine.zfsOk({"standin-digest", "tank/other"}), snaps["tank/z"][1]);
  // A dataset without snapshots has no "latest".
  CommandRun none = machine.floesend({"restore", "latest", "tank/nothing"}, env("tank/new"));
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("No snapshots of dataset tank/new yet"), std::string::npos) << none.out;
}

INSTANTIATE_TEST_SUITE_P(BackendsAndCodecs, Datasets,
                         ::testing::Values(Params{"local", "false", "none"}, Params{"local", "true", "lz4"},
                                           Params{"local", "zstd", "zstd"}, Params{"s3", "false", "none"},
                                           Params{"s3", "true", "lz4"}, Params{"s3", "zstd", "zstd"},
                                           Params{"local", "false", "none", true}, Params{"local", "true", "lz4", true},
                                           Params{"local", "zstd", "zstd", true}, Params{"s3", "false", "none", true},
                                           Params{"s3", "true", "lz4", true}, Params{"s3", "zstd", "zstd", true}),
                         [](const ::testing::TestParamInfo<Params>& i) {
                           return std::string(i.param.storage) + "_" + i.param.codec +
                                  (i.param.postgres ? "_postgresql" : "");
                         });

}  // namespace
}  // namespace floe::testing
