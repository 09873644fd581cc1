#include "support/s3server.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace floe::testing {

S3Server::S3Server(std::string accessKey, std::string secretKey, std::vector<std::string> extraArgs)
    : accessKey_(std::move(accessKey)), secretKey_(std::move(secretKey)) {
  ProcessOptions po;
  // Port 0: the launcher binds a kernel-chosen port and prints it, so no other
  // test can take the port between choosing and binding.
  po.argv = {"node", S3_LAUNCHER, "--port", "0", "--dir", dataDir(), "--access-key", accessKey_,
             "--secret-key", secretKey_};
  po.argv.insert(po.argv.end(), extraArgs.begin(), extraArgs.end());
  po.env["NODE_PATH"] = NODE_MODULES_DIR;
  // A proxy from the developer's environment must not capture loopback traffic.
  po.unsetEnv = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  proc_ = std::make_unique<Process>(po);
  const std::string ready = "listening on 127.0.0.1:";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = proc_->stdoutText();
    size_t at = out.find(ready);
    size_t eol = at == std::string::npos ? std::string::npos : out.find('\n', at);
    if (eol != std::string::npos) {
      port_ = std::stoi(out.substr(at + ready.size(), eol - at - ready.size()));
      return;
    }
    if (!proc_->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string why = proc_->stderrText();
  proc_.reset();
  throw std::runtime_error("the test S3 server did not start: " + why);
}

S3Server::~S3Server() = default;

std::string S3Server::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace floe::testing
