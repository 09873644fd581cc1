// Administrator endpoints over snapshot rows, and the dashboard totals.
#include <nlohmann/json.hpp>

#include "admin/fixture.h"

namespace floe::admintest {
namespace {

using SnapshotsTest = AdminApiTest;

// Each row adds its chain (numbered per client, oldest first) and whether it restores.
TEST_F(SnapshotsTest, ListsNewestFirstWithTheirJsonForm) {
  expectJSON(call("GET", "/admin/snapshots"), "null", "no rows");
  addClient("a");
  addClient("b");
  addSnapshot("a", "old", 1, "2024-03-01 14:05:09.25 +0100 CET m=+12.5");
  addSnapshot("b", "mid", 2, "2024-03-02 10:00:00 +0000 UTC", "local", "a-base");
  addSnapshot("a", "new", 3, "2024-03-03 10:00:00 +0000 UTC");

  std::string oldRow = R"({"client_id":"a","snapshot_id":"old","timestamp":"2024-03-01T14:05:09.25+01:00",)"
                       R"("size_bytes":1,"dataset_name":"pool/data","storage_key":"a/old.zfs","storage_type":"s3",)"
                       R"("compressed":true,"incremental":false,"codec":"lz4","chain":1,"restorable":true,"toguid":null,"fromguid":null,)"
                       R"("sha256":null,"verified_at":null,"verify_result":null,"raw":false})";
  std::string midRow = R"({"client_id":"b","snapshot_id":"mid","timestamp":"2024-03-02T10:00:00Z",)"
                       R"("size_bytes":2,"dataset_name":"pool/data","storage_key":"b/mid.zfs","storage_type":"local",)"
                       R"("compressed":true,"incremental":true,"base_snapshot":"a-base","codec":"lz4",)"
                       R"("chain":1,"restorable":true,"toguid":null,"fromguid":null,)"
                       R"("sha256":null,"verified_at":null,"verify_result":null,"raw":false})";
  std::string newRow = R"({"client_id":"a","snapshot_id":"new","timestamp":"2024-03-03T10:00:00Z",)"
                       R"("size_bytes":3,"dataset_name":"pool/data","storage_key":"a/new.zfs","storage_type":"s3",)"
                       R"("compressed":true,"incremental":false,"codec":"lz4","chain":2,"restorable":true,"toguid":null,"fromguid":null,)"
                       R"("sha256":null,"verified_at":null,"verify_result":null,"raw":false})";
  expectJSON(call("GET", "/admin/snapshots"), "[" + newRow + "," + midRow + "," + oldRow + "]", "all");
  expectJSON(call("POST", "/admin/snapshots?client_id=a"), "[" + newRow + "," + oldRow + "]", "one client");
  expectJSON(call("GET", "/admin/snapshots?client_id=ghost"), "null", "unknown client");
}

// A single timestamp that can't be parsed fails the whole list; the row is not skipped. The delete
// answers 500 as well, so such a row can't be removed through this endpoint.
TEST_F(SnapshotsTest, UnreadableRowIsADatabaseError) {
  addClient("a");
  addSnapshot("a", "bad", 1, "not a time");
  expectPlain(call("GET", "/admin/snapshots"), 500, "Database error", "list");
  expectPlain(call("DELETE", "/admin/snapshot/delete?client_id=a&snapshot_id=bad"), 500, "Database error", "delete");
}

TEST_F(SnapshotsTest, DeleteFailuresAndSuccess) {
  addClient("a");
  addSnapshot("a", "s1", 1, "2024-03-01 00:00:00 +0000 UTC");
  addSnapshot("a", "s2", 1, "2024-03-02 00:00:00 +0000 UTC", "local");
  struct Case {
    const char* method;
    const char* path;
    long status;
    const char* reply;
  } failures[] = {
      {"GET", "/admin/snapshot/delete?client_id=a&snapshot_id=s1", 405, "Method not allowed"},
      {"PUT", "/admin/snapshot/delete?client_id=a&snapshot_id=s1", 405, "Method not allowed"},
      {"POST", "/admin/snapshot/delete?snapshot_id=s1", 400, "client_id and snapshot_id required"},
      {"DELETE", "/admin/snapshot/delete?client_id=a", 400, "client_id and snapshot_id required"},
  };
  for (const auto& c : failures) expectPlain(call(c.method, c.path), c.status, c.reply, c.path);
  // Checked before the deletes that succeed, to show that none of the refused requests removed a
  // row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM snapshots"), "2");

  const std::string ok = R"({"message":"Snapshot deleted successfully","success":true})";
  // An "s3" row with S3 not configured: only the row goes.
  expectJSON(call("DELETE", "/admin/snapshot/delete?client_id=a&snapshot_id=s1"), ok, "s3 row");
  // addSnapshot wrote only the row, so there is no stream file behind it, and the delete succeeds
  // all the same.
  expectJSON(call("POST", "/admin/snapshot/delete?client_id=a&snapshot_id=s2"), ok, "local row");
  expectJSON(call("POST", "/admin/snapshot/delete?client_id=a&snapshot_id=never"), ok, "missing row");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM snapshots"), "0");
  // Removing a client's last snapshot leaves the client itself in place.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clients"), "1");
}

TEST_F(SnapshotsTest, StatsTotalsAndFloatForms) {
  // Takes the numbers as text, so the test fixes how they are written and not just their value.
  auto stats = [&](const std::string& clients, const std::string& snaps, const std::string& bytes,
                   const std::string& gb) {
    return R"({"client_count":)" + clients + R"(,"total_snapshots":)" + snaps + R"(,"total_storage":)" + bytes +
           R"(,"total_storage_gb":)" + gb + "}";
  };
  // With no snapshots the total is 0, although SUM over no rows gives NULL in SQL.
  expectJSON(call("GET", "/admin/stats"), stats("0", "0", "0", "0"), "empty");

  addClient("a");
  addSnapshot("a", "one-byte", 1, "2024-03-01 00:00:00 +0000 UTC");
  // One byte divided by 1073741824, the bytes in a GiB, written in exponent form with the shortest
  // digits that give the same double.
  expectJSON(call("GET", "/admin/stats"), stats("1", "1", "1", "9.313225746154785e-10"), "one byte");

  // Raises the one-byte row to a full GiB, so with the two rows below the total is 3 * 1073741824
  // = 3221225472. The quotient is then written as "3", without a decimal point.
  sql("UPDATE snapshots SET size_bytes = 1073741824");
  addClient("b");
  addSnapshot("b", "x", 1073741824, "2024-03-01 00:00:00 +0000 UTC");
  addSnapshot("b", "y", 1073741824, "2024-03-02 00:00:00 +0000 UTC");
  expectJSON(call("POST", "/admin/stats"), stats("2", "3", "3221225472", "3"), "three GiB");

  // Halving one of the three rows gives 3221225472 - 536870912 = 2684354560 bytes, which is
  // exactly 2.5 GiB and so has no rounding to allow for.
  sql("UPDATE snapshots SET size_bytes = 536870912 WHERE snapshot_id = 'y'");
  expectJSON(call("GET", "/admin/stats"), stats("2", "3", "2684354560", "2.5"), "two and a half");
}

}  // namespace
}  // namespace floe::admintest

