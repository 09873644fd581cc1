// Administrator endpoints over snapshot rows, and the dashboard totals.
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
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM snapshots"), "2");

  const std::string ok = R"({"message":"Snapshot deleted successfully","success":true})";
  // An "s3" row with S3 not configured: only the row goes.
  expectJSON(call("DELETE", "/admin/snapshot/delete?client_id=a&snapshot_id=s1"), ok, "s3 row");
  expectJSON(call("POST", "/admin/snapshot/delete?client_id=a&snapshot_id=s2"), ok, "local row");
  expectJSON(call("POST", "/admin/snapshot/delete?client_id=a&snapshot_id=never"), ok, "missing row");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM snapshots"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clients"), "1");
}

TEST_F(SnapshotsTest, StatsTotalsAndFloatForms) {
  auto stats = [&](const std::string& clients, const std::string& snaps, const std::string& bytes,
                   const std::string& gb) {
    return R"({"client_count":)" + clients + R"(,"total_snapshots":)" + snaps + R"(,"total_storage":)" + bytes +
           R"(,"total_storage_gb":)" + gb + "}";
  };
  expectJSON(call("GET", "/admin/stats"), stats("0", "0", "0", "0"), "empty");

  addClient("a");
  addSnapshot("a", "one-byte", 1, "2024-03-01 00:00:00 +0000 UTC");
  expectJSON(call("GET", "/admin/stats"), stats("1", "1", "1", "9.313225746154785e-10"), "one byte");

  sql("UPDATE snapshots SET size_bytes = 1073741824");
  addClient("b");
  addSnapshot("b", "x", 1073741824, "2024-03-01 00:00:00 +0000 UTC");
  addSnapshot("b", "y", 1073741824, "2024-03-02 00:00:00 +0000 UTC");
  expectJSON(call("POST", "/admin/stats"), stats("2", "3", "3221225472", "3"), "three GiB");

  sql("UPDATE snapshots SET size_bytes = 536870912 WHERE snapshot_id = 'y'");
  expectJSON(call("GET", "/admin/stats"), stats("2", "3", "2684354560", "2.5"), "two and a half");
}

}  // namespace
}  // namespace floe::admintest
