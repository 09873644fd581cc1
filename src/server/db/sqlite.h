// Thin RAII layer over the SQLite C API: connections from a small pool, and
// prepared statements that are finalized on every way out.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"
#include "server/db/database.h"

namespace floe {

// Connections to the one file. Each operation borrows one for the length of
// its statement, so statements of different threads never share a connection
// (and never see each other's error texts). An in-memory database is private
// to its connection, so such a path gets exactly one.
struct Database::Pool {
  std::string path;
  size_t maxOpen = 8;

  std::mutex mu;
  std::condition_variable freed;
  std::vector<sqlite3*> idle;
  size_t open = 0;
  bool closed = false;
};

namespace db {

// A borrowed connection, handed back to the pool on destruction.
class Conn {
 public:
  Conn(Database::Pool* pool, sqlite3* handle) : pool_(pool), db_(handle) {}
  ~Conn();
  Conn(Conn&& o) noexcept : pool_(o.pool_), db_(o.db_) { o.db_ = nullptr; }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  Conn& operator=(Conn&&) = delete;

  sqlite3* get() const { return db_; }

 private:
  Database::Pool* pool_;
  sqlite3* db_;
};

// Opens a connection (creating the file when missing), with foreign keys
// enforced and a busy timeout so that concurrent writers wait instead of failing.
Result<sqlite3*> connect(const std::string& path);
Result<Conn> acquire(Database::Pool& pool);

class Stmt {
 public:
  static Result<Stmt> prepare(const Conn& conn, std::string_view sql);
  ~Stmt();
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_), bindRc_(o.bindRc_) { o.s_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;

  // Parameters are numbered from 1.
  Stmt& bind(int i, std::string_view text);
  Stmt& bind(int i, int64_t value);
  Stmt& bindNull(int i);

  // true: a row is ready; false: the statement is done.
  Result<bool> step();
  // Steps to the end (for statements without rows).
  Status exec();

  // Column readers for row mapping; a value that does not fit fails the row.
  bool isNull(int col) const;
  Result<std::string> text(int col) const;
  Result<int64_t> integer(int col) const;
  Result<ZonedTime> time(int col) const;

 private:
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  Error columnError(int col, const std::string& what) const;
  sqlite3* db_;
  sqlite3_stmt* s_;
  int bindRc_ = SQLITE_OK;
};

}  // namespace db
}  // namespace floe