namespace floe::admintest {
namespace {

using nlohmann::json;

// Two clients, two datasets, chains by guid, recorded interleaved: client a
// has two chains of pool/x and one of pool/y, client b a chain of pool/x and
// an incremental whose base is not held.
class SnapshotPagesTest : public AdminApiTest {
 protected:
  void SetUp() override {
    AdminApiTest::SetUp();
    addClient("a");
    addClient("b");
    const Record rows[] = {
        {.client = "a", .id = "a1", .dataset = "pool/x", .toguid = 11},
        {.client = "b", .id = "b1", .dataset = "pool/x", .toguid = 31},
        {.client = "a", .id = "ay1", .dataset = "pool/y", .toguid = 21},
        {.client = "a", .id = "a2", .dataset = "pool/x", .toguid = 12, .fromguid = 11},
        {.client = "b", .id = "b2", .dataset = "pool/x", .toguid = 32, .fromguid = 31},
        {.client = "a", .id = "ay2", .dataset = "pool/y", .toguid = 22, .fromguid = 21},
        {.client = "a", .id = "a3", .dataset = "pool/x", .toguid = 13},
        {.client = "b", .id = "b3", .dataset = "pool/x", .toguid = 33, .fromguid = 99},
        {.client = "a", .id = "a4", .dataset = "pool/x", .toguid = 14, .fromguid = 13},
    };
    for (const auto& r : rows) addRecord(r);
  }

