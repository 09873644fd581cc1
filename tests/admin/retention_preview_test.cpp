// The retention preview (/admin/clients/<id>/retention-preview): what a
// client's policy keeps, what the next rotation deletes and why. Each case
// previews, then rotates through the client API's "/rotate" with the client's
// key, and holds the preview to what the rotation did, records and received
// snapshots on the stand-in's pool alike.
#include <nlohmann/json.hpp>

#include <set>
#include <thread>

#include "admin/fixture.h"
#include "common/crypto.h"

namespace floe::admintest {
namespace {

using nlohmann::json;

class RetentionPreviewTest : public AdminApiTest {
 protected:
  void SetUp() override {
    AdminApiTest::SetUp();
    ASSERT_EQ(zfs({"standin-pool", "tank"}), 0);
  }

  // A local client "id" with `count` received snapshots s0 … (oldest first)
  // of `size` bytes, `perDay` of them a day from 2024-03-01 on.
  void localClient(const std::string& id, int count, int64_t quota, int perDay = 1, int64_t size = 100) {
    addClient(id, hashAPIKey("key-" + id), quota, "local");
    ASSERT_EQ(zfs({"create", "-p", "tank/" + id}), 0);
    for (int i = 0; i < count; ++i) {
      const std::string name = "s" + std::to_string(i);
      ASSERT_EQ(zfs({"snapshot", "tank/" + id + "@" + name}), 0);
      char when[64];
      std::snprintf(when, sizeof when, "2024-%02d-%02d %02d:00:00 +0000 UTC", 3 + i / perDay / 28,
                    1 + (i / perDay) % 28, 1 + i % perDay);
      addRecord({.client = id, .id = name, .size = size, .when = when, .storage = "local", .dataset = "pool/src",
                 .toguid = static_cast<uint64_t>(1000 + i), .fromguid = i == 0 ? 0u : static_cast<uint64_t>(999 + i),
                 .key = "tank/" + id + "@" + name});
    }
  }
  void setPolicy(const std::string& id, const std::string& policy, const std::string& extra = "") {
    auto res = call("POST", "/admin/client/update",
                    R"({"client_id":")" + id + R"(","enabled":true,"rotation_policy":)" + policy + extra + "}");
    ASSERT_EQ(res.status, 200) << res.body;
  }
  json preview(const std::string& id) {
    auto res = call("GET", "/admin/clients/" + id + "/retention-preview");
    EXPECT_EQ(res.status, 200) << res.body;
    return json::parse(res.body, nullptr, false);
  }
  json rotate(const std::string& id) {
    auto res = floe::testing::httpPost(server_->url("/rotate"),
                                       R"({"client_id":")" + id + R"(","api_key":"key-)" + id + R"("})");
    EXPECT_EQ(res.status, 200) << res.body;
    return json::parse(res.body, nullptr, false);
  }
  std::set<std::string> recorded(const std::string& id) {
    std::set<std::string> out;
    for (const auto& r : rows("SELECT snapshot_id FROM snapshots WHERE client_id = '" + id + "'")) out.insert(r[0]);
    return out;
  }
  bool onPool(const std::string& id, const std::string& name) {
    return zfs({"get", "-Hp", "name", "tank/" + id + "@" + name}) == 0;
  }
  static std::vector<std::string> idsOf(const json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["snapshot_id"]);
    return out;
  }
};

TEST_F(RetentionPreviewTest, ThePreviewIsWhatTheNextRotationDoes) {
  struct Case {
    std::string name;
    int count, perDay;
    int64_t quota;
    std::string policy, extra;
    std::vector<std::string> deleted;  // in deletion order
    std::vector<std::string> reasons;  // one per deletion, "" for the first's again
    std::vector<std::string> kept;     // newest first
    std::vector<std::string> conflicts;
    int64_t overQuota;
  } cases[] = {
      {"last3", 6, 1, 100000, R"({"keep_last":3})", "",
       {"s0", "s1", "s2"}, {"not kept by the policy"}, {"s5", "s4", "s3"}, {}, 0},
      // Two a day: the newest of each of the three newest days.
      {"daily", 8, 2, 100000, R"({"keep_daily":3})", "",
       {"s0", "s1", "s2", "s4", "s6"}, {"not kept by the policy"}, {"s7", "s5", "s3"}, {}, 0},
      {"quota", 6, 1, 350, R"(null)", "",
       {"s0", "s1", "s2"}, {"quota"}, {}, {}, 0},
      // The policy keeps five, the quota room for two: the oldest kept points go, named as conflicts.
      {"conflict", 6, 1, 200, R"({"keep_last":5})", "",
       {"s0", "s1", "s2", "s3"}, {"not kept by the policy", "quota", "quota", "quota"}, {"s5", "s4", "s3", "s2", "s1"},
       {"s1", "s2", "s3"}, 0},
      // A floor of a hundred years: nothing goes, and the excess stays.
      {"floor", 4, 1, 100, R"({"keep_last":1})", R"(,"min_retention_seconds":3155760000)",
       {}, {}, {"s3"}, {}, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    localClient(c.name, c.count, c.quota, c.perDay);
    setPolicy(c.name, c.policy, c.extra);
    json p = preview(c.name);
    EXPECT_EQ(idsOf(p["deletions"]), c.deleted);
    for (size_t i = 0; i < p["deletions"].size(); ++i) {
      const std::string& want = c.reasons[std::min(i, c.reasons.size() - 1)];
      EXPECT_EQ(p["deletions"][i]["reason"], want) << i;
      EXPECT_EQ(p["deletions"][i]["bytes"], 100);
    }
    EXPECT_EQ(idsOf(p["kept"]), c.kept);
    EXPECT_EQ(idsOf(p["conflicts"]), c.conflicts);
    EXPECT_EQ(p["over_quota"], c.overQuota);
    EXPECT_EQ(p["usage"], 100 * c.count);
    EXPECT_EQ(p["freed_bytes"], 100 * static_cast<int64_t>(c.deleted.size()));
    EXPECT_EQ(p["usage_after"], 100 * (c.count - static_cast<int64_t>(c.deleted.size())));
    EXPECT_EQ(p["later_deletions"], 0);

    // The rotation deletes exactly that, records and pool alike.
    std::set<std::string> before = recorded(c.name);
    json r = rotate(c.name);
    EXPECT_EQ(r["deleted_count"], c.deleted.size());
    EXPECT_EQ(r["reclaimed_bytes"], p["freed_bytes"]);
    std::set<std::string> expected = before;
    for (const auto& d : c.deleted) expected.erase(d);
    EXPECT_EQ(recorded(c.name), expected);
    for (const auto& name : before) EXPECT_EQ(onPool(c.name, name), expected.count(name) == 1) << name;
    // And then there is nothing more to do.
    EXPECT_TRUE(preview(c.name)["deletions"].empty());
  }
}

// A pass deletes at most 100; the preview says how many follow, and the
// passes queued after the first delete exactly those.
TEST_F(RetentionPreviewTest, LaterPassesAreCountedAndThenDone) {
  localClient("many", 106, 1000000, /*perDay=*/4, /*size=*/10);
  setPolicy("many", R"({"keep_last":1})");
  json p = preview("many");
  EXPECT_EQ(p["deletions"].size(), 100u);
  EXPECT_EQ(p["freed_bytes"], 1000);
  EXPECT_EQ(p["later_deletions"], 5);
  EXPECT_EQ(p["later_bytes"], 50);
  json r = rotate("many");
  EXPECT_EQ(r["deleted_count"], 100);
  std::set<std::string> after;
  for (int tries = 0; tries < 200 && (after = recorded("many")).size() > 1; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(after, std::set<std::string>{"s105"});
  EXPECT_TRUE(onPool("many", "s105"));
  EXPECT_FALSE(onPool("many", "s0"));
}

// A proposal previews what saving it would do: the same reply the saved
// settings then give.
TEST_F(RetentionPreviewTest, AProposalPreviewsWhatSavingItGives) {
  localClient("p", 6, 100000);
  setPolicy("p", R"({"keep_last":5})");
  const std::string url = "/admin/clients/p/retention-preview";
  const std::string saved = call("GET", url).body;
  struct Proposal {
    std::string body, update;
  } proposals[] = {
      {R"({"rotation_policy":{"keep_last":2}})", R"({"client_id":"p","enabled":true,"rotation_policy":{"keep_last":2}})"},
      {R"({"rotation_policy":{"keep_last":2},"max_size_bytes":250})",
       R"({"client_id":"p","enabled":true,"max_size_bytes":250,"rotation_policy":{"keep_last":2}})"},
      // All counts 0: no policy, the quota alone.
      {R"({"rotation_policy":{},"max_size_bytes":450})",
       R"({"client_id":"p","enabled":true,"max_size_bytes":450,"rotation_policy":{}})"},
      {R"({"min_retention_seconds":3155760000,"max_size_bytes":150})",
       R"({"client_id":"p","enabled":true,"max_size_bytes":150,"min_retention_seconds":3155760000})"},
  };
  for (const auto& pr : proposals) {
    auto proposed = call("POST", url, pr.body);
    ASSERT_EQ(proposed.status, 200) << pr.body << ": " << proposed.body;
    EXPECT_NE(proposed.body, saved) << pr.body;
    // Nothing was saved by the preview.
    EXPECT_EQ(call("GET", url).body, saved) << pr.body;
    ASSERT_EQ(call("POST", "/admin/client/update", pr.update).status, 200);
    EXPECT_EQ(call("GET", url).body, proposed.body) << pr.body;
    // Back to the start for the next proposal.
    ASSERT_EQ(call("POST", "/admin/client/update",
                   R"({"client_id":"p","enabled":true,"max_size_bytes":100000,"min_retention_seconds":0,)"
                   R"("rotation_policy":{"keep_last":5}})")
                  .status,
              200);
    sql("UPDATE clients SET min_retention_seconds = NULL WHERE client_id = 'p'");
  }
  json none = json::parse(call("POST", url, R"({"rotation_policy":{}})").body);
  EXPECT_EQ(none["policy_applies"], false);
  EXPECT_TRUE(none["kept"].empty());
  // The shape of a reply, in full.
  expectJSON(call("POST", url, R"({"rotation_policy":{"keep_last":5,"keep_daily":1},"max_size_bytes":450})"),
             R"({"success":true,"client_id":"p","rotation_policy":{"keep_last":5,"keep_hourly":0,"keep_daily":1,)"
             R"("keep_weekly":0,"keep_monthly":0},"policy_applies":true,"min_retention_seconds":null,)"
             R"("floor_seconds":0,"quota":450,"usage":600,"snapshot_count":6,"kept":[)"
             R"({"snapshot_id":"s5","dataset_name":"pool/src","timestamp":"2024-03-06T01:00:00Z","size_bytes":100,)"
             R"("rules":["last","daily 2024-03-06"]},)"
             R"({"snapshot_id":"s4","dataset_name":"pool/src","timestamp":"2024-03-05T01:00:00Z","size_bytes":100,)"
             R"("rules":["last"]},)"
             R"({"snapshot_id":"s3","dataset_name":"pool/src","timestamp":"2024-03-04T01:00:00Z","size_bytes":100,)"
             R"("rules":["last"]},)"
             R"({"snapshot_id":"s2","dataset_name":"pool/src","timestamp":"2024-03-03T01:00:00Z","size_bytes":100,)"
             R"("rules":["last"]},)"
             R"({"snapshot_id":"s1","dataset_name":"pool/src","timestamp":"2024-03-02T01:00:00Z","size_bytes":100,)"
             R"("rules":["last"]}],"deletions":[)"
             R"({"snapshot_id":"s0","dataset_name":"pool/src","timestamp":"2024-03-01T01:00:00Z","size_bytes":100,)"
             R"("bytes":100,"reason":"not kept by the policy"},)"
             R"({"snapshot_id":"s1","dataset_name":"pool/src","timestamp":"2024-03-02T01:00:00Z","size_bytes":100,)"
             R"("bytes":100,"reason":"quota"}],"freed_bytes":200,"usage_after":400,"conflicts":[)"
             R"({"snapshot_id":"s1","dataset_name":"pool/src","timestamp":"2024-03-02T01:00:00Z","size_bytes":100,)"
             R"("rules":["last"]}],"later_deletions":0,"later_bytes":0,"over_quota":0})",
             "full reply");
}

TEST_F(RetentionPreviewTest, RefusalsOfThePreview) {
  localClient("q", 1, 1000);
  struct Case {
    std::string method, path, body;
    long status;
    std::string reply;
  } cases[] = {
      {"GET", "/admin/clients/ghost/retention-preview", "", 404, "Client not found"},
      {"GET", "/admin/clients/q/retention", "", 404, "404 page not found"},
      {"GET", "/admin/clients/q", "", 404, "404 page not found"},
      {"GET", "/admin/clients/retention-preview", "", 404, "404 page not found"},
      {"PUT", "/admin/clients/q/retention-preview", "{}", 405, "Method not allowed"},
      {"DELETE", "/admin/clients/q/retention-preview", "", 405, "Method not allowed"},
      {"POST", "/admin/clients/q/retention-preview", "not json", 400, "Invalid request body"},
      {"POST", "/admin/clients/q/retention-preview", R"({"min_retention_seconds":-1})", 400, "Invalid request body"},
      {"POST", "/admin/clients/q/retention-preview", R"({"min_retention_seconds":1.5})", 400, "Invalid request body"},
      {"POST", "/admin/clients/q/retention-preview", R"({"rotation_policy":{"keep_last":"3"}})", 400,
       "Invalid request body"},
      {"POST", "/admin/clients/ghost/retention-preview", "{}", 404, "Client not found"},
  };
  for (const auto& c : cases) expectPlain(call(c.method, c.path, c.body), c.status, c.reply, c.method + " " + c.path);
  // An id with a "/" and characters that need escaping is one id.
  addClient("x/<y> z");
  auto odd = call("GET", "/admin/clients/x%2F%3Cy%3E%20z/retention-preview");
  EXPECT_EQ(odd.status, 200) << odd.body;
  EXPECT_EQ(json::parse(odd.body)["client_id"], "x/<y> z");
}

}  // namespace
}  // namespace floe::admintest
