// The SQLite engine: a small pool of connections to one file.
#include <sqlite3.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/encoding.h"
#include "common/strings.h"
#include "server/db/driver.h"

namespace floe::db {

namespace {

// How long a statement waits for a lock held by another connection.
constexpr int kBusyTimeoutMs = 30000;

// expired(text): 1 when the stored point in time lies strictly before now.
// Comparing instants (not texts) keeps the answer right whatever zone the
// rows were written in.
void expiredFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  const unsigned char* txt = sqlite3_value_text(argv[0]);
  int len = sqlite3_value_bytes(argv[0]);
  auto t = parseDbTime(
      std::string_view(reinterpret_cast<const char*>(txt ? txt : reinterpret_cast<const unsigned char*>("")), len));
  sqlite3_result_int(ctx, t.ok() && t->instant < now() ? 1 : 0);
}

// Opens a connection (creating the file when missing), with foreign keys
// enforced and a busy timeout so that concurrent writers wait instead of failing.
Result<sqlite3*> connect(const std::string& path) {
  sqlite3* handle = nullptr;
  // A connection is used by one thread at a time (the pool hands it out and
  // takes it back), so SQLite need not lock around every call on it.
  int rc = sqlite3_open_v2(path.c_str(), &handle,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close(handle);
    return Error(msg);
  }
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  sqlite3_extended_result_codes(handle, 0);
  char* err = nullptr;
  rc = sqlite3_exec(handle, "PRAGMA foreign_keys = ON", nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    sqlite3_close(handle);
    return Error(msg);
  }
  // Write-ahead logging: readers (status, listings, the console) keep
  // reading the last committed state while an upload records its snapshot,
  // instead of sleeping on the writer's lock. The mode is stored in the file,
  // so older files switch over on their first open; a database that cannot
  // switch (an in-memory one) simply stays as it is. Commits still wait for
  // the disk (synchronous stays FULL): a recorded snapshot must survive a
  // power cut.
  (void)sqlite3_exec(handle, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  rc = sqlite3_create_function(handle, "floe_expired", 1, SQLITE_UTF8, nullptr, expiredFunc, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(handle);
    sqlite3_close(handle);
    return Error(msg);
  }
  return handle;
}

class SqliteStmt : public StmtImpl {
 public:
  SqliteStmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  ~SqliteStmt() override { sqlite3_finalize(s_); }

  void bindText(int i, std::string_view text) override {
    keep(sqlite3_bind_text64(s_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  void bindInt(int i, int64_t value) override { keep(sqlite3_bind_int64(s_, i, value)); }
  void bindNull(int i) override { keep(sqlite3_bind_null(s_, i)); }

  Result<bool> step() override {
    if (bindRc_ != SQLITE_OK) return Error(sqlite3_errstr(bindRc_));
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Error(sqlite3_errmsg(db_));
  }

  int columns() const override { return sqlite3_column_count(s_); }
  std::string columnName(int col) const override {
    const char* name = sqlite3_column_name(s_, col);
    return name ? name : "?";
  }
  bool isNull(int col) const override { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  bool isText(int col) const override { return sqlite3_column_type(s_, col) == SQLITE_TEXT; }
  std::string rawText(int col) const override {
    const unsigned char* p = sqlite3_column_text(s_, col);
    int n = sqlite3_column_bytes(s_, col);
    return std::string(reinterpret_cast<const char*>(p ? p : reinterpret_cast<const unsigned char*>("")),
                       static_cast<size_t>(n));
  }

  Result<int64_t> integer(int col) const override {
    auto fail = [&](const std::string& what) {
      return Error(strf("column %s: %s", columnName(col).c_str(), what.c_str()));
    };
    switch (sqlite3_column_type(s_, col)) {
      case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(s_, col));
      case SQLITE_FLOAT: {
        double d = sqlite3_column_double(s_, col);
        if (std::floor(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
          return static_cast<int64_t>(d);
        }
        return fail(strf("%g cannot be read as an integer", d));
      }
      case SQLITE_NULL: return fail("NULL cannot be read as an integer");
      default: {
        std::string s = rawText(col);
        auto v = parseInt64(s);
        if (!v) return fail(strf("%s cannot be read as an integer", quote(s).c_str()));
        return *v;
      }
    }
  }

 private:
  void keep(int rc) {
    if (bindRc_ == SQLITE_OK) bindRc_ = rc;
  }
  sqlite3* db_;
  sqlite3_stmt* s_;
  int bindRc_ = SQLITE_OK;
};

class SqliteConn : public ConnImpl {
 public:
  explicit SqliteConn(sqlite3* h) : h_(h) {}
  ~SqliteConn() override { sqlite3_close(h_); }
  sqlite3* handle() const { return h_; }

  Result<std::unique_ptr<StmtImpl>> prepare(std::string_view sql) override {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(h_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = sqlite3_errmsg(h_);
      sqlite3_finalize(s);
      return Error(msg);
    }
    return std::unique_ptr<StmtImpl>(std::make_unique<SqliteStmt>(h_, s));
  }

  Status exec(const std::string& sql) override {
    char* err = nullptr;
    int rc = sqlite3_exec(h_, sql.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      Error e(err ? err : sqlite3_errstr(rc));
      sqlite3_free(err);
      return e;
    }
    return okStatus();
  }

  // Closes now and tells how that went (the destructor then has nothing left).
  int closeNow() {
    int rc = sqlite3_close(h_);
    h_ = nullptr;
    return rc;
  }

 private:
  sqlite3* h_;
};

// Connections to the one file. An in-memory database is private to its
// connection, so such a path gets exactly one.
class SqlitePool : public Database::Pool {
 public:
  explicit SqlitePool(std::string path, size_t maxOpen) : path_(std::move(path)), maxOpen_(maxOpen) {}
  ~SqlitePool() override { (void)close(); }

  Engine engine() const override { return Engine::kSqlite; }
  size_t size() const override { return maxOpen_; }
  std::string describe() const override { return path_; }

  Result<std::unique_ptr<ConnImpl>> take() override {
    std::unique_lock<std::mutex> lock(mu_);
    freed_.wait(lock, [&] { return closed_ || !idle_.empty() || open_ < maxOpen_; });
    if (closed_) return Error("database is closed");
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return std::unique_ptr<ConnImpl>(std::move(c));
    }
    ++open_;
    lock.unlock();
    auto h = connect(path_);
    if (!h.ok()) {
      lock.lock();
      --open_;
      freed_.notify_one();
      return h.error();
    }
    return std::unique_ptr<ConnImpl>(std::make_unique<SqliteConn>(*h));
  }

  void give(std::unique_ptr<ConnImpl> conn) override {
    std::unique_ptr<SqliteConn> c(static_cast<SqliteConn*>(conn.release()));
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) {
      c.reset();
      --open_;
    } else {
      idle_.push_back(std::move(c));
    }
    freed_.notify_one();
  }

  Status close() override {
    std::vector<std::unique_ptr<SqliteConn>> idle;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return okStatus();
      closed_ = true;
      idle.swap(idle_);
      open_ -= idle.size();
      freed_.notify_all();
    }
    std::optional<Error> first;
    for (auto& c : idle) {
      int rc = c->closeNow();
      if (rc != SQLITE_OK && !first) first = Error(sqlite3_errstr(rc));
    }
    if (first) return *first;
    return okStatus();
  }

  Status pingFresh() override {
    if (maxOpen_ == 1) return okStatus();  // in memory: there is no file to open again
    sqlite3* h = nullptr;
    // Never created here: a file that has gone must show as gone.
    int rc = sqlite3_open_v2(path_.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);
    std::string problem;
    if (rc != SQLITE_OK) {
      problem = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    } else {
      sqlite3_busy_timeout(h, 2000);
      char* err = nullptr;
      rc = sqlite3_exec(h, "SELECT COUNT(*) FROM clients", nullptr, nullptr, &err);
      if (rc != SQLITE_OK) problem = err ? err : sqlite3_errstr(rc);
      sqlite3_free(err);
    }
    sqlite3_close(h);
    if (!problem.empty()) return Error(problem);
    return okStatus();
  }

 private:
  std::string path_;
  size_t maxOpen_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<SqliteConn>> idle_;
  size_t open_ = 0;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<Database::Pool>> openSqlitePool(const std::string& path) {
  // The library must be usable from many threads at once.
  if (sqlite3_threadsafe() == 0) return Error("SQLite is built without thread support");
  int rc = sqlite3_initialize();
  if (rc != SQLITE_OK) return Error(sqlite3_errstr(rc));
  // An in-memory database exists once per connection; keep to one.
  size_t maxOpen = 8;
  if (path.empty() || path.find(":memory:") != std::string::npos || path.find("mode=memory") != std::string::npos) {
    maxOpen = 1;
  }
  return std::unique_ptr<Database::Pool>(std::make_unique<SqlitePool>(path, maxOpen));
}

// ---- the engine-neutral parts ----

Result<Conn> acquire(Database::Pool& pool) {
  auto c = pool.take();
  if (!c.ok()) return c.error();
  return Conn(&pool, std::move(c).value());
}

Result<Stmt> Stmt::prepare(const Conn& conn, std::string_view sql) {
  auto s = conn.impl().prepare(sql);
  if (!s.ok()) return s.error();
  return Stmt(std::move(s).value());
}

Status Stmt::exec() {
  for (;;) {
    auto r = step();
    if (!r.ok()) return r.error();
    if (!*r) return okStatus();
  }
}

Error Stmt::columnError(int col, const std::string& what) const {
  return Error(strf("column %s: %s", columnName(col).c_str(), what.c_str()));
}

Result<std::string> Stmt::text(int col) const {
  if (isNull(col)) return columnError(col, "NULL cannot be read as text");
  return s_->rawText(col);
}

Result<ZonedTime> Stmt::time(int col) const {
  if (!isText(col)) {
    return columnError(col, isNull(col) ? "NULL cannot be read as a point in time"
                                        : "a non-text value cannot be read as a point in time");
  }
  auto parsed = parseDbTime(s_->rawText(col));
  if (!parsed.ok()) return columnError(col, parsed.error().message());
  return std::move(parsed).value();
}

Result<Transaction> Transaction::begin(const Conn& conn) {
  Status st = conn.exec(conn.engine() == Engine::kSqlite ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!st.ok()) return st.error();
  return Transaction(&conn);
}

Transaction::~Transaction() {
  if (conn_) (void)conn_->exec("ROLLBACK");
}

Status Transaction::commit() {
  const Conn* c = conn_;
  conn_ = nullptr;
  Status st = c->exec("COMMIT");
  if (!st.ok()) (void)c->exec("ROLLBACK");
  return st;
}

bool isPostgresURL(std::string_view location) {
  return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::string redactLocation(const std::string& location) {
  if (!isPostgresURL(location)) return location;
  // scheme://user:password@host...: the password is the part between the
  // first ':' after the scheme and the last '@' before the path.
  size_t start = location.find("://") + 3;
  size_t slash = location.find('/', start);
  std::string authority = location.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  size_t at = authority.rfind('@');
  std::string out = location;
  if (at != std::string::npos) {
    size_t colon = authority.find(':');
    if (colon != std::string::npos && colon < at) out.replace(start + colon + 1, at - colon - 1, "***");
  }
  // A password given as a query parameter.
  size_t q = out.find("password=");
  if (q != std::string::npos) {
    size_t end = out.find('&', q);
    out.replace(q + 9, end == std::string::npos ? std::string::npos : end - q - 9, "***");
  }
  return out;
}

}  // namespace floe::db