  struct Page {
    long status = 0;
    json rows;
    std::string next, total;
  };
  Page get(const std::string& query) {
    auto res = call("GET", "/admin/snapshots" + query);
    Page p{res.status, json::parse(res.body, nullptr, false), res.header("x-next-cursor"), res.header("x-total-count")};
    if (p.rows.is_null()) p.rows = json::array();
    return p;
  }
  static std::vector<std::string> ids(const json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["snapshot_id"]);
    return out;
  }
};

TEST_F(SnapshotPagesTest, EveryPageIsASliceOfTheWholeListWithTheSamePlaces) {
  // The whole list: newest first, each row placed among all of its client's
  // records (chains numbered per client, oldest first).
  Page whole = get("");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.total, "9");
  EXPECT_EQ(whole.next, "");
  std::vector<std::tuple<std::string, json, bool>> places;
  for (const auto& r : whole.rows) places.emplace_back(r["snapshot_id"], r["chain"], r["restorable"]);
  EXPECT_EQ(places, (std::vector<std::tuple<std::string, json, bool>>{
                        {"a4", 3, true}, {"b3", nullptr, false}, {"a3", 3, true}, {"ay2", 2, true}, {"b2", 1, true},
                        {"a2", 1, true}, {"ay1", 2, true}, {"b1", 1, true}, {"a1", 1, true}}));

  struct Filter {
    std::string query;
    std::vector<std::string> expected;
  } filters[] = {
      {"", {"a4", "b3", "a3", "ay2", "b2", "a2", "ay1", "b1", "a1"}},
      {"client_id=a", {"a4", "a3", "ay2", "a2", "ay1", "a1"}},
      {"client_id=b", {"b3", "b2", "b1"}},
      {"dataset=pool/x", {"a4", "b3", "a3", "b2", "a2", "b1", "a1"}},
      {"client_id=a&dataset=pool/x", {"a4", "a3", "a2", "a1"}},
      {"client_id=a&dataset=pool%2Fy", {"ay2", "ay1"}},
      {"client_id=a&dataset=pool/z", {}},
      {"client_id=ghost", {}},
  };
  std::map<std::string, json> rowOf;
  for (const auto& r : whole.rows) rowOf[r["snapshot_id"]] = r;
  for (const auto& f : filters) {
    // Unpaged, a filter answers its whole list at once.
    Page all = get("?" + f.query);
    EXPECT_EQ(ids(all.rows), f.expected) << f.query;
    EXPECT_EQ(all.total, std::to_string(f.expected.size())) << f.query;
    for (int limit : {1, 2, 4, 9, 50}) {
      std::string what = f.query + " limit " + std::to_string(limit);
      std::vector<std::string> seen;
      std::string cursor;
      for (int pages = 0;; ++pages) {
        ASSERT_LT(pages, 20) << what << ": the cursors never end";
        Page p = get("?" + f.query + "&limit=" + std::to_string(limit) + (cursor.empty() ? "" : "&cursor=" + cursor));
        ASSERT_EQ(p.status, 200) << what;
        EXPECT_EQ(p.total, std::to_string(f.expected.size())) << what;
        for (const auto& r : p.rows) {
          seen.push_back(r["snapshot_id"]);
          // The same row as in the whole list: its chain and restorability too.
          EXPECT_EQ(r, rowOf[r["snapshot_id"]]) << what;
        }
        if (p.next.empty()) {
          // The last page: whatever was left, never more than the limit.
          EXPECT_LE(static_cast<int>(p.rows.size()), limit) << what;
          break;
        }
        EXPECT_EQ(static_cast<int>(p.rows.size()), limit) << what;
        cursor = p.next;
      }
      EXPECT_EQ(seen, f.expected) << what;
    }
  }
}

TEST_F(SnapshotPagesTest, ACursorOutlivesTheDeletionOfTheRowItNames) {
  Page first = get("?limit=3");
  ASSERT_EQ(ids(first.rows), (std::vector<std::string>{"a4", "b3", "a3"}));
  ASSERT_FALSE(first.next.empty());
  // a3 (the last row shown) is deleted before the next page is asked for;
  // so is b2, which would have opened it. (a4 depends on a3: confirmed.)
  ASSERT_EQ(call("POST", "/admin/snapshot/delete?client_id=a&snapshot_id=a3&confirm=true").status, 200);
  ASSERT_EQ(call("POST", "/admin/snapshot/delete?client_id=b&snapshot_id=b2&confirm=true").status, 200);
  Page next = get("?limit=3&cursor=" + first.next);
  EXPECT_EQ(ids(next.rows), (std::vector<std::string>{"ay2", "a2", "ay1"}));
  EXPECT_EQ(next.total, "7");
  Page last = get("?limit=3&cursor=" + next.next);
  EXPECT_EQ(ids(last.rows), (std::vector<std::string>{"b1", "a1"}));
  EXPECT_EQ(last.next, "");
  // Past the oldest row: an empty page, no next one.
  Page beyond = get("?limit=3&cursor=1");
  EXPECT_EQ(beyond.status, 200);
  EXPECT_TRUE(beyond.rows.empty());
  EXPECT_EQ(beyond.next, "");
}

