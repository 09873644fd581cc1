// Rotation, "/rotate", "/rotation-policy", "/status" and "/download" of the
// local backend.
#include <gtest/gtest.h>

#include <set>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "api/api_fixture.h"
#include "common/encoding.h"

namespace floe::testing {
namespace {

// Existence is read from the exit status of the get command, so a call that fails for another
// reason also counts as absent.
bool exists(const std::string& root, const std::string& name) { return runZfs(root, {"get", "-Hp", "all", name}) == 0; }

// The client `cl` has a quota of 100 bytes. Usage comes from the sizes in the records, not from
// the real snapshots, so tests can work with small round numbers.
class RotationTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    startServer();
    addClient("cl", "key", 100, "local");
  }
  // Real snapshots on the server's pool with records of the given sizes, oldest first.
  void snapshots(const std::vector<std::pair<std::string, int64_t>>& rows, bool createFirst = true) {
    // Ages count back from the present, so the first row gets 1000 and each later one 10 less:
    // four rows become 1000, 990, 980 and 970, the first being the oldest.
    int age = 1000;
    bool first = true;
    for (const auto& [name, size] : rows) {
      std::string key = "tank/backups@" + name;
      // With createFirst false the first row gets a record but no snapshot behind it, so the
      // server's later attempt to delete it fails.
      if (createFirst || !first) {
        ASSERT_EQ(runZfs(serverZfsRoot(), {"snapshot", key}), 0);
      }
      addRecord("cl", key, size, "local", age);
      age -= 10;
      first = false;
    }
  }
  HttpResponse rotate() { return httpPost(url("/rotate"), R"({"client_id":"cl","api_key":"key"})"); }
  bool recorded(const std::string& name) {
    auto r = db().GetSnapshotByID("cl", "tank/backups@" + name);
    return r.ok() && r->has_value();
  }
};

// Usage is 30+30+30+60 = 150 against a quota of 100, an excess of 50. Dropping `a` frees 30, too
// little; `a` and `b` free 60, so `c` and `d` stay with 90.
TEST_F(RotationTest, ShortestRunOfOldestCoversTheExcess) {
  snapshots({{"a", 30}, {"b", 30}, {"c", 30}, {"d", 60}});
  auto res = rotate();
  EXPECT_EQ(res.body, "{\"deleted_count\":2,\"reclaimed_bytes\":60,\"success\":true}\n");
  // Deleted where they were stored, records and snapshots alike.
  EXPECT_FALSE(exists(serverZfsRoot(), "tank/backups@a"));
  EXPECT_FALSE(exists(serverZfsRoot(), "tank/backups@b"));
  EXPECT_TRUE(exists(serverZfsRoot(), "tank/backups@c"));
  EXPECT_FALSE(recorded("a"));
  EXPECT_FALSE(recorded("b"));
  EXPECT_TRUE(recorded("c"));
  EXPECT_TRUE(server_->waitForLog("Rotated out snapshot: tank/backups@a (freed 30 bytes)"));
  // Usage is now exactly the quota: nothing more to do.
  EXPECT_EQ(rotate().body, "{\"deleted_count\":0,\"reclaimed_bytes\":0,\"success\":true}\n");
}

TEST_F(RotationTest, DataAlreadyGoneCountsAsDeleted) {
  // The snapshot of the oldest record is no longer on the pool, as after a
  // deletion whose reply was lost: its deletion is done, not failed, and the
  // record goes with the next one.
  snapshots({{"gone", 30}, {"b", 30}, {"c", 30}, {"d", 60}}, /*createFirst=*/false);
  EXPECT_EQ(rotate().body, "{\"deleted_count\":2,\"reclaimed_bytes\":60,\"success\":true}\n");
  EXPECT_FALSE(recorded("gone"));
  EXPECT_FALSE(recorded("b"));
  EXPECT_TRUE(recorded("c"));
  EXPECT_TRUE(server_->waitForLog("Rotated out snapshot: tank/backups@gone (freed 30 bytes)"));
}

// Usage is 160 and the excess 60, but `new` is exempt as the newest, so rotation can free just the
// 10 bytes of `old`. The second call finds 150 bytes still held and has nothing it may take.
TEST_F(RotationTest, NewestSnapshotIsNeverRotated) {
  // Its newest backup alone is over the quota: it stays, and so does the client's excess.
  snapshots({{"old", 10}, {"new", 150}});
  EXPECT_EQ(rotate().body, "{\"deleted_count\":1,\"reclaimed_bytes\":10,\"success\":true}\n");
  EXPECT_TRUE(recorded("new"));
  EXPECT_TRUE(exists(serverZfsRoot(), "tank/backups@new"));
  EXPECT_EQ(rotate().body, "{\"deleted_count\":0,\"reclaimed_bytes\":0,\"success\":true}\n");
  // The next negotiation is refused rather than the backup lost.
  auto res = httpPost(url("/upload"), R"({"client_id":"cl","api_key":"key","estimated_size":1})");
  EXPECT_EQ(res.status, 403);
}

