// The S3 store of the tests: Ceph's S3 gateway (RADOS Gateway) with one mon
// and one in-memory OSD, brought up by tools/ceph-s3 under a temp folder.
// One cluster serves the whole test program (bring-up takes seconds); each
// S3Server is a set of credentials on it, and each test uses buckets of its
// own. The cluster is stopped when the program exits, and by the launcher's
// watchdog when the program dies without exiting.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/harness.h"

namespace floe::testing {

// A bucket name no other test of this program uses: "<stem>-<n>".
std::string uniqueBucket(const std::string& stem);

class Gateway;

class S3Server {
 public:
  // A cluster of its own whose gateway takes at most `parts` parts per
  // multipart upload, so that tests reach the part limit with small streams.
  struct PartLimit {
    int parts;
  };
  // A user with these keys on the shared gateway (made on first use).
  // extraArgs is kept for callers of the earlier test store; the real store
  // takes no fault options, so any given is refused.
  S3Server(std::string accessKey = "floe-test-key", std::string secretKey = "floe-test-secret",
           std::vector<std::string> extraArgs = {});
  S3Server(PartLimit limit, std::string accessKey = "floe-test-key", std::string secretKey = "floe-test-secret");
  ~S3Server();
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  int port() const;
  std::string endpoint() const;  // "127.0.0.1:PORT", as the server's S3_ENDPOINT wants it
  const std::string& accessKey() const { return accessKey_; }
  const std::string& secretKey() const { return secretKey_; }
  // The server's settings for storing into `bucket` on this store, over plain HTTP.
  std::map<std::string, std::string> serverEnv(const std::string& bucket) const;
  // The gateway's TLS listener and the CA that signed its certificate (made
  // with openssl for 127.0.0.1 when the cluster started).
  int tlsPort() const;
  std::string tlsEndpoint() const;
  std::string caFile() const;
  // Whether the gateway process is up (and not stopped on purpose).
  bool running();
  std::string log() const;  // the end of the gateway's log

  // Faults from the real store, for the test that makes them; each undoes
  // itself when this object goes away, so the next test finds a healthy store.
  void pause();         // SIGSTOP: connections are accepted, nothing answers
  void resume();        // SIGCONT
  void stopGateway();   // the store goes away (the cluster behind it stays)
  void startGateway();  // back on the same port

 private:
  Gateway& gw() const;
  std::string accessKey_, secretKey_;
  int partLimit_ = 0;
  bool paused_ = false, stopped_ = false;
};

}  // namespace floe::testing