TEST_F(SnapshotPagesTest, LimitsAndCursorsThatReadAsNoneAreRefused) {
  for (const char* q : {"limit=0", "limit=-1", "limit=abc", "limit=1.5", "limit=+3", "limit=99999999999999999999"}) {
    expectPlain(call("GET", std::string("/admin/snapshots?") + q), 400, "Invalid limit", q);
  }
  for (const char* q : {"limit=2&cursor=abc", "limit=2&cursor=0", "cursor=-4", "limit=2&cursor=9x"}) {
    expectPlain(call("GET", std::string("/admin/snapshots?") + q), 400, "Invalid cursor", q);
  }
}

// A page holds at most 1000 rows, whatever the limit asks for; without a
// limit the list is whole, as it has always been.
TEST_F(SnapshotPagesTest, APageHoldsAtMostAThousandRows) {
  sql("INSERT INTO snapshots (client_id, snapshot_id, timestamp, size_bytes, dataset_name, storage_key, storage_type)"
      " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005)"
      " SELECT 'b', 'r' || i, '2024-04-01 00:00:00 +0000 UTC', 1, 'pool/big', 'b/r' || i || '.zfs', 's3' FROM n");
  Page big = get("?client_id=b&dataset=pool/big&limit=5000");
  EXPECT_EQ(big.rows.size(), 1000u);
  EXPECT_EQ(big.total, "1005");
  EXPECT_EQ(big.rows.front()["snapshot_id"], "r1005");
  Page rest = get("?client_id=b&dataset=pool/big&limit=5000&cursor=" + big.next);
  EXPECT_EQ(ids(rest.rows), (std::vector<std::string>{"r5", "r4", "r3", "r2", "r1"}));
  EXPECT_EQ(rest.next, "");
  EXPECT_EQ(get("?client_id=b").rows.size(), 1008u);
}

}  // namespace
}  // namespace floe::admintest

namespace floe::admintest {
namespace {

using nlohmann::json;
using DeleteConfirmationTest = AdminApiTest;

// An administrator's delete of a snapshot that restorable snapshots are
// restored through is refused (409, the list newest first) until confirmed;
// one that breaks nothing restorable goes at once.
TEST_F(DeleteConfirmationTest, AChainMemberGoesOnlyOnceWhatItBreaksIsConfirmed) {
  addClient("c");
  std::vector<Record> rows = {
      {.client = "c", .id = "f1", .dataset = "pool/x", .toguid = 1},
      {.client = "c", .id = "i1", .dataset = "pool/x", .toguid = 2, .fromguid = 1},
      {.client = "c", .id = "i2", .dataset = "pool/x", .toguid = 3, .fromguid = 2},
      {.client = "c", .id = "i3", .dataset = "pool/x", .toguid = 4, .fromguid = 3},
      {.client = "c", .id = "f2", .dataset = "pool/x", .toguid = 10},
      {.client = "c", .id = "j1", .dataset = "pool/x", .toguid = 11, .fromguid = 10},
      {.client = "c", .id = "y1", .dataset = "pool/y", .toguid = 20},
      // z2 failed verification: z2 and z3 restore already not.
      {.client = "c", .id = "z1", .dataset = "pool/z", .toguid = 30},
      {.client = "c", .id = "z2", .dataset = "pool/z", .toguid = 31, .fromguid = 30,
       .verifiedAt = "2024-03-02 00:00:00 +0000 UTC", .verifyResult = "damaged: END record checksum"},
      {.client = "c", .id = "z3", .dataset = "pool/z", .toguid = 32, .fromguid = 31},
      // Received snapshots stand alone: none depends on another.
      {.client = "c", .id = "l1", .storage = "local", .dataset = "pool/l", .toguid = 40, .key = "tank/c@l1"},
      {.client = "c", .id = "l2", .storage = "local", .dataset = "pool/l", .toguid = 41, .fromguid = 40,
       .key = "tank/c@l2"},
  };
  for (int i = 0; i < 12; ++i) {  // more than the refusal's message names
    rows.push_back({.client = "c", .id = "w" + std::to_string(i), .dataset = "pool/w",
                    .toguid = static_cast<uint64_t>(100 + i), .fromguid = i == 0 ? 0u : static_cast<uint64_t>(99 + i)});
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].when = "2024-03-01 00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + " +0000 UTC";
    addRecord(rows[i]);
  }
  auto listed = [&] {
    std::map<std::string, bool> out;
    auto res = call("GET", "/admin/snapshots?client_id=c");
    for (const auto& r : json::parse(res.body)) out[r["snapshot_id"]] = r["restorable"];
    return out;
  };
  auto del = [&](const std::string& id, const std::string& confirm) {
    return call("POST", "/admin/snapshot/delete?client_id=c&snapshot_id=" + id + confirm);
  };
  const std::string ok = R"({"message":"Snapshot deleted successfully","success":true})";