// The quota is the stream's size plus 10, and an older record holds 40 bytes. After the upload,
// usage is the stream plus 40, which is 30 over the quota, so the upload itself rotates out
// `older` and reports that in its reply.
TEST_F(RotationTest, UploadOverQuotaRotatesOlderSnapshots) {
  std::string stream = makeStream("s1", std::string(50000, 'z'));
  ClientConfig c = *db().GetClient("cl").value();
  c.MaxSizeBytes = static_cast<int64_t>(stream.size()) + 10;
  ASSERT_TRUE(db().SaveClient(c).ok());
  addRecord("cl", "tank/backups@older", 40, "local", 5000);
  ASSERT_EQ(runZfs(serverZfsRoot(), {"snapshot", "tank/backups@older"}), 0);
  // The received stream is a full one into a dataset with a snapshot: give it its own dataset.
  c.Dataset = "tank/backups/cl";
  // The dataset must be saved before negotiate, since the key handed out begins with the client's
  // dataset. The older snapshot stays in tank/backups and is still found through its own record.
  ASSERT_TRUE(db().SaveClient(c).ok());
  const std::string key = negotiate("cl", "key");
  EXPECT_EQ(key.rfind("tank/backups/cl@cl_", 0), 0u) << key;
  HttpRequest r;
  r.method = "POST";
  r.url = url("/upload-stream/cl");
  r.body = stream;
  r.headers = {"X-API-Key: key", "X-Storage-Key: " + key, "X-Dataset-Name: pool/src"};
  auto res = http(r);
  ASSERT_EQ(res.status, 200) << server_->log();
  EXPECT_NE(res.body.find("\"deleted_count\":1,"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("\"reclaimed_bytes\":40,"), std::string::npos) << res.body;
  // The log gives megabytes to two decimals, so 40 bytes show as 0.00; the reply checked above
  // carries the exact figure.
  EXPECT_TRUE(server_->waitForLog("Rotation: deleted 1 snapshots, reclaimed 0.00 MB for client cl"));
  EXPECT_TRUE(exists(serverZfsRoot(), key));
}

TEST_F(RotationTest, RotateAndPolicyReplies) {
  addClient("pol", "k", 100, "local");
  ClientConfig p = *db().GetClient("pol").value();
  p.RotationPolicy = RotationPolicy{24, 7, 4, 12};
  ASSERT_TRUE(db().SaveClient(p).ok());
  HttpRequest get;
  get.url = url("/rotate");
  EXPECT_EQ(http(get).status, 405);
  EXPECT_EQ(httpPost(url("/rotate"), "nope").body, "Invalid request\n");
  EXPECT_EQ(httpPost(url("/rotate"), R"({"client_id":"cl","api_key":"bad"})").status, 401);

  struct Case {
    std::string query;
    long status;
    std::string body;
  } cases[] = {
      {"client_id=cl&api_key=bad", 401, R"({"success":false,"message":"Authentication failed","server_managed":false})"},
      {"client_id=cl&api_key=key", 200,
       R"({"success":true,"message":"No server-managed policy, client can use defaults","server_managed":false})"},
      {"client_id=pol&api_key=k", 200,
       R"({"success":true,"message":"Server-managed rotation policy","rotation_policy":{"keep_hourly":24,"keep_daily":7,"keep_weekly":4,"keep_monthly":12},"server_managed":true})"},
  };
  // Replies are compared as raw text: a client without a policy gets no rotation_policy member at
  // all, rather than an empty one.
  for (const auto& c : cases) {
    auto res = httpGet(url("/rotation-policy?" + c.query));
    EXPECT_EQ(res.status, c.status) << c.query;
    EXPECT_EQ(res.body, c.body + "\n");
  }
}

class StatusTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    startServer();
  }
};

