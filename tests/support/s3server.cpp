#include "support/s3server.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace floe::testing {

namespace {

std::string launcherError(Process& p, const std::string& what) {
  return what + " (" + CEPH_S3_LAUNCHER + "): " + p.stderrText() + p.stdoutText();
}

}  // namespace

// The program's clusters, one per part limit (0: the store's own): each
// started by the first S3Server that wants it, stopped at exit.
class Gateway {
 public:
  static Gateway& get(int partLimit = 0) {
    static std::mutex mu;
    static std::map<int, std::unique_ptr<Gateway>>* all = [] {
      static std::map<int, std::unique_ptr<Gateway>> m;
      return &m;
    }();
    std::lock_guard<std::mutex> l(mu);
    auto& g = (*all)[partLimit];
    if (!g) g.reset(new Gateway(partLimit));
    return *g;
  }

  const std::string& value(const std::string& name) const {
    auto it = vars_.find(name);
    if (it == vars_.end()) throw std::runtime_error("the launcher did not print " + name);
    return it->second;
  }

  // Users are remembered by key alone, so a key must keep the same secret for the whole program.
  // The lock is held while the launcher runs, so two threads cannot add the same user twice; a
  // failed run throws before the insert and can be retried.
  void ensureUser(const std::string& key, const std::string& secret) {
    std::lock_guard<std::mutex> l(mu_);
    if (users_.count(key)) return;
    run({"user", value("CEPH_DIR"), key, secret}, "adding an S3 user failed");
    users_.insert(key);
  }

  void run(const std::vector<std::string>& args, const std::string& what) {
    ProcessOptions po;
    po.argv = {CEPH_S3_LAUNCHER};
    po.argv.insert(po.argv.end(), args.begin(), args.end());
    Process p(po);
    auto st = p.wait(std::chrono::seconds(120));
    // A timeout gives nullopt, which also compares unequal to 0 and so counts as a failure.
    if (st != 0) throw std::runtime_error(launcherError(p, what));
  }

  // The file is read on each call because a restarted gateway is a new process. A missing or
  // unreadable file gives 0, which alive() rejects.
  int gatewayPid() const {
    std::ifstream f(value("CEPH_DIR") + "/run/client.rgw.s3.pid");
    int pid = 0;
    f >> pid;
    return pid;
  }

  ~Gateway() {
    ProcessOptions po;
    po.argv = {CEPH_S3_LAUNCHER, "stop", vars_["CEPH_DIR"]};
    Process p(po);
    p.wait(std::chrono::seconds(60));
  }

 private:
  explicit Gateway(int partLimit) {
    ProcessOptions po;
    // The watchdog watches this program: a crash or a kill stops the cluster too.
    po.argv = {CEPH_S3_LAUNCHER, "start", "--tls", "--watch", std::to_string(getpid())};
    if (partLimit > 0) po.argv.insert(po.argv.end(), {"--part-limit", std::to_string(partLimit)});
    Process p(po);
    auto st = p.wait(std::chrono::seconds(180));
    if (st != 0) throw std::runtime_error(launcherError(p, "the S3 gateway did not start"));
    std::istringstream out(p.stdoutText());
    for (std::string line; std::getline(out, line);) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) vars_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (!vars_.count("CEPH_DIR")) throw std::runtime_error(launcherError(p, "the launcher printed no folder"));
    users_.insert(value("S3_ACCESS_KEY"));
  }

  std::map<std::string, std::string> vars_;
  std::set<std::string> users_;
  std::mutex mu_;
};

namespace {

int portOf(const std::string& endpoint) { return std::stoi(endpoint.substr(endpoint.rfind(':') + 1)); }

// Signal 0 delivers nothing and only tests that the process exists. A paused gateway has state T,
// not Z, and so still counts as alive.
bool alive(int pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // An exited daemon waits for init to reap it; it is gone all the same.
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
  }
  // No State line could be read, as when the process vanished after the check above.
  return false;
}

}  // namespace

std::string uniqueBucket(const std::string& stem) {
  // One counter serves every stem: "a" and then "b" give "a-1" and "b-2".
  static std::atomic<int> next{1};
  return stem + "-" + std::to_string(next++);
}

S3Server::S3Server(std::string accessKey, std::string secretKey, std::vector<std::string> extraArgs)
    : accessKey_(std::move(accessKey)), secretKey_(std::move(secretKey)) {
  if (!extraArgs.empty()) {
    throw std::invalid_argument("the S3 gateway takes no fault options (" + extraArgs[0] +
                                "): make the fault with the real store");
  }
  // Uses the members, because the parameters were moved from above.
  Gateway::get().ensureUser(accessKey_, secretKey_);
}

S3Server::S3Server(PartLimit limit, std::string accessKey, std::string secretKey)
    : accessKey_(std::move(accessKey)), secretKey_(std::move(secretKey)), partLimit_(limit.parts) {
  Gateway::get(partLimit_).ensureUser(accessKey_, secretKey_);
}

Gateway& S3Server::gw() const { return Gateway::get(partLimit_); }

S3Server::~S3Server() {
  // startGateway() throws when the launcher fails, and an exception leaving a destructor would end
  // the test program.
  try {
    if (paused_) resume();
    if (stopped_) startGateway();
  } catch (...) {
  }
}

std::string S3Server::endpoint() const { return gw().value("S3_ENDPOINT"); }
int S3Server::port() const { return portOf(endpoint()); }

std::map<std::string, std::string> S3Server::serverEnv(const std::string& bucket) const {
  return {{"S3_ENABLED", "true"},         {"S3_ACCESS_KEY", accessKey_}, {"S3_SECRET_KEY", secretKey_},
          {"S3_ENDPOINT", endpoint()},    {"S3_USE_SSL", "false"},       {"S3_BUCKET", bucket}};
}
std::string S3Server::tlsEndpoint() const { return gw().value("S3_TLS_ENDPOINT"); }
int S3Server::tlsPort() const { return portOf(tlsEndpoint()); }
std::string S3Server::caFile() const { return gw().value("S3_CA_FILE"); }

bool S3Server::running() { return !stopped_ && alive(gw().gatewayPid()); }

std::string S3Server::log() const {
  std::string text = readFile(gw().value("CEPH_DIR") + "/log/client.rgw.s3.log");
  return text.size() > 8000 ? text.substr(text.size() - 8000) : text;
}

void S3Server::pause() {
  ::kill(gw().gatewayPid(), SIGSTOP);
  paused_ = true;
}

void S3Server::resume() {
  ::kill(gw().gatewayPid(), SIGCONT);
  paused_ = false;
}

void S3Server::stopGateway() {
  if (paused_) resume();
  gw().run({"gateway-stop", gw().value("CEPH_DIR")}, "stopping the gateway failed");
  stopped_ = true;
}

void S3Server::startGateway() {
  gw().run({"gateway-start", gw().value("CEPH_DIR")}, "starting the gateway failed");
  stopped_ = false;
}

}  // namespace floe::testing
