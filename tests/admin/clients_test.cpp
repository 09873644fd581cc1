// Administrator endpoints over clients, including the key reset and the
// administrator-chosen key.
#include <regex>

#include "admin/fixture.h"
#include "common/crypto.h"

namespace floe::admintest {
namespace {

using ClientsTest = AdminApiTest;

// Every administration endpoint refuses a request without a valid session,
// whatever the method, before looking at anything else.
TEST_F(ClientsTest, EveryEndpointNeedsASession) {
  const char* paths[] = {"/admin/clients", "/admin/client?client_id=x", "/admin/client/create",
                         "/admin/client/update", "/admin/client/delete?client_id=x",
                         "/admin/client/reset-password?client_id=x", "/admin/client/set-password",
                         "/admin/snapshots", "/admin/snapshot/delete?client_id=x&snapshot_id=y", "/admin/stats",
                         "/admin/clients/x/retention-preview",
                         "/admin/admins", "/admin/admin/create", "/admin/admin/delete?id=1",
                         "/admin/admin/password"};
  for (const char* p : paths) {
    for (const char* method : {"GET", "POST", "PATCH"}) {
      expectPlain(anon(method, p, "{}"), 401, "Unauthorized", std::string(method) + " " + p);
      expectPlain(call(method, p, "{}", std::string(64, '0')), 401, "Unauthorized",
                  std::string(method) + " " + p + " with unknown token");
    }
  }
}

// The calls carry a valid session, so the cases reach the handlers. Together they fix the order of
// checks: the method first (GET on create with an empty body is 405, not 400), then the parsing of
// the body, then the required fields, and last the lookup that gives 404.
TEST_F(ClientsTest, MethodAndInputFailures) {
  // The client has to exist so that cases naming c1 fail for their method, body or missing field
  // and not as an unknown client. It also gives the final check a row that a wrongly accepted
  // delete, reset or update would alter.
  addClient("c1");
  struct Case {
    const char* method;
    // Delete and reset take client_id from the query string. Their cases that send it in the body
    // instead expect "client_id required", even though c1 exists.
    const char* path;
    std::string body;
    long status;
    // Written without the closing line feed, which expectPlain adds before comparing.
    const char* reply;
  } cases[] = {
      {"GET", "/admin/client/create", "", 405, "Method not allowed"},
      {"PUT", "/admin/client/create", R"({"client_id":"a","api_key":"k"})", 405, "Method not allowed"},
      {"POST", "/admin/client/create", "", 400, "Invalid request body"},
      {"POST", "/admin/client/create", R"({"client_id":"a","api_key":"k","enabled":"yes"})", 400,
       "Invalid request body"},
      {"POST", "/admin/client/create", R"({"client_id":"a","api_key":"k","rotation_policy":5})", 400,
       "Invalid request body"},
      {"POST", "/admin/client/create", R"({"client_id":"a"})", 400, "client_id and api_key required"},
      {"POST", "/admin/client/create", R"({"api_key":"k"})", 400, "client_id and api_key required"},
      {"GET", "/admin/client/update", "", 405, "Method not allowed"},
      {"DELETE", "/admin/client/update", "", 405, "Method not allowed"},
      {"PUT", "/admin/client/update", "[", 400, "Invalid request body"},
      {"PUT", "/admin/client/update", R"({"max_size_bytes":1.5,"client_id":"c1"})", 400, "Invalid request body"},
      {"PUT", "/admin/client/update", R"({"dataset":"x"})", 400, "client_id required"},
      {"POST", "/admin/client/update", R"({"client_id":"ghost"})", 404, "Client not found"},
      {"GET", "/admin/client", "", 400, "client_id required"},
      {"GET", "/admin/client?client_id=ghost", "", 404, "Client not found"},
      {"GET", "/admin/client/delete?client_id=c1", "", 405, "Method not allowed"},
      {"POST", "/admin/client/delete", R"({"client_id":"c1"})", 400, "client_id required"},
      {"GET", "/admin/client/reset-password?client_id=c1", "", 405, "Method not allowed"},
      {"POST", "/admin/client/reset-password", R"({"client_id":"c1"})", 400, "client_id required"},
      {"POST", "/admin/client/reset-password?client_id=ghost", "", 404, "Client not found"},
      {"GET", "/admin/client/set-password", "", 405, "Method not allowed"},
      {"POST", "/admin/client/set-password", "nope", 400, "Invalid request body"},
      {"POST", "/admin/client/set-password", R"({"client_id":"c1"})", 400, "client_id and new_api_key required"},
      {"POST", "/admin/client/set-password", R"({"new_api_key":"k"})", 400, "client_id and new_api_key required"},
      {"POST", "/admin/client/set-password", R"({"client_id":"ghost","new_api_key":"k"})", 404,
       "Client not found"},
  };
  for (const auto& c : cases) {
    // The label joins method, path and body because several cases share a path and a reply, and
    // the label is what tells them apart in a failure message.
    expectPlain(call(c.method, c.path, c.body), c.status, c.reply, std::string(c.method) + " " + c.path + " " + c.body);
  }
  // Nothing of that changed the stored client.
  EXPECT_EQ(rows("SELECT api_key, enabled FROM clients"), (std::vector<std::vector<std::string>>{{"h", "1"}}));
}

TEST_F(ClientsTest, CreateStoresTheHashAndDefaults) {
  expectJSON(call("POST", "/admin/client/create", R"({"client_id":"bare","api_key":"k1"})"),
             R"({"message":"Client created successfully","success":true})", "bare");
  EXPECT_EQ(rows("SELECT api_key, max_size_bytes, dataset, enabled, storage_type, keep_hourly, keep_daily,"
                 " keep_weekly, keep_monthly FROM clients WHERE client_id = 'bare'"),
            (std::vector<std::vector<std::string>>{
                {hashAPIKey("k1"), "0", "", "0", "s3", "NULL", "NULL", "NULL", "NULL"}}));

  expectJSON(call("POST", "/admin/client/create",
                  R"({"CLIENT_ID":"full","api_key":"k2","max_size_bytes":-5,"dataset":"<tank>&","storage_type":"s3",
                      "enabled":true,"rotation_policy":{"keep_hourly":1,"keep_daily":0,"keep_weekly":3,"keep_monthly":4}})"),
             R"({"message":"Client created successfully","success":true})", "full");
  expectJSON(call("GET", "/admin/client?client_id=full"),
             R"({"client":{"client_id":"full","api_key":")" + hashAPIKey("k2") +
                 R"(","max_size_bytes":-5,"dataset":"\u003ctank\u003e\u0026","enabled":true,"storage_type":"s3",)"
                 R"("rotation_policy":{"keep_hourly":1,"keep_daily":0,"keep_weekly":3,"keep_monthly":4}},)"
                 R"("current_usage":0,"damaged_snapshots":0,"datasets":[],"last_backup":null,)"
                 R"("oldest_verification":null,"snapshot_count":0,"unverified_snapshots":0})",
             "get full");

  // Only the first JSON value counts.
  expectJSON(call("POST", "/admin/client/create", R"({"client_id":"trail","api_key":"k4"} {"client_id":"x")"),
             R"({"message":"Client created successfully","success":true})", "trailing text");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clients WHERE client_id IN ('trail', 'x')"), "1");

  // Creating an existing id replaces its settings in place; its snapshots stay.
  addSnapshot("bare", "s1", 10, "2024-01-01 00:00:00 +0000 UTC");
  expectJSON(call("POST", "/admin/client/create", R"({"client_id":"bare","api_key":"k3","rotation_policy":null})"),
             R"({"message":"Client created successfully","success":true})", "again");
  EXPECT_EQ(scalar("SELECT api_key FROM clients WHERE client_id = 'bare'"), hashAPIKey("k3"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM snapshots WHERE client_id = 'bare'"), "1");
}

// The figures come from the records being counted, whatever they hold:
// usage and count of stored records only (not those being deleted), the
// last backup by record order, the earliest last verification, and the
// damaged (a "damaged: …" or "missing: …" result) and never verified counts.
TEST_F(ClientsTest, ListAndGetCarryTheFiguresOfTheirRecords) {
  expectJSON(call("GET", "/admin/clients"), "null", "empty table");
  addClient("a", "ha", 500, "local");
  addClient("b", "hb", 600);
  sql("UPDATE clients SET keep_daily = 3 WHERE client_id = 'b'");
  addRecord({.client = "a", .id = "s1", .size = 100, .when = "2024-01-01 00:00:00 +0000 UTC", .dataset = "tank/x",
             .verifiedAt = "2024-02-03 04:05:06 +0000 UTC", .verifyResult = "ok"});
  addRecord({.client = "a", .id = "s2", .size = 20, .when = "2024-01-03 00:00:00 +0000 UTC", .dataset = "tank/y",
             .verifiedAt = "2024-02-01 00:00:00 +0000 UTC", .verifyResult = "damaged: checksum of record 7"});
  addRecord({.client = "a", .id = "s3", .size = 3, .when = "2024-01-05 00:00:00 +0000 UTC", .dataset = "tank/x",
             .verifiedAt = "2024-02-05 00:00:00 +0000 UTC", .verifyResult = "missing: no such object"});
  // Recorded last with an earlier clock: still the last backup.
  addRecord({.client = "a", .id = "s4", .size = 1000, .when = "2024-01-02 00:00:00 +0000 UTC", .dataset = "tank/x"});
  // Being deleted: counted nowhere.
  addRecord({.client = "a", .id = "gone", .size = 7, .when = "2024-01-06 00:00:00 +0000 UTC", .dataset = "tank/z",
             .verifiedAt = "2023-01-01 00:00:00 +0000 UTC", .verifyResult = "ok"});
  sql("UPDATE snapshots SET state = 'deleting' WHERE snapshot_id = 'gone'");

  auto res = call("GET", "/admin/clients");
  ASSERT_EQ(res.status, 200);
  std::string a = R"({"client_id":"a","api_key":"ha","max_size_bytes":500,"dataset":"tank/a","enabled":true,)"
                  R"("storage_type":"local","current_usage":1123,"snapshot_count":4,"last_backup":"2024-01-02T00:00:00Z",)"
                  R"("oldest_verification":"2024-02-01T00:00:00Z","damaged_snapshots":2,"unverified_snapshots":1})";
  std::string b = R"({"client_id":"b","api_key":"hb","max_size_bytes":600,"dataset":"tank/b","enabled":true,)"
                  R"("storage_type":"s3","rotation_policy":{"keep_hourly":0,"keep_daily":3,"keep_weekly":0,)"
                  R"("keep_monthly":0},"current_usage":0,"snapshot_count":0,"last_backup":null,)"
                  R"("oldest_verification":null,"damaged_snapshots":0,"unverified_snapshots":0})";
  // Storage order is not promised; either order is a correct list.
  EXPECT_TRUE(res.body == "[" + a + "," + b + "]\n" || res.body == "[" + b + "," + a + "]\n") << res.body;

  expectJSON(call("GET", "/admin/client?client_id=a"),
             R"({"client":{"client_id":"a","api_key":"ha","max_size_bytes":500,"dataset":"tank/a","enabled":true,)"
             R"("storage_type":"local"},"current_usage":1123,"damaged_snapshots":2,)"
             R"("datasets":[{"dataset":"tank/x","snapshot_count":3,"used_bytes":1103},)"
             R"({"dataset":"tank/y","snapshot_count":1,"used_bytes":20}],)"
             R"("last_backup":"2024-01-02T00:00:00Z","oldest_verification":"2024-02-01T00:00:00Z",)"
             R"("snapshot_count":4,"unverified_snapshots":1})",
             "get a");
  expectJSON(call("GET", "/admin/stats"),
             R"({"client_count":2,"total_snapshots":4,"total_storage":1123,"total_storage_gb":0.0000010458752512931824})",
             "stats");
}

TEST_F(ClientsTest, UpdateChangesOnlyWhatTheRulesSay) {
  // Each setting starts with a value that the updates below could visibly lose: a quota of 100,
  // enabled, and four different keep numbers that would also reveal swapped columns.
  expectJSON(call("POST", "/admin/client/create",
                  R"({"client_id":"c","api_key":"k","max_size_bytes":100,"dataset":"d","storage_type":"s3",
                      "enabled":true,"rotation_policy":{"keep_hourly":1,"keep_daily":2,"keep_weekly":3,"keep_monthly":4}})"),
             R"({"message":"Client created successfully","success":true})", "create");
  // Reads the whole row as text in the order of the SELECT, so index 1 is the quota and index 3
  // the enabled flag. Taking element [0] relies on client c being in the table.
  auto state = [&] {
    return rows("SELECT api_key, max_size_bytes, dataset, enabled, storage_type, keep_hourly, keep_daily,"
                " keep_weekly, keep_monthly FROM clients WHERE client_id = 'c'")[0];
  };
  const std::string ok = R"({"message":"Client updated successfully","success":true})";

  // Zero quota, no key, no dataset, null policy: all kept; enabled missing means disabled.
  expectJSON(call("PUT", "/admin/client/update", R"({"client_id":"c","max_size_bytes":0,"rotation_policy":null})"),
             ok, "minimal");
  // Only enabled differs from the created row, going from 1 to 0. A caller that wants a client to
  // stay enabled has to send the flag with each update.
  EXPECT_EQ(state(), (std::vector<std::string>{hashAPIKey("k"), "100", "d", "0", "s3", "1", "2", "3", "4"}));

  expectJSON(call("POST", "/admin/client/update",
                  R"({"client_id":"c","api_key":"k2","max_size_bytes":7,"dataset":"d2","storage_type":"local",
                      "enabled":true,"rotation_policy":{"keep_daily":9}})"),
             ok, "everything");
  // A policy that is present replaces the old one as a whole. Sending only keep_daily 9 turns 1,
  // 2, 3, 4 into 0, 9, 0, 0, so the numbers left out become zero and are not kept.
  EXPECT_EQ(state(), (std::vector<std::string>{hashAPIKey("k2"), "7", "d2", "1", "local", "0", "9", "0", "0"}));

  expectJSON(call("PUT", "/admin/client/update", R"({"client_id":"c","max_size_bytes":-1,"enabled":true})"), ok,
             "negative quota ignored");
  // The quota of 7 from the previous update survives the -1. Only a positive quota replaces the
  // stored one, so an update cannot set it back to 0.
  EXPECT_EQ(state()[1], "7");
}

