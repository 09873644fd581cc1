#include "support/harness.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace floe::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // An empty TMPDIR is treated like an unset one; otherwise the template would start at the root
  // directory.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/floe-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer ending in NUL.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // With an error_code the removal reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose. The number exists only after bind, so getsockname reads it
  // back, in network byte order.
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

// A file that does not exist reads as an empty string, so a child's output can be asked for before
// the child has created its files.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string pathWithStandinZfs() {
  const char* p = std::getenv("PATH");
  return std::string(FAKE_ZFS_DIR) + ":" + (p ? p : "/usr/bin:/bin");
}

Process::Process(const ProcessOptions& options) {
  char tmpl[] = "/tmp/floe-proc-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  outPath_ = dir_ + "/stdout";
  errPath_ = dir_ + "/stderr";
  int in[2] = {-1, -1};
  if (options.stdinData && pipe(in) != 0) throw std::runtime_error("pipe failed");

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setpgid(0, 0);
    if (options.stdinData) {
      dup2(in[0], 0);
      close(in[0]);
      close(in[1]);
    } else {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      close(devnull);
    }
    int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    for (const auto& name : options.unsetEnv) unsetenv(name.c_str());
    for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : options.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  pid_ = pid;
  if (options.stdinData) {
    close(in[0]);
    // Fed from a thread so that a child which reads slowly cannot block the test.
    std::string data = *options.stdinData;
    int wfd = in[1];
    std::thread([wfd, data]() {
      ::signal(SIGPIPE, SIG_IGN);
      size_t off = 0;
      while (off < data.size()) {
        ssize_t n = ::write(wfd, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(wfd);
    }).detach();
  }
}

Process::~Process() {
  // A known status means the child has been reaped and its pid may belong to another process, so
  // nothing is signalled then.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st;
    // Reaps the killed child, so that no zombie is left and it has stopped writing before its
    // directory is removed.
    waitpid(pid_, &st, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Follows the shell convention: exit code 3 gives 3, and death by signal 9 gives 128 + 9 = 137.
static int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Polls every 5 ms until the child ends or the timeout passes. An empty result means that it is
// still running, and wait can be called again. Later calls return the stored status, since a child
// can be reaped only once.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = decodeStatus(st);
      ::kill(-pid_, SIGKILL);  // anything it left behind in its group
      return status_;
    }
    // The deadline is checked after waitpid, so a zero timeout still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// This is more than a query: if the child has ended, the call reaps it, stores its status and
// kills what is left of its group.
bool Process::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

void Process::kill(int sig) {
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, sig);
    ::kill(pid_, sig);
  }
}

void Process::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string Process::stdoutText() const { return readFile(outPath_); }
std::string Process::stderrText() const { return readFile(errPath_); }

FloekeepServer::FloekeepServer(ServerOptions options) {
  if (options.workDir.empty()) {
    ownDir_.emplace();
    workDir_ = ownDir_->path();
  } else {
    workDir_ = options.workDir;
  }
  if (!options.envFile.empty()) writeFile(workDir_ + "/.env", options.envFile);
  // A server that waits for its health check binds a port of the system's
  // choosing and names it in its log: a port picked here first could be
  // taken by another test's server before this one binds it.
  port_ = options.waitForHealth ? 0 : freePort();
  caFile_ = options.caFile;
  ProcessOptions po;
  po.argv = options.launcher;
  po.argv.push_back(FLOEKEEP_BIN);
  po.cwd = workDir_;
  po.env = options.env;
  po.env["PORT"] = std::to_string(port_);
  if (!po.env.count("PATH")) po.env["PATH"] = pathWithStandinZfs();
  if (!po.env.count("S3_ENABLED")) po.env["S3_ENABLED"] = "false";
  if (!po.env.count("ZFS_STANDIN_ROOT")) po.env["ZFS_STANDIN_ROOT"] = workDir_ + "/zfs-root";
  proc_ = std::make_unique<Process>(po);
  if (options.waitForHealth) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!proc_->running()) throw std::runtime_error("floekeep exited early: " + proc_->stderrText());
      if (port_ == 0) {
        static const std::string kListening = "Listening on port ";
        std::string text = proc_->stderrText();
        size_t at = text.find(kListening);
        // Only a whole line: the log may have been read part-way through it.
        if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
          port_ = std::atoi(text.c_str() + at + kListening.size());
        }
      }
      if (port_ != 0) {
        HttpRequest health;
        health.url = url("/health");
        health.caFile = caFile_;
        if (http(health).status == 200) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("floekeep did not answer /health: " + proc_->stderrText());
  }
}

// Stops the child before the members are destroyed, so the work directory is not removed while the
// server still uses it.
FloekeepServer::~FloekeepServer() { proc_.reset(); }

std::string FloekeepServer::url(const std::string& path) const {
  return (caFile_.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_) + path;
}

bool FloekeepServer::waitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look covers text logged during the final sleep, and gives a zero timeout its single
  // check.
  return log().find(text) != std::string::npos;
}

// Names must be given in lower case, as onHeader stores them. A missing header and one with an
// empty value both give "".
std::string HttpResponse::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

namespace {

size_t onBody(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  // curl aborts the transfer if the callback returns anything but the number of bytes it was
  // given.
  return size * n;
}

size_t onHeader(char* p, size_t size, size_t n, void* user) {
  auto* h = static_cast<std::multimap<std::string, std::string>*>(user);
  std::string line(p, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    h->clear();  // a new response (after 100 Continue or a redirect)
    return size * n;
  }
  // Splitting at the first colon keeps later ones in the value: "Host: a:80" gives "host" and
  // "a:80". The blank line that ends the headers has no colon and is skipped.
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // The cast to unsigned char is needed because tolower is undefined for negative values.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    h->emplace(name, value);
  }
  return size * n;
}

// Remembers how much of the body has been sent between calls. It only points at the data, which
// must outlive the transfer.
struct ChunkSource {
  const std::string* data;
  size_t off = 0;
};

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* src = static_cast<ChunkSource*>(user);
  size_t left = src->data->size() - src->off;
  size_t k = std::min(left, size * n);
  memcpy(buf, src->data->data() + src->off, k);
  src->off += k;
  // Once everything has been sent this returns 0, which tells curl that the upload is complete.
  return k;
}

}  // namespace

HttpResponse http(const HttpRequest& req) {
  HttpResponse res;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &res.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &res.headers);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  if (!req.sourceAddress.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + req.sourceAddress).c_str());
  if (!req.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.caFile.c_str());
  struct curl_slist* hs = nullptr;
  for (const auto& h : req.headers) hs = curl_slist_append(hs, h.c_str());
  ChunkSource src{&req.body};
  if (req.chunked) {
    hs = curl_slist_append(hs, "Transfer-Encoding: chunked");
    hs = curl_slist_append(hs, "Expect:");
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &src);
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    res.error = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  }
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  return res;
}

HttpResponse httpGet(const std::string& url, std::vector<std::string> headers) {
  HttpRequest r;
  r.url = url;
  r.headers = std::move(headers);
  return http(r);
}

// An empty body still goes out as a POST of length 0, because http sets the post fields for this
// method in any case.
HttpResponse httpPost(const std::string& url, const std::string& body, std::vector<std::string> headers) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = body;
  r.headers = std::move(headers);
  return http(r);
}

}  // namespace floe::testing
