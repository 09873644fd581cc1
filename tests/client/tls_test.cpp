// floesend against floekeep serving HTTPS with a certificate from a private
// CA: with SERVER_CA_FILE every command works over https://; without it, or
// with another CA, every command ends naming why the certificate does not
// verify, and nothing goes out in plain or unverified; the key travels in
// headers only.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "flow_support.h"
#include "support/pki.h"

namespace floe::testing {
namespace {

TEST(EndToEndTls, EveryCommandOverHttpsAndCertificatesThatDoNotVerifyRefused) {
  TempDir dir;
  TestPki pki(dir.path());
  pki.ca("ca");
  pki.ca("other");
  pki.server("server", "ca");
  ServerOptions o;
  o.env = {{"TLS_CERT_FILE", pki.path("server.pem")},
           {"TLS_KEY_FILE", pki.path("server.key")},
           {"DEFAULT_ADMIN_PASSWORD", "tls-admin-pw"}};
  o.caFile = pki.path("ca.pem");
  FloekeepServer server(o);
  runStandinZfs(server.workDir() + "/zfs-root", {"standin-pool", "backup"});
  auto post = [&](const std::string& path, const std::string& body, std::vector<std::string> headers) {
    HttpRequest r;
    r.method = "POST";
    r.url = server.url(path);
    r.body = body;
    r.headers = std::move(headers);
    r.caFile = pki.path("ca.pem");
    return http(r);
  };
  HttpResponse login = post("/admin/login", R"({"username":"admin","password":"tls-admin-pw"})", {});
  std::string cookie = login.header("set-cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  nlohmann::json client = {{"client_id", "c1"},      {"api_key", "tls-key-1"},  {"max_size_bytes", int64_t{1} << 30},
                           {"dataset", "backup/c1"}, {"storage_type", "local"}, {"enabled", true}};
  ASSERT_EQ(post("/admin/client/create", client.dump(), {"Cookie: " + cookie}).status, 200);

  ClientMachine m;
  m.createDataset("tank/data", 500000);
  std::map<std::string, std::string> env = {{"SERVER_URL", server.url()},
                                            {"CLIENT_ID", "c1"},
                                            {"API_KEY", "tls-key-1"},
                                            {"SERVER_CA_FILE", pki.path("ca.pem")}};
  ASSERT_EQ(server.url().rfind("https://", 0), 0u);
  CommandRun r = m.floesend({"snap"}, env);
  ASSERT_EQ(r.status, 0) << r.out << server.log();
  m.writeData("tank/data", "two.bin", 100000, 3);
  r = m.floesend({"snap"}, env);
  ASSERT_EQ(r.status, 0) << r.out << server.log();
  std::string snap = lastLineAfter(r.out, "✓ Created local snapshot: ");
  std::string digest = m.zfsOk({"standin-digest", snap});
  r = m.floesend({"status"}, env);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Total Snapshots: 2\n"), std::string::npos) << r.out;
  r = m.floesend({"list"}, env);
  EXPECT_EQ(r.status, 0) << r.out;
  r = m.floesend({"restore", "latest", "tank/restored"}, env);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(m.zfsOk({"standin-digest", "tank/restored"}), digest);
  // The key never appeared in a request line the server saw.
  EXPECT_EQ(server.log().find("tls-key-1"), std::string::npos) << server.log();

  // Certificates floesend must not accept, for every command.
  struct Case {
    const char* name;
    std::string caFile;  // "" trusts the system's CAs, which never signed the test's
    std::string why;
  } cases[] = {
      {"the system's CAs", "", "the server's certificate does not verify: SSL certificate problem: "},
      {"another CA", pki.path("other.pem"), "the server's certificate does not verify: SSL certificate problem: "},
      {"a CA file that is missing", dir.file("missing.pem"), "SERVER_CA_FILE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = env;
    bad["SERVER_CA_FILE"] = c.caFile;
    for (std::vector<std::string> args :
         {std::vector<std::string>{"snap"}, {"status"}, {"list"}, {"restore", "latest", "tank/never"}}) {
      SCOPED_TRACE(args[0]);
      CommandRun b = m.floesend(args, bad);
      EXPECT_EQ(b.status, 1) << b.out;
      EXPECT_NE(b.out.find(c.why), std::string::npos) << b.out;
      EXPECT_EQ(b.out.find("Upload authorized"), std::string::npos) << b.out;
      EXPECT_EQ(b.out.find("retrying"), std::string::npos) << "a certificate that does not verify is final";
    }
  }
  // Plain HTTP to the HTTPS port is no way round it either.
  auto plain = env;
  plain["SERVER_URL"] = "http://127.0.0.1:" + std::to_string(server.port());
  plain["RETRY_MAX_TIME"] = "0";
  CommandRun p = m.floesend({"snap"}, plain);
  EXPECT_EQ(p.status, 1) << p.out;
  EXPECT_EQ(p.out.find("Upload authorized"), std::string::npos) << p.out;
  EXPECT_EQ(m.floesend({"status"}, env).out.find("Total Snapshots: 2\n") != std::string::npos, true);
}

}  // namespace
}  // namespace floe::testing
