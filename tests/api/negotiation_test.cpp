// Key change and upload negotiation over HTTP against the running server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "api/api_fixture.h"

namespace floe::testing {
namespace {

// Runs against a server with the default storage settings and one seeded client. Unlike negotiate
// in the base fixture, upload hands back the whole response without judging its status, so
// refusals can be compared byte for byte.
class NegotiationTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The S3 test signs in with this key as client1, a client that no test adds itself.
    startServer({{"DEFAULT_CLIENT_API_KEY", "seed-key"}});
  }
  HttpResponse upload(const std::string& body) { return httpPost(url("/upload"), body); }
};

// Covers the refusals first, then one successful change, and then checks what the change did to
// the stored client. The order matters: the success still presents old-key, so it also shows that
// none of the refused requests altered the account.
TEST_F(NegotiationTest, ChangePasswordReplies) {
  addClient("alice", "old-key", 1000, "local");
  // Disabled, but asked with its correct key below. It must get the same 401 text as a wrong key
  // or an unknown client, so the reply does not tell these cases apart.
  addClient("off", "off-key", 1000, "local", "tank/backups", false);
  // A client_id of the wrong type counts as an undecodable body, whereas an absent field gets the
  // message naming the required ones.
  struct Case {
    std::string method, body;
    long status;
    std::string reply;
  } cases[] = {
      {"GET", "", 405, "Method not allowed\n"},
      {"POST", "not json", 400, "Invalid request body\n"},
      {"POST", R"({"client_id":5})", 400, "Invalid request body\n"},
      {"POST", "{}", 400, "client_id, current_key, and new_key required\n"},
      {"POST", R"({"client_id":"alice","current_key":"old-key"})", 400,
       "client_id, current_key, and new_key required\n"},
      {"POST", R"({"client_id":"alice","current_key":"wrong","new_key":"n"})", 401, "Invalid current API key\n"},
      {"POST", R"({"client_id":"off","current_key":"off-key","new_key":"n"})", 401, "Invalid current API key\n"},
      {"POST", R"({"client_id":"nobody","current_key":"x","new_key":"n"})", 401, "Invalid current API key\n"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = c.method;
    req.url = url("/client/change-password");
    req.body = c.body;
    auto res = http(req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(res.body, c.reply) << c.body;
    EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
  }

  // Field names match whatever their case. The new key contains spaces and characters that are
  // often escaped, and the login below needs it back exactly as sent.
  auto ok = httpPost(url("/client/change-password"),
                     R"({"CLIENT_ID":"alice","Current_Key":"old-key","new_key":"new <key> & more"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("content-type"), "application/json");
  EXPECT_EQ(ok.body, "{\"message\":\"Password changed successfully\",\"success\":true}\n");
  // Only the new key opens the account now.
  EXPECT_EQ(upload(R"({"client_id":"alice","api_key":"old-key","estimated_size":1})").status, 401);
  EXPECT_EQ(upload(R"({"client_id":"alice","api_key":"new <key> & more","estimated_size":1})").status, 200);
  // The record kept everything else.
  auto c = db().GetClient("alice");
  // The lookup can fail, or succeed without finding a client. Both must be ruled out before the
  // double dereference below.
  ASSERT_TRUE(c.ok() && c->has_value());
  EXPECT_EQ((*c)->MaxSizeBytes, 1000);
  EXPECT_EQ((*c)->StorageType, "local");
}

TEST_F(NegotiationTest, RefusalsAndQuotaEdges) {
  addClient("q", "k", 1000, "local");
  addRecord("q", "tank/backups@q_1", 600, "local", 60);
  addClient("zero", "k", 0, "local");
  addClient("half", "k", 500 << 20, "local");
  struct Case {
    std::string body;
    long status;
    std::string reply;
  } cases[] = {
      {"not json", 400, R"({"success":false,"message":"Invalid request"})"},
      {R"({"client_id":"q","api_key":"k","estimated_size":"400"})", 400,
       R"({"success":false,"message":"Invalid request"})"},
      {R"({"client_id":7,"api_key":"k"})", 400, R"({"success":false,"message":"Invalid request"})"},
      {R"({"client_id":"q","api_key":"k","estimated_size":1.5})", 400,
       R"({"success":false,"message":"Invalid request"})"},
      {R"({"client_id":"q","api_key":"bad","estimated_size":1})", 401,
       R"({"success":false,"message":"Authentication failed"})"},
      {R"({"client_id":"q' OR '1'='1","api_key":"k","estimated_size":1})", 401,
       R"({"success":false,"message":"Authentication failed"})"},
      {R"({"client_id":"q","api_key":"k","estimated_size":401})", 403,
       R"({"success":false,"message":"Quota exceeded: using 600/1000 bytes","shortfall_bytes":1})"},
      {R"({"client_id":"zero","api_key":"k","estimated_size":1})", 403,
       R"({"success":false,"message":"Quota exceeded: using 0/0 bytes","shortfall_bytes":1})"},
      // 0 stands for 1 GiB, more than the 500 MiB left.
      {R"({"client_id":"half","api_key":"k"})", 403,
       R"({"success":false,"message":"Quota exceeded: using 0/524288000 bytes","shortfall_bytes":549453824})"},
      // A negative estimate would lower the sum the quota is checked against.
      {R"({"client_id":"q","api_key":"k","estimated_size":-5000})", 400,
       R"({"success":false,"message":"estimated_size must not be negative"})"},
      {R"({"client_id":"zero","api_key":"k","estimated_size":-1})", 400,
       R"({"success":false,"message":"estimated_size must not be negative"})"},
  };
  for (const auto& c : cases) {
    auto res = upload(c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.reply + "\n") << c.body;
    EXPECT_EQ(res.header("content-type"), "application/json") << c.body;
  }
  // Admitted: exactly at the quota.
  for (const char* body : {R"({"client_id":"q","api_key":"k","estimated_size":400})",
                           R"({"Client_ID":"q","API_KEY":"k","estimated_size":1,"unknown":[1,2]})"}) {
    EXPECT_EQ(upload(body).status, 200) << body;
  }
  auto get = httpGet(url("/upload"));
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Method not allowed\n");
  // A body beyond the decoding limit is refused without being held whole.
  std::string huge = R"({"client_id":"q","api_key":"k","pad":")" + std::string(2 << 20, 'x') + "\"}";
  EXPECT_EQ(upload(huge).status, 400);
}

TEST_F(NegotiationTest, StorageKeysOfTheLocalBackend) {
  addClient("loc", "k", 1 << 30, "local", "tank/backups/loc data");
  addClient("other", "k", 1 << 30, "weird");
  auto res = upload(R"({"client_id":"loc","api_key":"k","dataset_name":"ignored/ds","compressed":true,"estimated_size":10})");
  ASSERT_EQ(res.status, 200) << res.body;
  std::smatch m;
  std::regex re(R"re(^\{"success":true,"message":"Ready to receive snapshot","upload_url":"/upload-stream/loc","upload_method":"zfs-receive","storage_key":"(.*)","codecs":\["lz4","zstd"\]\}\n$)re");
  ASSERT_TRUE(std::regex_match(res.body, m, re)) << res.body;
  // The configured dataset, not the request's; no ".lz4" on the local key.
  EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(R"re(tank/backups/loc data@loc_\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d)re")))
      << m[1];
  // Any storage type but "s3" negotiates a local receive.
  res = upload(R"({"client_id":"other","api_key":"k","estimated_size":10})");
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("\"upload_method\":\"zfs-receive\""), std::string::npos);
}