  // The refusal in full.
  auto refused = del("i1", "");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.header("content-type"), "application/json");
  EXPECT_EQ(refused.body,
            R"({"success":false,"message":"Deleting snapshot i1 makes 2 other snapshots unrestorable (i3, i2); )"
            R"(repeat with confirm=true to delete it anyway","confirm_required":true,"unrestorable":[)"
            R"({"snapshot_id":"i3","dataset_name":"pool/x","timestamp":"2024-03-01T00:00:03Z","size_bytes":1},)"
            R"({"snapshot_id":"i2","dataset_name":"pool/x","timestamp":"2024-03-01T00:00:02Z","size_bytes":1}]})"
            "\n");

  struct Step {
    std::string id, confirm;
    long status;
    std::vector<std::string> unrestorable;  // named by a refusal, newest first
  } steps[] = {
      {"i1", "&confirm=false", 409, {"i3", "i2"}},
      {"i1", "&confirm=1", 409, {"i3", "i2"}},
      {"i3", "", 200, {}},                // the newest of its chain: nothing depends on it
      {"f1", "", 409, {"i2", "i1"}},
      {"f1", "&confirm=true", 200, {}},   // confirmed: it goes, i1 and i2 stay listed, unrestorable
      {"f2", "", 409, {"j1"}},
      {"y1", "", 200, {}},                // alone in its dataset
      {"z1", "", 200, {}},                // what is built on it restores already not
      {"l1", "", 200, {}},                // a received snapshot: l2 stands alone
      {"w5", "", 409, {"w11", "w10", "w9", "w8", "w7", "w6"}},
  };
  for (const auto& s : steps) {
    auto res = del(s.id, s.confirm);
    std::string what = s.id + s.confirm;
    EXPECT_EQ(res.status, s.status) << what << ": " << res.body;
    if (s.status == 200) {
      EXPECT_EQ(res.body, ok + "\n") << what;
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM snapshots WHERE snapshot_id = '" + s.id + "'"), "0") << what;
      continue;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM snapshots WHERE snapshot_id = '" + s.id + "'"), "1") << what;
    auto body = json::parse(res.body);
    std::vector<std::string> named;
    for (const auto& r : body["unrestorable"]) named.push_back(r["snapshot_id"]);
    EXPECT_EQ(named, s.unrestorable) << what;
  }
  EXPECT_TRUE(server_->waitForLog(
      "Administrator admin deletes snapshot f1 of client c, confirming that 2 snapshots become unrestorable: i1, i2"));
  auto now = listed();
  EXPECT_EQ(now, (std::map<std::string, bool>{{"i1", false}, {"i2", false}, {"f2", true}, {"j1", true},
                                              {"z2", false}, {"z3", false}, {"l2", true}, {"w0", true},
                                              {"w1", true}, {"w2", true}, {"w3", true}, {"w4", true},
                                              {"w5", true}, {"w6", true}, {"w7", true}, {"w8", true},
                                              {"w9", true}, {"w10", true}, {"w11", true}}));

  // Past ten names the message counts the rest; the list has them all.
  auto many = json::parse(del("w0", "").body);
  EXPECT_EQ(many["message"],
            "Deleting snapshot w0 makes 11 other snapshots unrestorable (w11, w10, w9, w8, w7, w6, w5, w4, w3, w2 "
            "and 1 more); repeat with confirm=true to delete it anyway");
  EXPECT_EQ(many["unrestorable"].size(), 11u);
}

}  // namespace
}  // namespace floe::admintest