TEST_F(ClientsTest, DeleteRemovesRowsAndSnapshots) {
  addClient("c");
  addClient("keep");
  addSnapshot("c", "s1", 1, "2024-01-01 00:00:00 +0000 UTC");
  addSnapshot("c", "s2", 1, "2024-01-02 00:00:00 +0000 UTC", "local");
  // This snapshot has the same id, s1, as one of client c. A delete that matched on the snapshot
  // id alone would remove it too and leave a total of 0 below.
  addSnapshot("keep", "s1", 1, "2024-01-01 00:00:00 +0000 UTC");
  const std::string ok = R"({"message":"Client deleted successfully","success":true})";
  expectJSON(call("DELETE", "/admin/client/delete?client_id=c"), ok, "delete");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clients WHERE client_id = 'c'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM snapshots WHERE client_id = 'c'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM snapshots"), "1");
  // Deleting an id that doesn't exist gets the same success reply, so a repeated delete is
  // harmless. The call also shows that POST works as well as DELETE.
  expectJSON(call("POST", "/admin/client/delete?client_id=ghost"), ok, "unknown id");
}

// The client API's own view of a key: /status answers 200 or 401.
long statusWith(FloekeepServer& s, const std::string& client, const std::string& key) {
  // The key is put into the URL as it is, so a caller has to percent-encode characters that a
  // query string can't hold.
  return floe::testing::httpGet(s.url("/status?client_id=" + client + "&api_key=" + key)).status;
}