TEST_F(StatusTest, LongHistoriesAreBoundedAndPaged) {
  // /status says how many there are and gives the newest 100 (or what the
  // caller asks for); /snapshots pages the whole history, each record once.
  addClient("long", "k", int64_t{1} << 40, "s3");
  for (int i = 0; i < 250; ++i) addRecord("long", "long/s" + std::to_string(i) + ".zfs", 10, "s3", 250 - i);
  auto status = nlohmann::json::parse(httpGet(url("/status?client_id=long"), {"X-API-Key: k"}).body);
  EXPECT_EQ(status["total_snapshots"], 250);
  EXPECT_EQ(status["used_bytes"], 2500);
  ASSERT_EQ(status["snapshots"].size(), 100u);
  EXPECT_EQ(status["snapshots"][0]["snapshot_id"], "long/s249.zfs");
  auto none = nlohmann::json::parse(httpGet(url("/status?client_id=long&snapshots=0"), {"X-API-Key: k"}).body);
  EXPECT_TRUE(none["snapshots"].is_null()) << none.dump();
  EXPECT_EQ(none["total_snapshots"], 250);
  EXPECT_EQ(httpGet(url("/status?client_id=long&snapshots=-1"), {"X-API-Key: k"}).status, 400);

  std::set<std::string> seen;
  std::string cursor;
  int pages = 0;
  for (; pages < 10; ++pages) {
    auto page = nlohmann::json::parse(
        httpGet(url("/snapshots/long?limit=100" + (cursor.empty() ? "" : "&cursor=" + cursor)), {"X-API-Key: k"}).body);
    EXPECT_EQ(page["total"], 250);
    for (const auto& row : page["snapshots"]) EXPECT_TRUE(seen.insert(row["snapshot_id"]).second) << row.dump();
    if (page["next_cursor"].is_null()) break;
    cursor = page["next_cursor"];
  }
  EXPECT_EQ(pages, 2);
  EXPECT_EQ(seen.size(), 250u);
}

TEST_F(StatusTest, Figures) {
  addClient("quarter", "k", 200, "local");
  addRecord("quarter", "tank/backups@q", 50, "local", 10);
  addClient("third", "k", 3, "s3");
  addRecord("third", "third/x.zfs", 1, "s3", 10);
  addClient("zero", "k", 0, "local");
  addRecord("zero", "tank/backups@z", 10, "local", 10);
  addClient("empty", "k", 10, "local");
  auto body = [&](const std::string& id) { return httpGet(url("/status?client_id=" + id + "&api_key=k")).body; };
  EXPECT_NE(body("quarter").find("\"percent_used\":25,"), std::string::npos);
  EXPECT_NE(body("third").find("\"percent_used\":33.33333333333333,"), std::string::npos);
  // A zero quota still gives a valid reply.
  EXPECT_NE(body("zero").find("\"used_bytes\":10,\"max_bytes\":0,\"percent_used\":0,"), std::string::npos)
      << body("zero");
  EXPECT_EQ(body("empty"), "{\"success\":true,\"total_snapshots\":0,\"used_bytes\":0,\"max_bytes\":10,"
                           "\"percent_used\":0,\"snapshots\":null,\"storage_type\":\"local\",\"last_backup\":null}\n");
  auto q = body("quarter");
  // The time of the newest record, in the form the records carry.
  auto qj = nlohmann::json::parse(q);
  EXPECT_EQ(qj["last_backup"], qj["snapshots"][0]["timestamp"]) << q;
  EXPECT_NE(q.find("\"snapshots\":[{\"client_id\":\"quarter\",\"snapshot_id\":\"tank/backups@q\""), std::string::npos) << q;

  // The all-zero reply, with the reason added so the client can say why.
  const std::string zeroReply = "{\"success\":false,\"total_snapshots\":0,\"used_bytes\":0,\"max_bytes\":0,"
                                "\"percent_used\":0,\"snapshots\":null,\"storage_type\":\"\",\"last_backup\":null,"
                                "\"message\":\"Authentication failed\"}\n";
  auto denied = httpGet(url("/status?client_id=quarter&api_key=wrong"));
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.body, zeroReply);
}