TEST_F(NegotiationTest, ANameTheLocalPoolCannotHoldIsRefusedUpFront) {
  // Written straight into the catalogue (the administration API refuses them
  // now): an id and a dataset no ZFS snapshot can be named with.
  struct Case {
    const char* id;
    const char* dataset;
    const char* why;
  } cases[] = {
      {"a&b", "tank/ok", "the client id cannot name a ZFS snapshot: invalid character '&' in name"},
      {"a=b", "tank/ok", "the client id cannot name a ZFS snapshot: invalid character '=' in name"},
      {"pct", "tank/50%", "the dataset is not a ZFS dataset name: invalid character % in name"},
      {"quote", "tank/loc's", "the dataset is not a ZFS dataset name: invalid character ''' in name"},
      {"empty", "tank//x", "the dataset is not a ZFS dataset name: empty component in name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    addClient(c.id, "k", 1 << 30, "local", c.dataset);
    nlohmann::json req = {{"client_id", c.id}, {"api_key", "k"}, {"estimated_size", 10}};
    auto res = upload(req.dump());
    EXPECT_EQ(res.status, 400);
    auto j = nlohmann::json::parse(res.body, nullptr, false);
    EXPECT_EQ(j["success"], false) << res.body;
    EXPECT_EQ(j["message"], std::string("Client cannot be stored: ") + c.why) << res.body;
  }
}

TEST_F(NegotiationTest, S3ClientOnAServerWithoutS3) {
  addClient("ins3", "k", 1 << 30, "s3");
  EXPECT_EQ(upload(R"({"client_id":"ins3","api_key":"k","estimated_size":10})").body,
            "{\"success\":false,\"message\":\"S3 storage requested but S3 backend is not configured on server\"}\n");
}

}  // namespace
}  // namespace floe::testing
