#include "server/db/copy.h"

#include "common/strings.h"
#include "server/db/driver.h"

namespace floe::db {

namespace {

// The catalogue's tables in an order that keeps every reference valid, each
// with the column its rows are read in.
struct Table {
  const char* name;
  const char* order;
};
constexpr Table kTables[] = {
    {"catalogue", "name"},    {"admins", "id"},    {"admin_sessions", "id"},
    {"clients", "client_id"}, {"snapshots", "id"}, {"resumable_uploads", "id"},
};

Result<int64_t> countRows(const Conn& conn, const char* table) {
  auto s = Stmt::prepare(conn, std::string("SELECT COUNT(*) FROM ") + table);
  if (!s.ok()) return s.error();
  auto row = s->step();
  if (!row.ok()) return row.error();
  if (!*row) return Error("query returned no row");
  return s->integer(0);
}

// Copies one table's rows, column by column as the source has them.
Result<int64_t> copyTable(const Conn& source, const Conn& target, const Table& t) {
  auto read = Stmt::prepare(source, std::string("SELECT * FROM ") + t.name + " ORDER BY " + t.order);
  if (!read.ok()) return read.error().wrap(std::string("reading ") + t.name);
  int64_t n = 0;
  std::string insert;
  for (;;) {
    auto more = read->step();
    if (!more.ok()) return more.error().wrap(std::string("reading ") + t.name);
    if (!*more) break;
    const int cols = read->columns();
    if (insert.empty()) {
      // The column names are the schema's own (lower case, unquoted), the
      // same on both engines; values are bound.
      std::string names, marks;
      for (int c = 0; c < cols; ++c) {
        names += (c ? ", " : "") + read->columnName(c);
        marks += c ? ", ?" : "?";
      }
      insert = std::string("INSERT INTO ") + t.name + " (" + names + ") VALUES (" + marks + ")";
    }
    auto write = Stmt::prepare(target, insert);
    if (!write.ok()) return write.error().wrap(std::string("writing ") + t.name);
    for (int c = 0; c < cols; ++c) {
      if (read->isNull(c)) {
        write->bindNull(c + 1);
      } else if (read->isText(c)) {
        auto v = read->text(c);
        if (!v.ok()) return v.error();
        write->bind(c + 1, *v);
      } else {
        auto v = read->integer(c);
        if (!v.ok()) return v.error().wrap(std::string("reading ") + t.name);
        write->bind(c + 1, *v);
      }
    }
    Status st = write->exec();
    if (!st.ok()) return st.error().wrap(std::string("writing ") + t.name);
    ++n;
  }
  return n;
}

}  // namespace

Result<CopyCounts> CopyCatalogue(Database& from, Database& to) {
  auto source = acquire(from.pool());
  if (!source.ok()) return source.error().wrap("the source catalogue");
  auto target = acquire(to.pool());
  if (!target.ok()) return target.error().wrap("the target catalogue");

  std::string held;
  for (const char* table : {"clients", "snapshots", "admins", "admin_sessions"}) {
    auto n = countRows(*target, table);
    if (!n.ok()) return n.error().wrap("the target catalogue");
    if (*n > 0) held += strf("%s%lld %s", held.empty() ? "" : ", ", static_cast<long long>(*n), table);
  }
  if (!held.empty()) return Error("the target catalogue is not empty (" + held + "): copy only into a new one");

  // The source as one consistent state, read while the target is written.
  Status st = source->exec(source->engine() == Engine::kSqlite ? "BEGIN" : "BEGIN ISOLATION LEVEL REPEATABLE READ");
  if (!st.ok()) return st.error().wrap("the source catalogue");
  auto tx = Transaction::begin(*target);
  if (!tx.ok()) return tx.error().wrap("the target catalogue");
  // The target's identity (made when it was created) gives way to the source's.
  st = target->exec("DELETE FROM catalogue");
  if (!st.ok()) return st.error();
  CopyCounts counts;
  for (const auto& t : kTables) {
    auto n = copyTable(*source, *target, t);
    if (!n.ok()) {
      (void)source->exec("ROLLBACK");
      return n.error();
    }
    std::string name = t.name;
    if (name == "clients") counts.clients = *n;
    if (name == "snapshots") counts.snapshots = *n;
    if (name == "admins") counts.admins = *n;
    if (name == "admin_sessions") counts.sessions = *n;
  }
  (void)source->exec("ROLLBACK");
  if (target->engine() == Engine::kPostgres) {
    // Rows were written with their ids: the next ids follow the largest.
    for (const char* table : {"admins", "admin_sessions", "snapshots", "resumable_uploads"}) {
      st = target->exec(std::string("SELECT setval(pg_get_serial_sequence('") + table +
                        "', 'id'), COALESCE(MAX(id), 1), MAX(id) IS NOT NULL) FROM " + table);
      if (!st.ok()) return st.error();
    }
  }
  st = tx->commit();
  if (!st.ok()) return st.error().wrap("the target catalogue");
  return counts;
}

}  // namespace floe::db
