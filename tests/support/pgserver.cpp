#include "support/pgserver.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "support/harness.h"

namespace floe::testing {

namespace {

struct Connection {
  PGconn* c;
  explicit Connection(const std::string& url) : c(PQconnectdb(url.c_str())) {
    if (PQstatus(c) != CONNECTION_OK) {
      std::string msg = PQerrorMessage(c);
      PQfinish(c);
      throw std::runtime_error("cannot connect to " + url + ": " + msg);
    }
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
  }
  ~Connection() { PQfinish(c); }
};

struct Outcome {
  PGresult* r;
  ~Outcome() { PQclear(r); }
};

}  // namespace

PgServer& PgServer::shared() {
  // Deliberately never destroyed before exit: the destructor runs at exit
  // through this static and stops the server.
  static PgServer server;
  return server;
}

PgServer::PgServer() {
  ProcessOptions po;
  po.argv = {PG_LAUNCHER, "start", "--watch", std::to_string(getpid())};
  Process p(po);
  auto st = p.wait(std::chrono::seconds(120));
  if (st != 0) throw std::runtime_error("PostgreSQL did not start (" PG_LAUNCHER "): " + p.stderrText());
  std::istringstream out(p.stdoutText());
  for (std::string line; std::getline(out, line);) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    if (name == "PG_DIR") dir_ = value;
    if (name == "DATABASE_URL") url_ = value;
    if (name == "PG_PORT") port_ = std::stoi(value);
  }
  if (dir_.empty() || url_.empty()) throw std::runtime_error("the launcher printed no folder or URL");
}

PgServer::~PgServer() {
  ProcessOptions po;
  po.argv = {PG_LAUNCHER, "stop", dir_};
  Process p(po);
  p.wait(std::chrono::seconds(60));
}

std::string PgServer::freshDatabase(const std::string& stem) {
  static std::atomic<int> next{1};
  std::string name = stem + "_" + std::to_string(getpid()) + "_" + std::to_string(next++);
  pgExec(url_, "CREATE DATABASE " + name);
  return url_.substr(0, url_.rfind('/') + 1) + name;
}

void pgExec(const std::string& url, const std::string& sql) {
  Connection conn(url);
  Outcome r{PQexec(conn.c, sql.c_str())};
  auto st = PQresultStatus(r.r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    throw std::runtime_error(std::string(PQresultErrorMessage(r.r)) + " in " + sql);
  }
}

PgSession::PgSession(const std::string& url) : conn_(new Connection(url)) {}
PgSession::~PgSession() { delete static_cast<Connection*>(conn_); }

void PgSession::exec(const std::string& sql) {
  Outcome r{PQexec(static_cast<Connection*>(conn_)->c, sql.c_str())};
  auto st = PQresultStatus(r.r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    throw std::runtime_error(std::string(PQresultErrorMessage(r.r)) + " in " + sql);
  }
}

std::string pgScalar(const std::string& url, const std::string& sql) {
  Connection conn(url);
  Outcome r{PQexec(conn.c, sql.c_str())};
  if (PQresultStatus(r.r) != PGRES_TUPLES_OK)
    throw std::runtime_error(std::string(PQresultErrorMessage(r.r)) + " in " + sql);
  if (PQntuples(r.r) == 0) return "<none>";
  if (PQgetisnull(r.r, 0, 0)) return "<null>";
  return PQgetvalue(r.r, 0, 0);
}

}  // namespace floe::testing
