// The PostgreSQL server of the tests: Debian's postgresql, brought up by
// tools/postgres under a temp folder on a free loopback port. One server
// serves the whole test program (started at first use, stopped when the
// program exits, and by the launcher's watchdog when it dies without
// exiting); each test takes a database of its own on it.
#pragma once

#include <string>

namespace floe::testing {

class PgServer {
 public:
  // The program's server, started on first use.
  static PgServer& shared();

  // A new empty database ("<stem>_<n>", never used before in this program)
  // and its URL, as DATABASE_URL takes it.
  std::string freshDatabase(const std::string& stem = "t");
  // The URL of the launcher's own database (for statements on the server).
  const std::string& adminURL() const { return url_; }
  int port() const { return port_; }

 private:
  PgServer();
  ~PgServer();
  std::string dir_, url_;
  int port_ = 0;
};

// Statements on a catalogue from outside the program under test: rows the
// program itself would never write, and what it wrote, read back as text
// ("<null>" for NULL, "<none>" without a row). Failures throw with the
// server's message.
void pgExec(const std::string& url, const std::string& sql);

// One connection kept open, for a transaction that spans statements.
class PgSession {
 public:
  explicit PgSession(const std::string& url);
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;
  void exec(const std::string& sql);

 private:
  void* conn_;
};
std::string pgScalar(const std::string& url, const std::string& sql);

}  // namespace floe::testing