TEST_F(ClientsTest, ResetGivesANewKeyAndRefusesTheOld) {
  // The column holds a hash while the client sends the plain key, so the row needs hashAPIKey of a
  // known key. With addClient's default of "h" the first /status call below could not succeed.
  addClient("c", hashAPIKey("old-key"), 1000);
  addSnapshot("c", "s1", 5, "2024-01-01 00:00:00 +0000 UTC");
  // Proves that the old key works beforehand; otherwise the 401 at the end could come from a
  // faulty setup and not from the reset.
  ASSERT_EQ(statusWith(*server_, "c", "old-key"), 200);

  auto res = call("POST", "/admin/client/reset-password?client_id=c");
  ASSERT_EQ(res.status, 200) << res.body;
  std::smatch m;
  // The new key can't be predicted, so the pattern fixes everything around it and captures 64
  // lower-case hex digits. The delimiter "re" is needed because the pattern itself contains )" and
  // would end a plain raw string. The match results point into res.body, so res has to outlive m.
  ASSERT_TRUE(std::regex_match(
      res.body, m,
      std::regex(R"re(\{"api_key":"([0-9a-f]{64})","message":"Client password reset successfully","success":true\}\n)re")))
      << res.body;
  std::string key = m[1];
  // The reply carries the plain key and the table only its hash, so the key can't be read back
  // from the table later.
  EXPECT_EQ(scalar("SELECT api_key FROM clients WHERE client_id = 'c'"), hashAPIKey(key));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM snapshots WHERE client_id = 'c'"), "1");
  EXPECT_EQ(statusWith(*server_, "c", key), 200);
  EXPECT_EQ(statusWith(*server_, "c", "old-key"), 401);

  // A second reset gives yet another key.
  auto again = call("POST", "/admin/client/reset-password?client_id=c");
  EXPECT_EQ(again.body.find(key), std::string::npos);
}

