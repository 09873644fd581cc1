// A CA and server certificates it signs, made with openssl in a folder of
// the test, for HTTPS servers under test and the clients that must trust them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.h"

namespace floe::testing {

class TestPki {
 public:
  explicit TestPki(const std::string& dir) : dir_(dir) {}
  // A CA named `name`: dir/name.pem (certificate) and dir/name.key.
  void ca(const std::string& name) {
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
         "-subj", "/CN=" + name, "-keyout", path(name + ".key"), "-out", path(name + ".pem")});
  }
  // A server certificate for 127.0.0.1 signed by `ca`, its chain (the CA)
  // after it: dir/name.pem and dir/name.key.
  void server(const std::string& name, const std::string& ca) {
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=" + name,
         "-keyout", path(name + ".key"), "-out", path(name + ".csr")});
    writeFile(path("ext.cnf"), "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
    run({"openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA", path(ca + ".pem"), "-CAkey", path(ca + ".key"),
         "-CAcreateserial", "-days", "2", "-extfile", path("ext.cnf"), "-out", path(name + ".pem")});
    writeFile(path(name + ".pem"), readFile(path(name + ".pem")) + readFile(path(ca + ".pem")));
  }
  std::string path(const std::string& file) const { return dir_ + "/" + file; }

 private:
  static void run(const std::vector<std::string>& argv) {
    ProcessOptions o;
    o.argv = argv;
    Process p(o);
    ASSERT_EQ(p.wait().value_or(-1), 0) << p.stderrText();
  }
  std::string dir_;
};

}  // namespace floe::testing
