// What integration tests need to run the real programs: temp folders, free
// loopback ports, child processes that never outlive the test, HTTP calls.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace floe::testing {

// A fresh folder under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A loopback TCP port that was free a moment ago.
int freePort();

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);

// PATH with the stand-in zfs folder first.
std::string pathWithStandinZfs();

struct ProcessOptions {
  std::vector<std::string> argv;          // argv[0] is the program path
  std::string cwd;                        // "" keeps the test's own
  std::map<std::string, std::string> env; // set on top of the test's environment
  std::vector<std::string> unsetEnv;      // removed from it
  std::optional<std::string> stdinData;   // fed and closed; otherwise /dev/null
};

// A child process; killed (SIGKILL) and reaped on destruction if still running.
class Process {
 public:
  explicit Process(const ProcessOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // Exit status (128+signal when killed), or nullopt when still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  bool running();
  void kill(int sig = 9);
  // Sends a signal to the process alone (kill() reaches its whole group,
  // its children too, as a terminal's Ctrl-C does).
  void signal(int sig);
  std::string stdoutText() const;  // what it wrote so far
  std::string stderrText() const;

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::string outPath_, errPath_;
  std::string dir_;
};

// The real floekeep in its own temp working folder on a free port.
struct ServerOptions {
  std::map<std::string, std::string> env;  // PORT is set by start
  std::string workDir;                     // "" makes a temp folder
  std::string envFile;                     // written as workDir/.env when not empty
  bool waitForHealth = true;
  // Run in front of the program, e.g. {"prlimit", "--nofile=256"}.
  std::vector<std::string> launcher;
  // Set when the server speaks HTTPS (TLS_CERT_FILE in env): the CA that
  // signed its certificate, for the health check and url().
  std::string caFile;
};

class FloekeepServer {
 public:
  explicit FloekeepServer(ServerOptions options = {});
  ~FloekeepServer();
  int port() const { return port_; }
  std::string url(const std::string& path = "") const;  // http(s)://127.0.0.1:PORT + path
  const std::string& workDir() const { return workDir_; }
  std::string log() const { return proc_->stderrText(); }
  Process& process() { return *proc_; }
  // Waits until a log line containing `text` appears.
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::optional<TempDir> ownDir_;
  std::string workDir_;
  int port_ = 0;
  std::string caFile_;
  std::unique_ptr<Process> proc_;
};

struct HttpResponse {
  long status = 0;                    // 0 when the request failed
  std::string error;                  // curl's message when it failed
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& lowerName) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::string> headers;   // "Name: value"
  bool followRedirects = false;
  bool chunked = false;               // send the body with chunked transfer coding
  std::string sourceAddress = {};     // a local address to connect from ("127.0.0.2"); "" for any
  std::string caFile = {};            // the CA to trust for https:// URLs
};

HttpResponse http(const HttpRequest& req);
HttpResponse httpGet(const std::string& url, std::vector<std::string> headers = {});
HttpResponse httpPost(const std::string& url, const std::string& body, std::vector<std::string> headers = {});

}  // namespace floe::testing
