// The PostgreSQL engine: a pool of libpq connections to one server. Every
// statement runs with its values as parameters (PQexecParams, text format);
// the SQL the catalogue shares with SQLite is given PostgreSQL's forms here.
#include <libpq-fe.h>

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "common/encoding.h"
#include "common/strings.h"
#include "server/db/driver.h"

namespace floe::db {

namespace {

// Connections one server process keeps at most: a request thread holds one
// only for its statements, so this bounds the server's share of the
// PostgreSQL server's connection limit, not its concurrency.
constexpr size_t kDefaultPoolSize = 16;

// The text form SQLite's CURRENT_TIMESTAMP gives ("2024-03-01 14:05:09",
// UTC), so that time columns read the same whichever engine wrote them.
constexpr const char* kNowText = "to_char(now() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS')";

// `?` placeholders numbered as PostgreSQL wants them, CURRENT_TIMESTAMP in
// SQLite's text form. Quoted texts and identifiers are left as they are.
std::string translate(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  char quote = 0;
  static constexpr std::string_view kNow = "CURRENT_TIMESTAMP";
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote) {
      out += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += "$" + std::to_string(++n);
    } else if (sql.substr(i, kNow.size()) == kNow &&
               (i + kNow.size() == sql.size() ||
                !(std::isalnum(static_cast<unsigned char>(sql[i + kNow.size()])) || sql[i + kNow.size()] == '_'))) {
      out += kNowText;
      i += kNow.size() - 1;
    } else {
      out += c;
    }
  }
  return out;
}

std::string trimmed(const char* message) {
  std::string m = message ? message : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  // libpq prefixes the severity ("ERROR:  "); the text after it is the message.
  for (const char* prefix : {"ERROR:  ", "FATAL:  "}) {
    if (m.rfind(prefix, 0) == 0) m = m.substr(std::string_view(prefix).size());
  }
  return m;
}

void quiet(void*, const char*) {}

Result<PGconn*> connect(const std::string& url, const std::string& setup) {
  // The URL's own settings win over these defaults (later keywords do).
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"10", url.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
  if (!c) return Error("out of memory opening a PostgreSQL connection");
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = trimmed(PQerrorMessage(c));
    PQfinish(c);
    return Error(msg);
  }
  // Notices (CREATE ... IF NOT EXISTS on what exists) are not errors.
  PQsetNoticeProcessor(c, quiet, nullptr);
  std::string settings = "SET client_min_messages = warning; SET TIME ZONE 'UTC'";
  if (!setup.empty()) settings += "; " + setup;
  PGresult* r = PQexec(c, settings.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  std::string msg = ok ? "" : trimmed(PQresultErrorMessage(r));
  PQclear(r);
  if (!ok) {
    PQfinish(c);
    return Error(msg);
  }
  return c;
}

struct PgResult {
  PGresult* r = nullptr;
  ~PgResult() { PQclear(r); }
};

class PgStmt : public StmtImpl {
 public:
  PgStmt(PGconn* c, std::string sql) : c_(c), sql_(std::move(sql)) {}
  ~PgStmt() override { PQclear(res_); }

  void bindText(int i, std::string_view text) override { slot(i) = std::string(text); }
  void bindInt(int i, int64_t value) override { slot(i) = std::to_string(value); }
  void bindNull(int i) override { slot(i) = std::nullopt; }

  Result<bool> step() override {
    if (!res_) {
      std::vector<const char*> values(params_.size());
      for (size_t i = 0; i < params_.size(); ++i) values[i] = params_[i] ? params_[i]->c_str() : nullptr;
      res_ = PQexecParams(c_, sql_.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                          0);
      auto st = PQresultStatus(res_);
      if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
        std::string msg = res_ ? trimmed(PQresultErrorMessage(res_)) : trimmed(PQerrorMessage(c_));
        PQclear(res_);
        res_ = nullptr;
        return Error(msg);
      }
      rows_ = PQntuples(res_);
      row_ = -1;
    }
    if (row_ + 1 < rows_) {
      ++row_;
      return true;
    }
    row_ = rows_;
    return false;
  }

  int columns() const override { return res_ ? PQnfields(res_) : 0; }
  std::string columnName(int col) const override {
    const char* n = res_ ? PQfname(res_, col) : nullptr;
    return n ? n : "?";
  }
  bool isNull(int col) const override { return !current() || PQgetisnull(res_, row_, col); }
  bool isText(int col) const override {
    if (isNull(col)) return false;
    switch (PQftype(res_, col)) {
      case 25:    // text
      case 1043:  // varchar
      case 1042:  // char
      case 19:    // name
      case 705:   // unknown (a literal)
        return true;
      default: return false;
    }
  }
  std::string rawText(int col) const override {
    if (isNull(col)) return "";
    return std::string(PQgetvalue(res_, row_, col), static_cast<size_t>(PQgetlength(res_, row_, col)));
  }
  Result<int64_t> integer(int col) const override {
    auto fail = [&](const std::string& what) {
      return Error(strf("column %s: %s", columnName(col).c_str(), what.c_str()));
    };
    if (isNull(col)) return fail("NULL cannot be read as an integer");
    std::string s = rawText(col);
    if (PQftype(res_, col) == 16) return int64_t{s == "t" ? 1 : 0};  // boolean
    if (auto v = parseInt64(s)) return *v;
    // A whole number in numeric form (SUM of bigint is numeric).
    size_t dot = s.find('.');
    if (dot != std::string::npos && s.find_first_not_of('0', dot + 1) == std::string::npos) {
      if (auto v = parseInt64(s.substr(0, dot))) return *v;
    }
    return fail(strf("%s cannot be read as an integer", quote(s).c_str()));
  }

 private:
  std::optional<std::string>& slot(int i) {
    if (static_cast<size_t>(i) > params_.size()) params_.resize(static_cast<size_t>(i));
    return params_[static_cast<size_t>(i - 1)];
  }
  bool current() const { return res_ && row_ >= 0 && row_ < rows_; }

  PGconn* c_;
  std::string sql_;
  std::vector<std::optional<std::string>> params_;
  PGresult* res_ = nullptr;
  int rows_ = 0;
  int row_ = -1;
};

