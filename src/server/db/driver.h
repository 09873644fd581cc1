// The small interface the catalogue's queries run on, with one implementation
// per engine (SQLite: sqlite.cpp, PostgreSQL: postgres.cpp). Every query is
// written once, in the SQL both engines share, with `?` placeholders; the
// PostgreSQL driver numbers them ($1, $2, ...) and gives CURRENT_TIMESTAMP the
// text form SQLite writes, so that time columns hold one format on both.
// Values are always bound as parameters, never written into the SQL text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/timefmt.h"
#include "server/db/database.h"

namespace floe::db {

enum class Engine { kSqlite, kPostgres };

// One statement's parameters and rows. Columns and parameters as SQLite
// numbers them: columns from 0, parameters from 1.
class StmtImpl {
 public:
  virtual ~StmtImpl() = default;
  virtual void bindText(int i, std::string_view text) = 0;
  virtual void bindInt(int i, int64_t value) = 0;
  virtual void bindNull(int i) = 0;
  // true: a row is ready; false: the statement is done.
  virtual Result<bool> step() = 0;
  virtual int columns() const = 0;
  virtual std::string columnName(int col) const = 0;
  virtual bool isNull(int col) const = 0;
  // Whether the value is stored as text (PostgreSQL: every non-NULL value
  // of a text column).
  virtual bool isText(int col) const = 0;
  // The value as text (a number in its decimal form); NULL reads as "".
  virtual std::string rawText(int col) const = 0;
  // An integer value, or one stored as text or as a whole float.
  virtual Result<int64_t> integer(int col) const = 0;
};

class ConnImpl {
 public:
  virtual ~ConnImpl() = default;
  virtual Result<std::unique_ptr<StmtImpl>> prepare(std::string_view sql) = 0;
  // One or more statements without parameters or rows (schema, transactions).
  virtual Status exec(const std::string& sql) = 0;
};

}  // namespace floe::db

namespace floe {

// Connections to one catalogue. Each operation borrows one for the length of
// its statements, so statements of different threads never share a
// connection (and never see each other's error texts).
struct Database::Pool {
  virtual ~Pool() = default;
  virtual db::Engine engine() const = 0;
  // Waits for a free connection (or opens one, up to the pool's size).
  virtual Result<std::unique_ptr<db::ConnImpl>> take() = 0;
  // Hands a connection back; a broken one is closed instead of kept.
  virtual void give(std::unique_ptr<db::ConnImpl> conn) = 0;
  // Closes the idle connections and refuses new ones; the first close error.
  virtual Status close() = 0;
  // A connection opened afresh and asked a query: a catalogue that went away
  // shows even while pooled connections still work.
  virtual Status pingFresh() = 0;
  // How many connections the pool keeps at most.
  virtual size_t size() const = 0;
  // A description without secrets, for log lines.
  virtual std::string describe() const = 0;
};

namespace db {

// A borrowed connection, handed back to the pool on destruction.
class Conn {
 public:
  Conn(Database::Pool* pool, std::unique_ptr<ConnImpl> impl) : pool_(pool), impl_(std::move(impl)) {}
  ~Conn() {
    if (impl_) pool_->give(std::move(impl_));
  }
  Conn(Conn&& o) noexcept = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  Conn& operator=(Conn&&) = delete;

  ConnImpl& impl() const { return *impl_; }
  Engine engine() const { return pool_->engine(); }
  Status exec(const std::string& sql) const { return impl_->exec(sql); }

 private:
  Database::Pool* pool_;
  std::unique_ptr<ConnImpl> impl_;
};

Result<Conn> acquire(Database::Pool& pool);

class Stmt {
 public:
  static Result<Stmt> prepare(const Conn& conn, std::string_view sql);
  Stmt(Stmt&&) noexcept = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;

  // Parameters are numbered from 1.
  Stmt& bind(int i, std::string_view text) {
    s_->bindText(i, text);
    return *this;
  }
  Stmt& bind(int i, const std::string& text) { return bind(i, std::string_view(text)); }
  Stmt& bind(int i, const char* text) { return bind(i, std::string_view(text)); }
  Stmt& bind(int i, int64_t value) {
    s_->bindInt(i, value);
    return *this;
  }
  Stmt& bindNull(int i) {
    s_->bindNull(i);
    return *this;
  }

  // true: a row is ready; false: the statement is done.
  Result<bool> step() { return s_->step(); }
  // Steps to the end (for statements without rows).
  Status exec();

  // Column readers for row mapping; a value that does not fit fails the row.
  int columns() const { return s_->columns(); }
  std::string columnName(int col) const { return s_->columnName(col); }
  bool isNull(int col) const { return s_->isNull(col); }
  bool isText(int col) const { return s_->isText(col); }
  Result<std::string> text(int col) const;
  Result<int64_t> integer(int col) const { return s_->integer(col); }
  Result<ZonedTime> time(int col) const;

 private:
  explicit Stmt(std::unique_ptr<StmtImpl> s) : s_(std::move(s)) {}
  Error columnError(int col, const std::string& what) const;
  std::unique_ptr<StmtImpl> s_;
};

// A transaction on one borrowed connection: rolled back on destruction
// unless committed. On SQLite it takes the write lock at once (BEGIN
// IMMEDIATE), so that two writers never deadlock upgrading their locks.
class Transaction {
 public:
  static Result<Transaction> begin(const Conn& conn);
  Transaction(Transaction&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(const Conn* conn) : conn_(conn) {}
  const Conn* conn_;
};

// The pools of the two engines.
Result<std::unique_ptr<Database::Pool>> openSqlitePool(const std::string& path);
// `size`: connections kept at most (0: the default, 16); `setup`: settings
// each connection starts with ("SET ...").
Result<std::unique_ptr<Database::Pool>> openPostgresPool(const std::string& url, size_t size = 0,
                                                         const std::string& setup = "");

// Whether `location` names a PostgreSQL catalogue (postgresql://… or
// postgres://…) rather than a SQLite file.
bool isPostgresURL(std::string_view location);
// The location with any password replaced by "***", for log lines.
std::string redactLocation(const std::string& location);

}  // namespace db
}  // namespace floe