// The bad timestamp breaks the listing of the rows but not the sum of their sizes, so the reply
// still succeeds with 50 of 200 bytes, 25 percent. The list is then [] and not the null of a
// client without records.
TEST_F(StatusTest, ListingFailureGivesAnEmptyList) {
  addClient("bad", "k", 200, "local");
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(work_.file("zfs-backup.db").c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h,
                         "INSERT INTO snapshots (client_id, snapshot_id, timestamp, size_bytes, dataset_name, "
                         "storage_key, storage_type) VALUES ('bad','x','not a time',50,'d','k','local')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(h);
  auto res = httpGet(url("/status?client_id=bad&api_key=k"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"success\":true,\"total_snapshots\":0,\"used_bytes\":50,\"max_bytes\":200,"
                      "\"percent_used\":25,\"snapshots\":[],\"storage_type\":\"local\",\"last_backup\":null}\n");
  EXPECT_TRUE(server_->waitForLog("Error getting snapshots: "));
}

// The API key holds characters with a meaning of their own in a query string, and it travels in
// two forms: raw in the X-API-Key header, encoded in the query.
TEST_F(StatusTest, DownloadOfALocalSnapshotRestores) {
  addClient("cl", "key&+#% x", 1 << 30, "local");
  std::string stream = makeStream("backup_1", "the client's data");
  const std::string key = negotiate("cl", "key&+#% x");
  HttpRequest r;
  r.method = "POST";
  r.url = url("/upload-stream/cl");
  r.body = stream;
  r.headers = {"X-API-Key: key&+#% x", "X-Storage-Key: " + key, "X-Dataset-Name: pool/src"};
  ASSERT_EQ(http(r).status, 200) << server_->log();

  // Encoded by hand: & is %26, + is %2B, # is %23, % is %25, and the space becomes a plus.
  const std::string auth = "client_id=cl&api_key=key%26%2B%23%25+x";
  auto res = httpGet(url("/download?" + auth + "&snapshot_id=" + percentEncode(key)));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "application/octet-stream");
  EXPECT_EQ(res.header("content-disposition"), "attachment; filename=" + key);
  // A full send stream that receives into a fresh dataset with the same data.
  TempDir restore;
  ASSERT_EQ(runZfs(restore.path(), {"standin-pool", "r"}), 0);
  std::string err;
  ASSERT_EQ(runZfs(restore.path(), {"recv", "r/restored"}, nullptr, &err, res.body), 0) << err;
  std::string a, b;
  // The stored snapshot carries its storage key's name.
  runZfs(restore.path(), {"standin-digest", "r/restored@" + key.substr(key.find('@') + 1)}, &a);
  runZfs(clientZfsRoot(), {"standin-digest", "pool/src@backup_1"}, &b);
  EXPECT_EQ(a, b);

  EXPECT_EQ(httpGet(url("/download?" + auth + "&snapshot_id=nope")).body, "Snapshot not found\n");
  // `key` is what would be left of the real API key if the query were cut at an unescaped
  // ampersand, and it must not pass.
  EXPECT_EQ(httpGet(url("/download?client_id=cl&api_key=key&snapshot_id=" + percentEncode(key))).status, 401);
  // A record whose snapshot is gone: a failed download, never an empty success.
  addRecord("cl", "tank/backups@vanished", 5, "local", 1);
  auto gone = httpGet(url("/download?" + auth + "&snapshot_id=tank%2Fbackups%40vanished"));
  // The failure is known before the reply's headers go out, so the status can still say 502 and no
  // attachment name is sent.
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.body, "Download failed\n");
  EXPECT_EQ(gone.header("content-disposition"), "");
  EXPECT_TRUE(server_->waitForLog("Error downloading snapshot: "));
}

// Records are looked up per client, so `cl` and `tank` can both hold the id tank/backups@cl_1,
// though the snapshot of that name belongs to `cl`.
TEST_F(StatusTest, ObjectKeysNeverReachAnotherClientsSnapshots) {
  // A client stored in the bucket under the id "tank" may have an object
  // named like another client's snapshot; on a server without S3 its
  // download and rotation go to the local backend, which must not take it.
  addClient("cl", "k", 1 << 30, "local");
  ASSERT_EQ(runZfs(serverZfsRoot(), {"snapshot", "tank/backups@cl_1"}), 0);
  addRecord("cl", "tank/backups@cl_1", 10, "local", 100);
  // A quota of 0 makes everything held excess. Of the two records, tank/x.zfs is the newest and
  // exempt, so rotation picks just the one that collides with the other client's snapshot.
  addClient("tank", "t", 0, "s3", "tank/own");
  addRecord("tank", "tank/backups@cl_1", 10, "s3", 50);
  addRecord("tank", "tank/x.zfs", 10, "s3", 10);

  auto dl = httpGet(url("/download?client_id=tank&api_key=t&snapshot_id=tank%2Fbackups%40cl_1"));
  EXPECT_EQ(dl.status, 500) << dl.error;
  EXPECT_EQ(dl.body, "Download failed\n");
  auto rot = httpPost(url("/rotate"), R"({"client_id":"tank","api_key":"t"})");
  EXPECT_EQ(rot.body, "{\"deleted_count\":0,\"reclaimed_bytes\":10,\"success\":true}\n") << rot.error;
  EXPECT_TRUE(exists(serverZfsRoot(), "tank/backups@cl_1"));
  EXPECT_TRUE(server_->waitForLog("Error deleting snapshot tank/backups@cl_1: storage key is outside the client's dataset"));
}

}  // namespace
}  // namespace floe::testing