class PgConn : public ConnImpl {
 public:
  explicit PgConn(PGconn* c) : c_(c) {}
  ~PgConn() override { PQfinish(c_); }
  bool broken() const { return PQstatus(c_) != CONNECTION_OK; }
  // Whether a transaction was left open (a caller that failed half-way).
  bool inTransaction() const { return PQtransactionStatus(c_) != PQTRANS_IDLE; }

  Result<std::unique_ptr<StmtImpl>> prepare(std::string_view sql) override {
    return std::unique_ptr<StmtImpl>(std::make_unique<PgStmt>(c_, translate(sql)));
  }

  Status exec(const std::string& sql) override {
    PgResult r{PQexec(c_, translate(sql).c_str())};
    auto st = PQresultStatus(r.r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      return Error(r.r ? trimmed(PQresultErrorMessage(r.r)) : trimmed(PQerrorMessage(c_)));
    }
    return okStatus();
  }

 private:
  PGconn* c_;
};

class PgPool : public Database::Pool {
 public:
  PgPool(std::string url, size_t size, std::string setup)
      : url_(std::move(url)), size_(size), setup_(std::move(setup)) {}
  ~PgPool() override { (void)close(); }

  Engine engine() const override { return Engine::kPostgres; }
  size_t size() const override { return size_; }
  std::string describe() const override { return redactLocation(url_); }

  Result<std::unique_ptr<ConnImpl>> take() override {
    std::unique_lock<std::mutex> lock(mu_);
    freed_.wait(lock, [&] { return closed_ || !idle_.empty() || open_ < size_; });
    if (closed_) return Error("database is closed");
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return std::unique_ptr<ConnImpl>(std::move(c));
    }
    ++open_;
    lock.unlock();
    auto c = connect(url_, setup_);
    if (!c.ok()) {
      lock.lock();
      --open_;
      freed_.notify_one();
      return c.error();
    }
    return std::unique_ptr<ConnImpl>(std::make_unique<PgConn>(*c));
  }

  void give(std::unique_ptr<ConnImpl> conn) override {
    std::unique_ptr<PgConn> c(static_cast<PgConn*>(conn.release()));
    // A connection the server dropped (a restart, a network fault) is not
    // kept: the next borrower opens a new one. One left in a transaction is
    // rolled back first.
    if (!c->broken() && c->inTransaction()) (void)c->exec("ROLLBACK");
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || c->broken()) {
      c.reset();
      --open_;
    } else {
      idle_.push_back(std::move(c));
    }
    freed_.notify_one();
  }

  Status close() override {
    std::vector<std::unique_ptr<PgConn>> idle;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return okStatus();
      closed_ = true;
      idle.swap(idle_);
      open_ -= idle.size();
      freed_.notify_all();
    }
    return okStatus();
  }

  Status pingFresh() override {
    auto c = connect(url_, setup_);
    if (!c.ok()) return c.error();
    PgConn conn(*c);
    return conn.exec("SELECT COUNT(*) FROM clients");
  }

 private:
  std::string url_;
  size_t size_;
  std::string setup_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<PgConn>> idle_;
  size_t open_ = 0;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<Database::Pool>> openPostgresPool(const std::string& url, size_t size,
                                                         const std::string& setup) {
  if (PQisthreadsafe() == 0) return Error("libpq is built without thread support");
  return std::unique_ptr<Database::Pool>(std::make_unique<PgPool>(url, size ? size : kDefaultPoolSize, setup));
}

}  // namespace floe::db