TEST_F(ClientsTest, SetPasswordStoresTheChosenKeyAndNothingElse) {
  addClient("c", hashAPIKey("old-key"), 1000, "local");
  // Sets up a policy that is only partly filled, with one number and three NULLs, to show what
  // rewriting the row does to the NULLs. There is no WHERE because c is the only client.
  sql("UPDATE clients SET enabled = 1, keep_hourly = 5, keep_daily = NULL, keep_weekly = NULL, keep_monthly = NULL");
  addSnapshot("c", "s1", 5, "2024-01-01 00:00:00 +0000 UTC");
  // The key is left out because it is meant to change. The creation time is included so that a row
  // deleted and inserted anew would be noticed.
  auto before = rows("SELECT max_size_bytes, dataset, enabled, storage_type, keep_hourly, keep_daily, created_at"
                     " FROM clients");

  expectJSON(call("POST", "/admin/client/set-password", R"({"client_id":"c","new_api_key":"chosen <key>"})"),
             R"({"message":"Client API key updated successfully","success":true})", "set");
  EXPECT_EQ(scalar("SELECT api_key FROM clients"), hashAPIKey("chosen <key>"));
  // Only the key changed (the policy's NULL columns read back as zeros, and are written so).
  auto after = rows("SELECT max_size_bytes, dataset, enabled, storage_type, keep_hourly, keep_daily, created_at"
                    " FROM clients");
  // Column 5 of the SELECT is keep_daily. It was NULL before the call and is 0 after it, so the
  // expected row is adjusted before the comparison.
  before[0][5] = "0";
  EXPECT_EQ(after, before);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM snapshots"), "1");
  // The percent-encoded form of "chosen <key>". It shows that the hash was taken over the exact
  // characters, including the space and the angle brackets.
  EXPECT_EQ(statusWith(*server_, "c", "chosen%20%3Ckey%3E"), 200);
  EXPECT_EQ(statusWith(*server_, "c", "old-key"), 401);
}

}  // namespace
}  // namespace floe::admintest
