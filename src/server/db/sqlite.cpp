#include "server/db/sqlite.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "common/encoding.h"
#include "common/strings.h"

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
  auto t = parseDbTime(std::string_view(reinterpret_cast<const char*>(txt ? txt : reinterpret_cast<const unsigned char*>("")), len));
  sqlite3_result_int(ctx, t.ok() && t->instant < now() ? 1 : 0);
}

}  // namespace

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

Result<Conn> acquire(Database::Pool& pool) {
  std::unique_lock<std::mutex> lock(pool.mu);
  pool.freed.wait(lock, [&] { return pool.closed || !pool.idle.empty() || pool.open < pool.maxOpen; });
  if (pool.closed) return Error("database is closed");
  if (!pool.idle.empty()) {
    sqlite3* h = pool.idle.back();
    pool.idle.pop_back();
    return Conn(&pool, h);
  }
  ++pool.open;
  lock.unlock();
  auto h = connect(pool.path);
  if (!h.ok()) {
    lock.lock();
    --pool.open;
    pool.freed.notify_one();
    return h.error();
  }
  return Conn(&pool, *h);
}

Conn::~Conn() {
  if (!db_) return;
  std::lock_guard<std::mutex> lock(pool_->mu);
  if (pool_->closed) {
    sqlite3_close(db_);
    --pool_->open;
  } else {
    pool_->idle.push_back(db_);
  }
  pool_->freed.notify_one();
}

Result<Stmt> Stmt::prepare(const Conn& conn, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(conn.get(), sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(conn.get());
    sqlite3_finalize(s);
    return Error(msg);
  }
  return Stmt(conn.get(), s);
}

Stmt::~Stmt() {
  if (s_) sqlite3_finalize(s_);
}

Stmt& Stmt::bind(int i, std::string_view text) {
  int rc = sqlite3_bind_text64(s_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (bindRc_ == SQLITE_OK) bindRc_ = rc;
  return *this;
}

Stmt& Stmt::bind(int i, int64_t value) {
  int rc = sqlite3_bind_int64(s_, i, value);
  if (bindRc_ == SQLITE_OK) bindRc_ = rc;
  return *this;
}

Stmt& Stmt::bindNull(int i) {
  int rc = sqlite3_bind_null(s_, i);
  if (bindRc_ == SQLITE_OK) bindRc_ = rc;
  return *this;
}

Result<bool> Stmt::step() {
  if (bindRc_ != SQLITE_OK) return Error(sqlite3_errstr(bindRc_));
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Error(sqlite3_errmsg(db_));
}

Status Stmt::exec() {
  for (;;) {
    auto r = step();
    if (!r.ok()) return r.error();
    if (!*r) return okStatus();
  }
}

bool Stmt::isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

Error Stmt::columnError(int col, const std::string& what) const {
  const char* name = sqlite3_column_name(s_, col);
  return Error(strf("column %s: %s", name ? name : "?", what.c_str()));
}

Result<std::string> Stmt::text(int col) const {
  if (isNull(col)) return columnError(col, "NULL cannot be read as text");
  const unsigned char* p = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return std::string(reinterpret_cast<const char*>(p ? p : reinterpret_cast<const unsigned char*>("")),
                     static_cast<size_t>(n));
}

Result<int64_t> Stmt::integer(int col) const {
  switch (sqlite3_column_type(s_, col)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(s_, col));
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(s_, col);
      if (std::floor(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
        return static_cast<int64_t>(d);
      }
      return columnError(col, strf("%g cannot be read as an integer", d));
    }
    case SQLITE_NULL:
      return columnError(col, "NULL cannot be read as an integer");
    default: {
      auto t = text(col);
      if (!t.ok()) return t.error();
      const std::string& s = *t;
      auto v = parseInt64(s);
      if (!v) return columnError(col, strf("%s cannot be read as an integer", quote(s).c_str()));
      return *v;
    }
  }
}

Result<ZonedTime> Stmt::time(int col) const {
  if (sqlite3_column_type(s_, col) != SQLITE_TEXT) {
    return columnError(col, isNull(col) ? "NULL cannot be read as a point in time"
                                        : "a non-text value cannot be read as a point in time");
  }
  auto t = text(col);
  if (!t.ok()) return t.error();
  auto parsed = parseDbTime(*t);
  if (!parsed.ok()) return columnError(col, parsed.error().message());
  return std::move(parsed).value();
}

}  // namespace floe::db
