// The test S3 server (s3rver behind tests/s3/launcher.js, which adds strict
// signature checks) on a free loopback port with its own temp folder; stopped
// on destruction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/harness.h"

namespace floe::testing {

class S3Server {
 public:
  // extraArgs go to the launcher as they are (e.g. {"--fail-head-prefix", "k/"}).
  S3Server(std::string accessKey = "floe-test-key", std::string secretKey = "floe-test-secret",
           std::vector<std::string> extraArgs = {});
  ~S3Server();
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  int port() const { return port_; }
  std::string endpoint() const;  // "127.0.0.1:PORT", as the server's S3_ENDPOINT wants it
  const std::string& accessKey() const { return accessKey_; }
  const std::string& secretKey() const { return secretKey_; }
  // Where the store keeps its files: <dataDir>/<bucket>/...
  std::string dataDir() const { return dir_.path() + "/data"; }
  bool running() { return proc_->running(); }
  // Sends a signal to the store's processes (SIGSTOP freezes it, SIGCONT thaws it).
  void signal(int sig) { proc_->kill(sig); }
  std::string log() const { return proc_->stdoutText() + proc_->stderrText(); }

 private:
  std::string accessKey_, secretKey_;
  TempDir dir_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

}  // namespace floe::testing
