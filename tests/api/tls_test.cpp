// floekeep serving HTTPS itself: the certificate and key from its settings,
// TLS 1.2 and 1.3 only, plain HTTP refused on that port, the console's
// cookie marked Secure, the certificate read again on SIGHUP without
// touching a transfer in progress, and start-up ended by a bad pair. Calls
// go through curl with the test's CA, as a user's would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/api_fixture.h"
#include "support/pki.h"

namespace floe::testing {
namespace {

using namespace std::chrono_literals;

struct CurlRun {
  int exit = -1;
  long status = 0;  // from -w, 0 when no answer came
  std::string body, err;
};

class TlsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    pki_.ca("ca");
    pki_.server("server", "ca");
  }
  std::map<std::string, std::string> tlsEnv() const {
    return {{"TLS_CERT_FILE", work_.file("cert.pem")}, {"TLS_KEY_FILE", work_.file("key.pem")}};
  }
  // The server's certificate files, as the settings name them.
  void install(const std::string& name) {
    writeFile(work_.file("cert.pem"), readFile(pki_.path(name + ".pem")));
    writeFile(work_.file("key.pem"), readFile(pki_.path(name + ".key")));
  }
  CurlRun curl(std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {"curl", "-sS", "--noproxy", "*", "-o", "-", "-w", "\n%{http_code}"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    Process p(o);
    CurlRun r;
    r.exit = p.wait(60s).value_or(-1);
    r.body = p.stdoutText();
    r.err = p.stderrText();
    size_t nl = r.body.rfind('\n');
    if (nl != std::string::npos) {
      r.status = std::atol(r.body.c_str() + nl + 1);
      r.body.resize(nl);
    }
    return r;
  }
  CurlRun https(const std::string& path, std::vector<std::string> args = {}, const std::string& ca = "ca") {
    args.insert(args.begin(), {"--cacert", pki_.path(ca + ".pem")});
    args.push_back(url(path));
    return curl(args);
  }
  // Negotiates over HTTPS and returns the storage key handed out.
  std::string negotiateTls(const std::string& client) {
    nlohmann::json req = {{"client_id", client},
                          {"api_key", "key"},
                          {"dataset_name", "pool/src"},
                          {"compressed", false},
                          {"estimated_size", 100000}};
    CurlRun r = https("/upload", {"-H", "Content-Type: application/json", "--data-binary", req.dump()});
    EXPECT_EQ(r.status, 200) << r.body << r.err;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_object() ? j.value("storage_key", "") : "";
  }
  std::vector<std::string> streamHeaders(const std::string& key) {
    return {"-H", "X-API-Key: key",
            "-H", "X-Storage-Key: " + key,
            "-H", "X-Dataset-Name: pool/src",
            "-H", "X-Compressed: false",
            "-H", "Content-Type: application/octet-stream"};
  }
  size_t records(const std::string& client = "cl") {
    auto rows = db().GetSnapshotsByClient(client);
    return rows.ok() ? rows->size() : 999;
  }

  TestPki pki_{clientRoot_.path()};
};

TEST_F(TlsTest, ServesHttpsWithItsCertificate) {
  install("server");
  const int metricsPort = freePort(), plainPort = freePort();
  auto env = tlsEnv();
  env["DEFAULT_ADMIN_PASSWORD"] = "admin-pw";
  env["METRICS_LISTEN"] = "127.0.0.1:" + std::to_string(metricsPort);
  env["PLAIN_HTTP_PORT"] = "127.0.0.1:" + std::to_string(plainPort);
  startServer(env, pki_.path("ca.pem"));
  addClient("cl", "key", 1 << 30, "local");
  EXPECT_NE(server_->log().find("TLS: serving HTTPS with certificate " + work_.file("cert.pem") +
                                " (subject CN=server, expires "),
            std::string::npos)
      << server_->log();

  // TLS 1.2 and 1.3 only.
  struct Version {
    std::vector<std::string> args;
    bool served;
  };
  const Version versions[] = {
      {{"--tlsv1.3"}, true},
      {{"--tlsv1.2", "--tls-max", "1.2"}, true},
      // The client allows the old versions here, so that only the server refuses.
      {{"--tlsv1.1", "--tls-max", "1.1", "--ciphers", "DEFAULT@SECLEVEL=0"}, false},
      {{"--tlsv1.0", "--tls-max", "1.0", "--ciphers", "DEFAULT@SECLEVEL=0"}, false},
  };
  for (const auto& v : versions) {
    CurlRun r = https("/health", v.args);
    EXPECT_EQ(r.status == 200, v.served) << v.args[0] << ": " << r.err;
    if (v.served) {
      EXPECT_NE(r.body.find("\"status\":\"healthy\""), std::string::npos) << r.body;
    }
  }
  // Plain HTTP to the TLS port is answered 400 and closed.
  CurlRun plain = curl({"http://127.0.0.1:" + std::to_string(server_->port()) + "/health"});
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Client sent an HTTP request to an HTTPS server.\n");

  // An upload and its download.
  std::string stream = makeStream("s1", std::string(300000, 'x'));
  writeFile(clientRoot_.file("stream"), stream);
  const std::string key = negotiateTls("cl");
  auto args = streamHeaders(key);
  args.insert(args.end(), {"--data-binary", "@" + clientRoot_.file("stream")});
  CurlRun up = https("/upload-stream/cl", args);
  EXPECT_EQ(up.status, 200) << up.body << up.err << server_->log();
  EXPECT_EQ(records(), 1u);
  // A restore: the download, received on the client machine, holds the data.
  CurlRun down = https("/download?client_id=cl&snapshot_id=" + key, {"-H", "X-API-Key: key"});
  EXPECT_EQ(down.status, 200) << down.err;
  std::string err, restored;
  ASSERT_EQ(runZfs(clientZfsRoot(), {"recv", "-u", "pool/restored"}, nullptr, &err, down.body), 0) << err;
  ASSERT_EQ(runZfs(clientZfsRoot(), {"standin-path", "pool/restored"}, &restored), 0);
  EXPECT_EQ(readFile(restored.substr(0, restored.find('\n')) + "/data.bin"), std::string(300000, 'x'));

  // The console: its session cookie is Secure over TLS, and it works as it is.
  CurlRun login = https("/admin/login", {"-i", "--data-binary", R"({"username":"admin","password":"admin-pw"})"});
  EXPECT_EQ(login.status, 200) << login.body;
  size_t at = login.body.find("Set-Cookie: admin_token=");
  ASSERT_NE(at, std::string::npos) << login.body;
  std::string cookieLine = login.body.substr(at, login.body.find("\r\n", at) - at);
  EXPECT_NE(cookieLine.find("; HttpOnly; SameSite=Strict; Secure"), std::string::npos) << cookieLine;
  std::string cookie = cookieLine.substr(std::string("Set-Cookie: ").size());
  cookie = cookie.substr(0, cookie.find(';'));
  CurlRun page = https("/admin/", {"-H", "Cookie: " + cookie});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  CurlRun clients = https("/admin/clients", {"-H", "Cookie: " + cookie});
  EXPECT_EQ(clients.status, 200);
  EXPECT_NE(clients.body.find("\"cl\""), std::string::npos) << clients.body;

  // The metrics listener follows the same settings.
  CurlRun scrape = curl(
      {"--cacert", pki_.path("ca.pem"), "https://127.0.0.1:" + std::to_string(metricsPort) + "/metrics"});
  EXPECT_EQ(scrape.status, 200) << scrape.err;
  EXPECT_NE(scrape.body.find("floekeep_build_info"), std::string::npos);
  // Plain HTTP only on the port named for it, where the cookie is not Secure.
  const std::string plainUrl = "http://127.0.0.1:" + std::to_string(plainPort);
  EXPECT_EQ(curl({plainUrl + "/health"}).status, 200);
  CurlRun plainLogin = curl(
      {"-i", "--data-binary", R"({"username":"admin","password":"admin-pw"})", plainUrl + "/admin/login"});
  EXPECT_EQ(plainLogin.status, 200);
  EXPECT_NE(plainLogin.body.find("HttpOnly; SameSite=Strict\r\n"), std::string::npos) << plainLogin.body;
}

// SIGHUP reads the pair again: new connections get the new certificate, an
// upload that began before goes on over its connection and is stored; a bad
// new pair keeps the one in use and says why.
TEST_F(TlsTest, SighupServesANewCertificateAndTheUploadGoesOn) {
  pki_.ca("ca2");
  pki_.server("renewed", "ca2");
  pki_.server("other", "ca2");
  install("server");
  startServer(tlsEnv(), pki_.path("ca.pem"));
  addClient("cl", "key", 1 << 30, "local");
  std::string stream = makeStream("s1", std::string(300000, 'y'));
  const std::string key = negotiateTls("cl");

  // The upload's body comes from a pipe the test fills in two halves.
  const std::string fifo = clientRoot_.file("body");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ProcessOptions o;
  o.argv = {"curl",           "-sS", "--noproxy", "*",  "--cacert", pki_.path("ca.pem"), "-w",
            "\n%{http_code}", "-T",  fifo,        "-X", "POST"};
  for (const auto& a : streamHeaders(key)) o.argv.push_back(a);
  o.argv.push_back(url("/upload-stream/cl"));
  Process upload(o);
  FILE* body = std::fopen(fifo.c_str(), "w");
  ASSERT_NE(body, nullptr);
  std::fwrite(stream.data(), 1, stream.size() / 2, body);
  std::fflush(body);
  ASSERT_TRUE(server_->waitForLog("Receiving ZFS snapshot")) << server_->log();

  install("renewed");
  server_->process().signal(SIGHUP);
  ASSERT_TRUE(server_->waitForLog("TLS certificate reloaded: subject CN=renewed")) << server_->log();
  EXPECT_EQ(https("/health", {}, "ca2").status, 200);
  CurlRun old = https("/health", {}, "ca");
  EXPECT_NE(old.exit, 0) << "the old CA no longer vouches for what is served";

  std::fwrite(stream.data() + stream.size() / 2, 1, stream.size() - stream.size() / 2, body);
  std::fclose(body);
  ASSERT_EQ(upload.wait(60s).value_or(-1), 0) << upload.stderrText();
  EXPECT_NE(upload.stdoutText().find("Snapshot uploaded successfully"), std::string::npos) << upload.stdoutText();
  EXPECT_EQ(records(), 1u);

  // A key that belongs to another certificate: the renewed pair stays.
  writeFile(work_.file("key.pem"), readFile(pki_.path("other.key")));
  server_->process().signal(SIGHUP);
  ASSERT_TRUE(server_->waitForLog("TLS certificate reload failed, keeping the one in use: TLS_KEY_FILE " +
                                  work_.file("key.pem") + " does not belong to the certificate in TLS_CERT_FILE"))
      << server_->log();
  EXPECT_EQ(https("/health", {}, "ca2").status, 200);
}

// A missing, unreadable or mismatched pair ends start-up with status 1 and
// says which file and why.
TEST_F(TlsTest, StartupRefusesABadCertificateOrKey) {
  pki_.ca("ca2");
  pki_.server("other", "ca2");
  install("server");
  writeFile(work_.file("garbage.pem"), "not a certificate\n");
  writeFile(work_.file("encrypted.key"), "");
  {
    ProcessOptions o;
    o.argv = {"openssl",  "pkey",        "-in",  pki_.path("server.key"),    "-aes256",
              "-passout", "pass:secret", "-out", work_.file("encrypted.key")};
    Process p(o);
    ASSERT_EQ(p.wait().value_or(-1), 0) << p.stderrText();
  }
  std::filesystem::create_directory(work_.file("a-folder"));
  const std::string cert = work_.file("cert.pem"), key = work_.file("key.pem");
  struct Case {
    const char* what;
    std::string certFile, keyFile;
    std::string message;
  };
  const Case cases[] = {
      {"missing certificate", work_.file("nope.pem"), key,
       "TLS_CERT_FILE " + work_.file("nope.pem") + ": no such file or directory"},
      {"certificate is a folder", work_.file("a-folder"), key,
       "TLS_CERT_FILE " + work_.file("a-folder") + ": is a directory"},
      {"not a certificate", work_.file("garbage.pem"), key,
       "TLS_CERT_FILE " + work_.file("garbage.pem") + ": not a PEM certificate"},
      {"missing key", cert, work_.file("nope.key"),
       "TLS_KEY_FILE " + work_.file("nope.key") + ": no such file or directory"},
      {"key of another certificate", cert, pki_.path("other.key"),
       "TLS_KEY_FILE " + pki_.path("other.key") + " does not belong to the certificate in TLS_CERT_FILE " + cert},
      {"encrypted key", cert, work_.file("encrypted.key"),
       "TLS_KEY_FILE " + work_.file("encrypted.key") + ": the private key is encrypted"},
      {"certificate without a key", cert, "", "TLS_CERT_FILE and TLS_KEY_FILE must be set together"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessOptions o;
    o.argv = {FLOEKEEP_BIN};
    o.cwd = work_.path();
    o.env = {{"PORT", "0"},
             {"S3_ENABLED", "false"},
             {"TLS_CERT_FILE", c.certFile},
             {"TLS_KEY_FILE", c.keyFile},
             {"DATABASE_PATH", work_.file("refused.db")}};
    Process p(o);
    EXPECT_EQ(p.wait(20s).value_or(-1), 1);
    EXPECT_NE(p.stderrText().find("Failed to load TLS certificate: " + c.message), std::string::npos) << p.stderrText();
    EXPECT_EQ(p.stderrText().find("Listening on port"), std::string::npos);
  }
}

}  // namespace
}  // namespace floe::testing
