#include "server/db/database.h"

#include <algorithm>
#include <chrono>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/log.h"
#include "server/db/private_file.h"
#include "server/db/driver.h"

namespace floe {

using db::Stmt;

namespace {

constexpr const char* kClientColumns =
    "client_id, api_key, max_size_bytes, dataset, enabled, storage_type, "
    "keep_hourly, keep_daily, keep_weekly, keep_monthly, keep_last, min_retention_seconds";
constexpr const char* kSnapshotColumns =
    "client_id, snapshot_id, timestamp, size_bytes, dataset_name, storage_key, storage_type, "
    "compressed, incremental, base_snapshot, codec, id, toguid, fromguid, toname, "
    "sha256, raw, estimated_size, generation, verified_at, verify_result, state";
constexpr const char* kChainColumns =
    "id, snapshot_id, timestamp, size_bytes, dataset_name, storage_key, storage_type, compressed, codec, "
    "incremental, toguid, fromguid, raw, estimated_size, verify_result";
constexpr const char* kAdminColumns = "id, username, password_hash, role, created_at, updated_at";
constexpr const char* kSessionColumns = "id, admin_id, token, expires_at, created_at";

// Schema statements and the message each one fails with, in the order they run.
struct SchemaStep {
  const char* sql;
  const char* failure;
};

constexpr SchemaStep kSchema[] = {
    {"CREATE TABLE IF NOT EXISTS admins ("
     " id INTEGER PRIMARY KEY AUTOINCREMENT,"
     " username TEXT UNIQUE NOT NULL,"
     " password_hash TEXT NOT NULL,"
     " role TEXT NOT NULL DEFAULT 'admin',"
     " created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
     " updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
     "failed to create admins table"},
    {"CREATE TABLE IF NOT EXISTS admin_sessions ("
     " id INTEGER PRIMARY KEY AUTOINCREMENT,"
     " admin_id INTEGER NOT NULL,"
     " token TEXT UNIQUE NOT NULL,"
     " expires_at DATETIME NOT NULL,"
     " created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
     " FOREIGN KEY (admin_id) REFERENCES admins(id) ON DELETE CASCADE)",
     "failed to create admin_sessions table"},
    {"CREATE TABLE IF NOT EXISTS clients ("
     " client_id TEXT PRIMARY KEY,"
     " api_key TEXT NOT NULL,"
     " max_size_bytes INTEGER NOT NULL DEFAULT 0,"
     " dataset TEXT NOT NULL,"
     " enabled INTEGER NOT NULL DEFAULT 1,"
     " storage_type TEXT NOT NULL DEFAULT 's3',"
     " keep_hourly INTEGER DEFAULT 24,"
     " keep_daily INTEGER DEFAULT 7,"
     " keep_weekly INTEGER DEFAULT 4,"
     " keep_monthly INTEGER DEFAULT 12,"
     " created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
     " updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
     "failed to create clients table"},
    {"CREATE TABLE IF NOT EXISTS snapshots ("
     " id INTEGER PRIMARY KEY AUTOINCREMENT,"
     " client_id TEXT NOT NULL,"
     " snapshot_id TEXT NOT NULL,"
     " timestamp DATETIME NOT NULL,"
     " size_bytes INTEGER NOT NULL DEFAULT 0,"
     " dataset_name TEXT NOT NULL,"
     " storage_key TEXT NOT NULL,"
     " storage_type TEXT NOT NULL,"
     " compressed INTEGER NOT NULL DEFAULT 0,"
     " incremental INTEGER NOT NULL DEFAULT 0,"
     " base_snapshot TEXT,"
     " created_at DATETIME DEFAULT CURRENT_TIMESTAMP,"
     " FOREIGN KEY (client_id) REFERENCES clients(client_id) ON DELETE CASCADE,"
     " UNIQUE(client_id, snapshot_id))",
     "failed to create snapshots table"},
    {"CREATE INDEX IF NOT EXISTS idx_snapshots_client_id ON snapshots(client_id)", "failed to create index"},
    {"CREATE INDEX IF NOT EXISTS idx_snapshots_timestamp ON snapshots(timestamp)",
     "failed to create timestamp index"},
    {"CREATE INDEX IF NOT EXISTS idx_admin_sessions_token ON admin_sessions(token)",
     "failed to create admin_sessions index"},
    // Uploads that were cut and can be continued (see ResumableUpload).
    {"CREATE TABLE IF NOT EXISTS resumable_uploads ("
     " id INTEGER PRIMARY KEY AUTOINCREMENT,"
     " client_id TEXT NOT NULL,"
     " dataset_name TEXT NOT NULL,"
     " storage_key TEXT NOT NULL,"
     " storage_type TEXT NOT NULL,"
     " codec TEXT NOT NULL,"
     " toguid TEXT,"
     " fromguid TEXT,"
     " toname TEXT,"
     " raw INTEGER NOT NULL DEFAULT 0,"
     " base_snapshot TEXT,"
     " estimated_size INTEGER,"
     " generation INTEGER NOT NULL DEFAULT 0,"
     " checkpoint TEXT,"
     " created_at TEXT NOT NULL,"
     " updated_at TEXT NOT NULL,"
     " FOREIGN KEY (client_id) REFERENCES clients(client_id) ON DELETE CASCADE,"
     " UNIQUE(client_id, dataset_name))",
     "failed to create resumable_uploads table"},
    // Who this catalogue is: its identity and generation (see CatalogueIdentity).
    {"CREATE TABLE IF NOT EXISTS catalogue ("
     " name TEXT PRIMARY KEY,"
     " value TEXT NOT NULL)",
     "failed to create catalogue table"},
};

// The schema in PostgreSQL's words: the same columns, types and defaults
// (INTEGER is 64 bits in SQLite, so BIGINT there; DATETIME columns hold the
// same text; CURRENT_TIMESTAMP is given SQLite's text form by the driver).
std::string schemaFor(db::Engine engine, std::string sql) {
  if (engine == db::Engine::kSqlite) return sql;
  auto replace = [&](const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = sql.find(from, at)) != std::string::npos; at += to.size()) sql.replace(at, from.size(), to);
  };
  replace("INTEGER PRIMARY KEY AUTOINCREMENT", "BIGSERIAL PRIMARY KEY");
  replace("INTEGER", "BIGINT");
  replace("DATETIME", "TEXT");
  return sql;
}

Status execSQL(const db::Conn& conn, const std::string& sql) { return conn.exec(schemaFor(conn.engine(), sql)); }

// Columns added after a table's first form. Files made before them get them
// at start-up as NULL columns, so their rows stay readable: rows without
// guids are chained by record order, rows without a digest are verified by
// their stream alone, and so on.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* type;
};

constexpr AddedColumn kAddedColumns[] = {
    // What the stream's BEGIN record said and the codec of a compressed stream.
    {"snapshots", "toguid", "TEXT"},
    {"snapshots", "fromguid", "TEXT"},
    {"snapshots", "toname", "TEXT"},
    {"snapshots", "codec", "TEXT"},
    // Integrity: the digest taken at upload and the last verification.
    {"snapshots", "sha256", "TEXT"},
    {"snapshots", "verified_at", "TEXT"},
    {"snapshots", "verify_result", "TEXT"},
    // NULL: stored; 'deleting': the first phase of a deletion has run.
    {"snapshots", "state", "TEXT"},
    {"snapshots", "raw", "INTEGER"},
    {"snapshots", "estimated_size", "INTEGER"},
    {"snapshots", "generation", "INTEGER"},
    // Retention beyond the four keep counts.
    {"clients", "keep_last", "INTEGER"},
    {"clients", "min_retention_seconds", "INTEGER"},
};

// Declared ahead of its definition because addSnapshotColumns needs it before the row readers
// appear.
Result<int64_t> readInteger(Stmt& s);

Status addColumns(const db::Conn& conn) {
  for (const auto& c : kAddedColumns) {
    if (conn.engine() == db::Engine::kPostgres) {
      Status st = execSQL(conn, std::string("ALTER TABLE ") + c.table + " ADD COLUMN IF NOT EXISTS " + c.column + " " +
                                    c.type);
      if (!st.ok()) return st;
      continue;
    }
    auto s = Stmt::prepare(conn, std::string("SELECT COUNT(*) FROM pragma_table_info('") + c.table + "') WHERE name = ?");
    if (!s.ok()) return s.error();
    s->bind(1, c.column);
    auto n = readInteger(*s);
    if (!n.ok()) return n.error();
    if (*n > 0) continue;
    Status st = execSQL(conn, std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " + c.type);
    // Another process opening the same file may have added it meanwhile.
    if (!st.ok() && st.error().message().find("duplicate column") == std::string::npos) return st;
  }
  return okStatus();
}

// The identity is made once, with the catalogue (a copy of the file keeps it;
// a new file gets its own).
Status seedIdentity(const db::Conn& conn) {
  auto token = generateToken();
  if (!token.ok()) return token.error();
  auto s = Stmt::prepare(conn, "INSERT INTO catalogue (name, value) VALUES ('id', ?), ('generation', '0') ON CONFLICT DO NOTHING");
  if (!s.ok()) return s.error();
  s->bind(1, token->substr(0, 32));
  return s->exec();
}

// What only a shared catalogue needs. floe_expired() is the function the
// SQLite driver registers, in PL/pgSQL: whether a stored point in time (the
// program's text form, "2024-03-01 14:05:09.25 +0100 CET", or SQLite's
// "2024-03-01 14:05:09" in UTC) lies strictly before now; a text that reads
// as neither is not expired. The other tables hold what several servers on
// one catalogue must agree on (see server/db/shared.h).
constexpr SchemaStep kPostgresOnly[] = {
    {"CREATE OR REPLACE FUNCTION floe_expired(t TEXT) RETURNS BOOLEAN LANGUAGE plpgsql STABLE AS $$\n"
     "DECLARE p TEXT[]; s TEXT;\n"
     "BEGIN\n"
     "  IF t IS NULL THEN RETURN FALSE; END IF;\n"
     "  p := regexp_split_to_array(regexp_replace(t, ' m=.*$', ''), ' ');\n"
     "  s := p[1] || ' ' || p[2];\n"
     "  IF array_length(p, 1) >= 3 THEN s := s || p[3]; ELSE s := s || '+00'; END IF;\n"
     "  RETURN s::timestamptz < now();\n"
     "EXCEPTION WHEN others THEN RETURN FALSE;\n"
     "END $$",
     "failed to create function floe_expired"},
    // Every running server, with the moment it last said it was alive.
    {"CREATE TABLE IF NOT EXISTS floe_instances ("
     " instance_id TEXT PRIMARY KEY,"
     " url TEXT NOT NULL DEFAULT '',"
     " seen_ms BIGINT NOT NULL)",
     "failed to create floe_instances table"},
    // Upload slots: reserved by a negotiation until reserved_until_ms, or
    // held by a stream of a server that is alive.
    {"CREATE TABLE IF NOT EXISTS floe_upload_slots ("
     " client_id TEXT NOT NULL,"
     " dataset TEXT NOT NULL,"
     " instance_id TEXT NOT NULL,"
     " streaming BOOLEAN NOT NULL DEFAULT FALSE,"
     " reserved_until_ms BIGINT NOT NULL DEFAULT 0,"
     " PRIMARY KEY (client_id, dataset))",
     "failed to create floe_upload_slots table"},
    // Storage keys handed out by negotiation and not yet done with.
    {"CREATE TABLE IF NOT EXISTS floe_upload_keys ("
     " storage_key TEXT PRIMARY KEY,"
     " client_id TEXT NOT NULL,"
     " full_stream BOOLEAN NOT NULL,"
     " room BIGINT NOT NULL,"
     " estimate BIGINT NOT NULL,"
     " issued_ms BIGINT NOT NULL,"
     " claimed BOOLEAN NOT NULL DEFAULT FALSE,"
     " resumable BOOLEAN NOT NULL DEFAULT FALSE,"
     " resume BOOLEAN NOT NULL DEFAULT FALSE)",
     "failed to create floe_upload_keys table"},
    {"ALTER TABLE floe_upload_keys ADD COLUMN IF NOT EXISTS resumable BOOLEAN NOT NULL DEFAULT FALSE",
     "failed to add columns"},
    {"ALTER TABLE floe_upload_keys ADD COLUMN IF NOT EXISTS resume BOOLEAN NOT NULL DEFAULT FALSE",
     "failed to add columns"},
    // Failed logins inside the throttle's window: name_key is the name (or,
    // for a name that does not exist, a short digest of it).
    {"CREATE TABLE IF NOT EXISTS floe_login_failures ("
     " id BIGSERIAL PRIMARY KEY,"
     " address TEXT NOT NULL,"
     " name_key TEXT NOT NULL,"
     " known BOOLEAN NOT NULL,"
     " at_ms BIGINT NOT NULL)",
     "failed to create floe_login_failures table"},
    {"CREATE INDEX IF NOT EXISTS idx_floe_login_failures ON floe_login_failures(address, name_key, at_ms)",
     "failed to create floe_login_failures index"},
    {"CREATE INDEX IF NOT EXISTS idx_floe_login_failures_name ON floe_login_failures(name_key, at_ms)",
     "failed to create floe_login_failures index"},
    // Duties that one server runs for all: who holds each, until when, and
    // when its pass last ran.
    {"CREATE TABLE IF NOT EXISTS floe_leases ("
     " name TEXT PRIMARY KEY,"
     " holder TEXT NOT NULL,"
     " expires_ms BIGINT NOT NULL,"
     " last_run_ms BIGINT NOT NULL DEFAULT 0)",
     "failed to create floe_leases table"},
    // The server that holds a local-backend client's pool.
    {"CREATE TABLE IF NOT EXISTS floe_client_owners ("
     " client_id TEXT PRIMARY KEY REFERENCES clients(client_id) ON DELETE CASCADE,"
     " instance_id TEXT NOT NULL)",
     "failed to create floe_client_owners table"},
};

Status initTables(const db::Conn& conn) {
  for (const auto& step : kSchema) {
    Status st = execSQL(conn, step.sql);
    if (!st.ok()) return st.error().wrap(step.failure);
  }
  Status added = addColumns(conn);
  if (!added.ok()) return added.error().wrap("failed to add columns");
  // The figures per client (GetClientFigures) read every record of every
  // client: covering them spares a table lookup per record (at 1,000 clients
  // of 1,000 records, 0.19 s instead of 1.2 s).
  for (const char* sql : {"CREATE INDEX IF NOT EXISTS idx_snapshots_state ON snapshots(state)",
                          "CREATE INDEX IF NOT EXISTS idx_snapshots_storage_key ON snapshots(storage_key)",
                          "CREATE INDEX IF NOT EXISTS idx_snapshots_figures ON snapshots(client_id, state, size_bytes,"
                          " verify_result, verified_at)"}) {
    Status st = execSQL(conn, sql);
    if (!st.ok()) return st.error().wrap("failed to create index");
  }
  if (conn.engine() == db::Engine::kPostgres) {
    for (const auto& step : kPostgresOnly) {
      Status st = conn.exec(step.sql);
      if (!st.ok()) return st.error().wrap(step.failure);
    }
  }
  Status seeded = seedIdentity(conn);
  if (!seeded.ok()) return seeded.error().wrap("failed to record the catalogue's identity");
  return okStatus();
}

// Propagates an error out of a row mapper, assigning the value otherwise.
#define FLOE_COL(dst, expr)                      \
  do {                                           \
    auto floe_col_ = (expr);                     \
    if (!floe_col_.ok()) return floe_col_.error(); \
    dst = std::move(floe_col_).value();          \
  } while (0)

Result<ClientConfig> mapClient(const Stmt& s) {
  ClientConfig c;
  FLOE_COL(c.ClientID, s.text(0));
  FLOE_COL(c.APIKey, s.text(1));
  FLOE_COL(c.MaxSizeBytes, s.integer(2));
  FLOE_COL(c.Dataset, s.text(3));
  int64_t enabled = 0;
  FLOE_COL(enabled, s.integer(4));
  c.Enabled = enabled == 1;
  FLOE_COL(c.StorageType, s.text(5));
  bool anyKeep = false;
  for (int col = 6; col <= 9; ++col) anyKeep = anyKeep || !s.isNull(col);
  if (anyKeep) {
    // A NULL count beside a set one reads as 0.
    int64_t keep[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
      if (!s.isNull(6 + i)) FLOE_COL(keep[i], s.integer(6 + i));
    }
    c.RotationPolicy = RotationPolicy{keep[0], keep[1], keep[2], keep[3]};
  }
  if (!s.isNull(10)) {
    int64_t last = 0;
    FLOE_COL(last, s.integer(10));
    if (!c.RotationPolicy) c.RotationPolicy = floe::RotationPolicy{};
    c.RotationPolicy->KeepLast = last;
  }
  if (!s.isNull(11)) {
    int64_t floor = 0;
    FLOE_COL(floor, s.integer(11));
    c.MinRetentionSeconds = floor;
  }
  return c;
}

Result<SnapshotMetadata> mapSnapshot(const Stmt& s) {
  SnapshotMetadata m;
  FLOE_COL(m.ClientID, s.text(0));
  FLOE_COL(m.SnapshotID, s.text(1));
  FLOE_COL(m.Timestamp, s.time(2));
  FLOE_COL(m.SizeBytes, s.integer(3));
  FLOE_COL(m.DatasetName, s.text(4));
  FLOE_COL(m.StorageKey, s.text(5));
  FLOE_COL(m.StorageType, s.text(6));
  int64_t flag = 0;
  FLOE_COL(flag, s.integer(7));
  m.Compressed = flag == 1;
  FLOE_COL(flag, s.integer(8));
  m.Incremental = flag == 1;
  if (!s.isNull(9)) FLOE_COL(m.BaseSnapshot, s.text(9));
  if (!s.isNull(10)) FLOE_COL(m.Codec, s.text(10));
  if (!m.Compressed) {
    m.Codec.clear();
  } else if (m.Codec.empty()) {
    m.Codec = "lz4";
  }
  FLOE_COL(m.RowID, s.integer(11));
  for (int col : {12, 13}) {
    if (s.isNull(col)) continue;
    std::string text;
    FLOE_COL(text, s.text(col));
    auto v = parseUint64(text);
    if (!v) return Error("invalid guid " + text + " in snapshots");
    (col == 12 ? m.ToGuid : m.FromGuid) = *v;
  }
  if (!s.isNull(14)) FLOE_COL(m.ToName, s.text(14));
  if (!s.isNull(15)) FLOE_COL(m.Sha256, s.text(15));
  if (!s.isNull(16)) {
    FLOE_COL(flag, s.integer(16));
    m.Raw = flag == 1;
  }
  if (!s.isNull(17)) {
    int64_t v = 0;
    FLOE_COL(v, s.integer(17));
    m.EstimatedSize = v;
  }
  if (!s.isNull(18)) {
    int64_t v = 0;
    FLOE_COL(v, s.integer(18));
    m.Generation = v;
  }
  if (!s.isNull(19)) {
    ZonedTime t;
    FLOE_COL(t, s.time(19));
    m.VerifiedAt = t;
  }
  if (!s.isNull(20)) FLOE_COL(m.VerifyResult, s.text(20));
  if (!s.isNull(21)) {
    std::string state;
    FLOE_COL(state, s.text(21));
    m.Deleting = state == "deleting";
  }
  return m;
}

Result<ChainRow> mapChainRow(const Stmt& s) {
  ChainRow r;
  FLOE_COL(r.RowID, s.integer(0));
  FLOE_COL(r.SnapshotID, s.text(1));
  FLOE_COL(r.Timestamp, s.time(2));
  r.Time = std::chrono::duration_cast<std::chrono::seconds>(r.Timestamp.instant.time_since_epoch()).count();
  FLOE_COL(r.SizeBytes, s.integer(3));
  FLOE_COL(r.DatasetName, s.text(4));
  FLOE_COL(r.StorageKey, s.text(5));
  FLOE_COL(r.StorageType, s.text(6));
  int64_t flag = 0;
  FLOE_COL(flag, s.integer(7));
  r.Compressed = flag == 1;
  if (r.Compressed) {
    if (!s.isNull(8)) FLOE_COL(r.Codec, s.text(8));
    if (r.Codec.empty()) r.Codec = "lz4";
  }
  FLOE_COL(flag, s.integer(9));
  r.Incremental = flag == 1;
  for (int col : {10, 11}) {
    if (s.isNull(col)) continue;
    std::string text;
    FLOE_COL(text, s.text(col));
    auto v = parseUint64(text);
    if (!v) return Error("invalid guid " + text + " in snapshots");
    (col == 10 ? r.ToGuid : r.FromGuid) = *v;
  }
  if (!s.isNull(12)) {
    FLOE_COL(flag, s.integer(12));
    r.Raw = flag == 1;
  }
  if (!s.isNull(13)) {
    int64_t v = 0;
    FLOE_COL(v, s.integer(13));
    r.EstimatedSize = v;
  }
  if (!s.isNull(14)) {
    std::string result;
    FLOE_COL(result, s.text(14));
    r.Damaged = !result.empty() && result != "ok";
  }
  return r;
}

Result<Admin> mapAdmin(const Stmt& s) {
  Admin a;
  FLOE_COL(a.ID, s.integer(0));
  FLOE_COL(a.Username, s.text(1));
  FLOE_COL(a.PasswordHash, s.text(2));
  FLOE_COL(a.Role, s.text(3));
  FLOE_COL(a.CreatedAt, s.time(4));
  FLOE_COL(a.UpdatedAt, s.time(5));
  return a;
}

// Token comes back as the stored hash. It must not be passed on to GetSessionByToken or
// DeleteSession, which expect the plain token and would hash it a second time.
Result<AdminSession> mapSession(const Stmt& s) {
  AdminSession a;
  FLOE_COL(a.ID, s.integer(0));
  FLOE_COL(a.AdminID, s.integer(1));
  FLOE_COL(a.Token, s.text(2));
  FLOE_COL(a.ExpiresAt, s.time(3));
  FLOE_COL(a.CreatedAt, s.time(4));
  return a;
}

#undef FLOE_COL

// Every list read: all rows mapped, or the first error and no list.
template <typename T, typename Map>
Result<std::vector<T>> readAll(Stmt& s, Map map) {
  std::vector<T> out;
  for (;;) {
    auto more = s.step();
    if (!more.ok()) return more.error();
    if (!*more) return out;
    // The row has to be mapped before the next step, because stepping the statement replaces the
    // current row's values.
    auto row = map(s);
    if (!row.ok()) return row.error();
    out.push_back(std::move(row).value());
  }
}

// Reads the first row and ignores any further ones, so the queries used with it match on a unique
// column or key, or carry LIMIT 1. A missing row is an empty optional, which lets callers tell
// "not there" from "could not be read".
template <typename T, typename Map>
Result<std::optional<T>> readOne(Stmt& s, Map map) {
  auto more = s.step();
  if (!more.ok()) return more.error();
  if (!*more) return std::optional<T>();
  auto row = map(s);
  if (!row.ok()) return row.error();
  return std::optional<T>(std::move(row).value());
}

// For queries that give one number in column 0. A COUNT or SUM without GROUP BY yields a row even
// over an empty table, so getting none is an error and not a zero.
Result<int64_t> readInteger(Stmt& s) {
  auto more = s.step();
  if (!more.ok()) return more.error();
  if (!*more) return Error("query returned no row");
  return s.integer(0);
}

}  // namespace

// ---- opening and closing ----

Database::Database(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}

// Close returns early when the pool is already closed, so an explicit Close before destruction
// does no harm.
Database::~Database() { (void)Close(); }

Status Database::Close() { return pool_->close(); }

Status Database::Ping() {
  {
    auto conn = db::acquire(*pool_);
    if (!conn.ok()) return conn.error();
    auto s = Stmt::prepare(*conn, "SELECT COUNT(*) FROM clients");
    if (!s.ok()) return s.error();
    FLOE_TRY(readInteger(*s));
  }
  return pool_->pingFresh();
}

bool Database::shared() const { return pool_->engine() == db::Engine::kPostgres; }

std::string Database::describe() const { return pool_->describe(); }

Result<std::unique_ptr<Database>> NewDatabase(const std::string& location) {
  const bool postgres = db::isPostgresURL(location);
  std::string path = location;
  if (!postgres && path.rfind("sqlite:", 0) == 0) path = path.substr(7);
  auto pool = postgres ? db::openPostgresPool(location) : db::openSqlitePool(path);
  if (!pool.ok()) return pool.error().wrap("failed to open database");
  if (!postgres) db::preparePrivateFile(path);
  Database::Pool* rawPool = pool->get();
  auto database = std::make_unique<Database>(std::move(pool).value());

  Status tables;
  {
    auto conn = db::acquire(*rawPool);
    if (!conn.ok()) {
      (void)database->Close();
      return conn.error().wrap(postgres ? "failed to connect" : "failed to enable foreign keys");
    }
    // Servers starting together on one PostgreSQL catalogue create its
    // tables one after the other (concurrent CREATE ... IF NOT EXISTS of one
    // table can fail); the lock goes with the session if this one dies.
    if (postgres) tables = conn->exec("SELECT pg_advisory_lock(7304471, 1)");
    if (tables.ok()) tables = initTables(*conn);
    if (postgres) (void)conn->exec("SELECT pg_advisory_unlock(7304471, 1)");
  }
  if (!tables.ok()) {
    (void)database->Close();
    return tables.error().wrap("failed to initialize tables");
  }
  return database;
}

// ---- start-up records ----

Status Database::CreateDefaultClient(const std::string& apiKey, const std::string& storageType) {
  auto clients = GetAllClients();
  if (!clients.ok()) return clients.error();
  if (!clients->empty()) return okStatus();
  if (apiKey.empty()) return okStatus();
  log::line("No clients found, creating default client 'client1'");
  ClientConfig c;
  c.ClientID = "client1";
  c.APIKey = hashAPIKey(apiKey);
  c.MaxSizeBytes = int64_t{100} << 30;
  c.Dataset = "backup/client1";
  c.Enabled = true;
  c.StorageType = storageType;
  c.RotationPolicy = RotationPolicy{24, 7, 4, 12};
  return SaveClient(c);
}

Status Database::CreateDefaultAdmin(const std::string& password) {
  // The block gives the connection back before CreateAdmin borrows one of its own. An in-memory
  // database has a pool of one, so holding on to it here would leave none to take.
  int64_t count = 0;
  {
    auto conn = db::acquire(*pool_);
    if (!conn.ok()) return conn.error();
    auto s = Stmt::prepare(*conn, "SELECT COUNT(*) FROM admins");
    if (!s.ok()) return s.error();
    auto n = readInteger(*s);
    if (!n.ok()) return n.error();
    count = *n;
  }
  if (count > 0) return okStatus();
  if (password.empty()) return okStatus();
  log::line("No admins found, creating default admin 'admin'");
  // CreateAdmin stores the hash as it gets it, so the password is hashed here, with the same
  // function as the client keys. Whatever checks a login has to use that function as well.
  return CreateAdmin("admin", hashAPIKey(password), "admin");
}

Status Database::CleanExpiredSessions() {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  // floe_expired is not built into SQLite. Each pooled connection needs it registered before this
  // statement is prepared, or the prepare fails.
  auto s = Stmt::prepare(*conn, "DELETE FROM admin_sessions WHERE floe_expired(expires_at)");
  if (!s.ok()) return s.error();
  return s->exec();
}

// ---- clients ----

Result<std::optional<ClientConfig>> Database::GetClient(const std::string& clientID) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, std::string("SELECT ") + kClientColumns + " FROM clients WHERE client_id = ?");
  if (!s.ok()) return s.error();
  // Parameters are numbered from 1, whereas the map functions count columns from 0.
  s->bind(1, clientID);
  return readOne<ClientConfig>(*s, mapClient);
}

Result<std::vector<ClientConfig>> Database::GetAllClients() {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  // Without ORDER BY the order of the list is up to SQLite, so callers must not rely on it.
  auto s = Stmt::prepare(*conn, std::string("SELECT ") + kClientColumns + " FROM clients");
  if (!s.ok()) return s.error();
  return readAll<ClientConfig>(*s, mapClient);
}

Status Database::SaveClient(const ClientConfig& client) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  // One statement: an insert that becomes an in-place update on the same id.
  // (INSERT OR REPLACE would delete the row first and cascade to its snapshots.)
  auto s = Stmt::prepare(*conn,
                         "INSERT INTO clients (client_id, api_key, max_size_bytes, dataset, enabled, storage_type,"
                         " keep_hourly, keep_daily, keep_weekly, keep_monthly, keep_last, min_retention_seconds,"
                         " updated_at)"
                         " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)"
                         " ON CONFLICT(client_id) DO UPDATE SET"
                         " api_key = excluded.api_key,"
                         " max_size_bytes = excluded.max_size_bytes,"
                         " dataset = excluded.dataset,"
                         " enabled = excluded.enabled,"
                         " storage_type = excluded.storage_type,"
                         " keep_hourly = excluded.keep_hourly,"
                         " keep_daily = excluded.keep_daily,"
                         " keep_weekly = excluded.keep_weekly,"
                         " keep_monthly = excluded.keep_monthly,"
                         " keep_last = excluded.keep_last,"
                         " min_retention_seconds = excluded.min_retention_seconds,"
                         " updated_at = CURRENT_TIMESTAMP");
  if (!s.ok()) return s.error();
  s->bind(1, client.ClientID)
      .bind(2, client.APIKey)
      .bind(3, client.MaxSizeBytes)
      .bind(4, client.Dataset)
      .bind(5, int64_t{client.Enabled ? 1 : 0})
      .bind(6, client.StorageType);
  if (client.RotationPolicy) {
    s->bind(7, client.RotationPolicy->KeepHourly)
        .bind(8, client.RotationPolicy->KeepDaily)
        .bind(9, client.RotationPolicy->KeepWeekly)
        .bind(10, client.RotationPolicy->KeepMonthly);
  } else {
    s->bindNull(7).bindNull(8).bindNull(9).bindNull(10);
  }
  if (client.RotationPolicy && client.RotationPolicy->KeepLast != 0) {
    s->bind(11, client.RotationPolicy->KeepLast);
  } else {
    s->bindNull(11);
  }
  if (client.MinRetentionSeconds) s->bind(12, *client.MinRetentionSeconds); else s->bindNull(12);
  return s->exec();
}

Status Database::DeleteClient(const std::string& clientID) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  // The client's snapshot records go with it through the cascade. The stored data itself is not
  // touched, and its storage keys are gone afterwards, so a caller that needs them has to read
  // them first. An id that matches no row is not an error in SQL.
  auto s = Stmt::prepare(*conn, "DELETE FROM clients WHERE client_id = ?");
  if (!s.ok()) return s.error();
  s->bind(1, clientID);
  return s->exec();
}

// ---- snapshots ----

Status Database::SaveSnapshot(const SnapshotMetadata& m) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn,
                         "INSERT INTO snapshots (client_id, snapshot_id, timestamp, size_bytes, dataset_name,"
                         " storage_key, storage_type, compressed, incremental, base_snapshot, codec,"
                         " toguid, fromguid, toname, sha256, raw, estimated_size, generation)"
                         " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!s.ok()) return s.error();
  s->bind(1, m.ClientID)
      .bind(2, m.SnapshotID)
      .bind(3, formatDbTime(m.Timestamp))
      .bind(4, m.SizeBytes)
      .bind(5, m.DatasetName)
      .bind(6, m.StorageKey)
      .bind(7, m.StorageType)
      .bind(8, int64_t{m.Compressed ? 1 : 0})
      .bind(9, int64_t{m.Incremental ? 1 : 0})
      .bind(10, m.BaseSnapshot);
  if (m.Compressed) {
    s->bind(11, m.Codec.empty() ? std::string_view("lz4") : std::string_view(m.Codec));
  } else {
    s->bindNull(11);
  }
  if (m.ToGuid) s->bind(12, std::to_string(*m.ToGuid)); else s->bindNull(12);
  if (m.FromGuid) s->bind(13, std::to_string(*m.FromGuid)); else s->bindNull(13);
  if (m.ToName.empty()) s->bindNull(14); else s->bind(14, m.ToName);
  if (m.Sha256.empty()) s->bindNull(15); else s->bind(15, m.Sha256);
  s->bind(16, int64_t{m.Raw ? 1 : 0});
  if (m.EstimatedSize) s->bind(17, *m.EstimatedSize); else s->bindNull(17);
  if (m.Generation) s->bind(18, *m.Generation); else s->bindNull(18);
  return s->exec();
}

Result<std::vector<SnapshotMetadata>> Database::GetSnapshotsByClient(const std::string& clientID) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(
      *conn, std::string("SELECT ") + kSnapshotColumns + " FROM snapshots WHERE client_id = ? AND state IS NULL ORDER BY id DESC");
  if (!s.ok()) return s.error();
  s->bind(1, clientID);
  return readAll<SnapshotMetadata>(*s, mapSnapshot);
}

Result<std::vector<ChainRow>> Database::GetChainRows(const std::string& clientID) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, std::string("SELECT ") + kChainColumns +
                                    " FROM snapshots WHERE client_id = ? AND state IS NULL ORDER BY id ASC");
  if (!s.ok()) return s.error();
  s->bind(1, clientID);
  return readAll<ChainRow>(*s, mapChainRow);
}

Result<std::vector<SnapshotMetadata>> Database::GetSnapshotsByRowIDs(const std::string& clientID,
                                                                     const std::vector<int64_t>& rowIDs) {
  std::vector<SnapshotMetadata> out;
  if (rowIDs.empty()) return out;
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  // In batches, so a statement never grows past the engine's parameter limit.
  constexpr size_t kBatch = 500;
  for (size_t start = 0; start < rowIDs.size(); start += kBatch) {
    size_t n = std::min(kBatch, rowIDs.size() - start);
    std::string sql = std::string("SELECT ") + kSnapshotColumns +
                      " FROM snapshots WHERE client_id = ? AND state IS NULL AND id IN (";
    for (size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
    sql += ")";
    auto s = Stmt::prepare(*conn, sql);
    if (!s.ok()) return s.error();
    s->bind(1, clientID);
    for (size_t i = 0; i < n; ++i) s->bind(static_cast<int>(i + 2), rowIDs[start + i]);
    auto rows = readAll<SnapshotMetadata>(*s, mapSnapshot);
    if (!rows.ok()) return rows.error();
    for (auto& r : *rows) out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(), [](const SnapshotMetadata& a, const SnapshotMetadata& b) { return a.RowID < b.RowID; });
  return out;
}

Result<std::optional<SnapshotMetadata>> Database::GetNewestSnapshot(const std::string& clientID) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, std::string("SELECT ") + kSnapshotColumns +
                                    " FROM snapshots WHERE client_id = ? AND state IS NULL ORDER BY id DESC LIMIT 1");
  if (!s.ok()) return s.error();
  s->bind(1, clientID);
  return readOne<SnapshotMetadata>(*s, mapSnapshot);
}

Result<std::vector<SnapshotMetadata>> Database::GetOldestSnapshots(const std::string& clientID, int64_t limit) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, std::string("SELECT ") + kSnapshotColumns +
                                    " FROM snapshots WHERE client_id = ? AND state IS NULL ORDER BY id ASC LIMIT ?");
  if (!s.ok()) return s.error();
  s->bind(1, clientID).bind(2, limit);
  return readAll<SnapshotMetadata>(*s, mapSnapshot);
}

Result<std::optional<SnapshotMetadata>> Database::GetSnapshotByID(const std::string& clientID,
                                                                  const std::string& snapshotID) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, std::string("SELECT ") + kSnapshotColumns +
                                    " FROM snapshots WHERE client_id = ? AND snapshot_id = ? AND state IS NULL");
  if (!s.ok()) return s.error();
  s->bind(1, clientID).bind(2, snapshotID);
  return readOne<SnapshotMetadata>(*s, mapSnapshot);
}

Result<std::vector<SnapshotMetadata>> Database::GetAllSnapshots() {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, std::string("SELECT ") + kSnapshotColumns +
                                    " FROM snapshots WHERE state IS NULL ORDER BY id DESC");
  if (!s.ok()) return s.error();
  return readAll<SnapshotMetadata>(*s, mapSnapshot);
}

Result<std::vector<SnapshotMetadata>> Database::GetSnapshotsPage(const std::string& clientID,
                                                                 const std::string& dataset, int64_t before,
                                                                 int64_t limit) {
  SnapshotFilter f;
  f.ClientID = clientID;
  f.Dataset = dataset;
  return GetSnapshotsPage(f, before > 0 ? std::optional<int64_t>(before) : std::nullopt, limit);
}

Result<int64_t> Database::CountSnapshots(const std::string& clientID, const std::string& dataset) {
  SnapshotFilter f;
  f.ClientID = clientID;
  f.Dataset = dataset;
  return CountSnapshots(f);
}

Result<std::vector<std::string>> Database::RecordedKeys(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  if (keys.empty()) return out;
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  // In batches, so a statement never grows past the engine's parameter limit.
  constexpr size_t kBatch = 500;
  for (size_t start = 0; start < keys.size(); start += kBatch) {
    size_t n = std::min(kBatch, keys.size() - start);
    std::string sql = "SELECT DISTINCT storage_key FROM snapshots WHERE storage_key IN (";
    for (size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
    sql += ")";
    auto s = Stmt::prepare(*conn, sql);
    if (!s.ok()) return s.error();
    for (size_t i = 0; i < n; ++i) s->bind(static_cast<int>(i + 1), keys[start + i]);
    for (;;) {
      auto more = s->step();
      if (!more.ok()) return more.error();
      if (!*more) break;
      auto k = s->text(0);
      if (!k.ok()) return k.error();
      out.push_back(std::move(k).value());
    }
  }
  return out;
}

Result<std::vector<SnapshotMetadata>> Database::GetAllSnapshotsWithDeleting() {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, std::string("SELECT ") + kSnapshotColumns + " FROM snapshots ORDER BY id DESC");
  if (!s.ok()) return s.error();
  return readAll<SnapshotMetadata>(*s, mapSnapshot);
}

Status Database::MarkSnapshotDeleting(const std::string& clientID, const std::string& snapshotID) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, "UPDATE snapshots SET state = 'deleting' WHERE client_id = ? AND snapshot_id = ?");
  if (!s.ok()) return s.error();
  s->bind(1, clientID).bind(2, snapshotID);
  return s->exec();
}

namespace {

// The statement for every snapshot id of the client, in one write
// transaction: all take effect or none.
Status inTransaction(const db::Conn& conn, const char* sql, const std::string& clientID,
                     const std::vector<std::string>& snapshotIDs) {
  auto tx = db::Transaction::begin(conn);
  if (!tx.ok()) return tx.error();
  for (const auto& id : snapshotIDs) {
    auto s = Stmt::prepare(conn, sql);
    if (!s.ok()) return s.error();
    s->bind(1, clientID).bind(2, id);
    FLOE_TRY(s->exec());
  }
  return tx->commit();
}

}  // namespace

Status Database::MarkSnapshotsDeleting(const std::string& clientID, const std::vector<std::string>& snapshotIDs) {
  if (snapshotIDs.empty()) return okStatus();
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  return inTransaction(*conn, "UPDATE snapshots SET state = 'deleting' WHERE client_id = ? AND snapshot_id = ?",
                       clientID, snapshotIDs);
}

Status Database::DeleteSnapshots(const std::string& clientID, const std::vector<std::string>& snapshotIDs) {
  if (snapshotIDs.empty()) return okStatus();
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  return inTransaction(*conn, "DELETE FROM snapshots WHERE client_id = ? AND snapshot_id = ?", clientID, snapshotIDs);
}

Result<std::vector<SnapshotMetadata>> Database::GetDeletingSnapshots() {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, std::string("SELECT ") + kSnapshotColumns +
                                    " FROM snapshots WHERE state = 'deleting' ORDER BY id ASC");
  if (!s.ok()) return s.error();
  return readAll<SnapshotMetadata>(*s, mapSnapshot);
}

Result<std::vector<SnapshotMetadata>> Database::GetSnapshotsDueForVerification(SysTime before, int64_t limit) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  // verified_at is written in UTC by this program only, so its text orders as time.
  auto s = Stmt::prepare(*conn, std::string("SELECT ") + kSnapshotColumns +
                                    " FROM snapshots WHERE state IS NULL AND (verified_at IS NULL OR verified_at < ?)"
                                    " ORDER BY verified_at IS NOT NULL, verified_at, id LIMIT ?");
  if (!s.ok()) return s.error();
  s->bind(1, formatDbTime(ZonedTime{before, 0, "UTC"})).bind(2, limit);
  return readAll<SnapshotMetadata>(*s, mapSnapshot);
}

Status Database::RecordVerification(const std::string& clientID, const std::string& snapshotID, SysTime at,
                                    const std::string& result) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn,
                         "UPDATE snapshots SET verified_at = ?, verify_result = ? WHERE client_id = ? AND snapshot_id = ?");
  if (!s.ok()) return s.error();
  s->bind(1, formatDbTime(ZonedTime{at, 0, "UTC"})).bind(2, result).bind(3, clientID).bind(4, snapshotID);
  return s->exec();
}

Status Database::SetSnapshotDigest(const std::string& clientID, const std::string& snapshotID,
                                   const std::string& sha256) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, "UPDATE snapshots SET sha256 = ? WHERE client_id = ? AND snapshot_id = ? AND sha256 IS NULL");
  if (!s.ok()) return s.error();
  s->bind(1, sha256).bind(2, clientID).bind(3, snapshotID);
  return s->exec();
}

// ---- the catalogue's identity ----

Result<CatalogueIdentity> Database::GetCatalogueIdentity() {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, "SELECT name, value FROM catalogue WHERE name IN ('id', 'generation')");
  if (!s.ok()) return s.error();
  CatalogueIdentity id;
  for (;;) {
    auto more = s->step();
    if (!more.ok()) return more.error();
    if (!*more) break;
    auto name = s->text(0);
    auto value = s->text(1);
    if (!name.ok()) return name.error();
    if (!value.ok()) return value.error();
    if (*name == "id") {
      id.ID = *value;
    } else {
      auto g = parseInt64(*value);
      if (!g) return Error("invalid catalogue generation " + *value);
      id.Generation = *g;
    }
  }
  if (id.ID.empty()) return Error("the catalogue has no identity");
  return id;
}

Status Database::RaiseGeneration(int64_t generation) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn,
                         "UPDATE catalogue SET value = ? WHERE name = 'generation' AND CAST(value AS BIGINT) < ?");
  if (!s.ok()) return s.error();
  s->bind(1, std::to_string(generation)).bind(2, generation);
  return s->exec();
}

Result<int64_t> Database::NextGeneration() {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  // One statement: concurrent uploads each get a generation of their own.
  auto s = Stmt::prepare(*conn,
                         "UPDATE catalogue SET value = CAST(CAST(value AS BIGINT) + 1 AS TEXT) WHERE name = 'generation'"
                         " RETURNING CAST(value AS BIGINT)");
  if (!s.ok()) return s.error();
  return readInteger(*s);
}

Status Database::DeleteSnapshot(const std::string& clientID, const std::string& snapshotID) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  // Removes the record only. base_snapshot carries no foreign key, so whether an incremental still
  // builds on this snapshot is for the caller to settle first.
  auto s = Stmt::prepare(*conn, "DELETE FROM snapshots WHERE client_id = ? AND snapshot_id = ?");
  if (!s.ok()) return s.error();
  s->bind(1, clientID).bind(2, snapshotID);
  return s->exec();
}

Result<int64_t> Database::GetClientUsage(const std::string& clientID) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn,
                         "SELECT COALESCE(SUM(size_bytes), 0) FROM snapshots WHERE client_id = ? AND state IS NULL");
  if (!s.ok()) return s.error();
  s->bind(1, clientID);
  return readInteger(*s);
}

namespace {

// Per client, in one query: the count and usage of its stored records, its
// last backup, its verification figures and when it was registered. The last
// backup is the time of the last record, as every other rule picks "the
// newest" (times written in different offsets do not compare as text).
// `oneClient` adds a bound client id to match.
std::string figuresQuery(bool oneClient) {
  return std::string(
             "SELECT c.client_id, c.max_size_bytes, COUNT(s.id), COALESCE(SUM(s.size_bytes), 0),"
             " (SELECT l.timestamp FROM snapshots l WHERE l.client_id = c.client_id AND l.state IS NULL"
             "  ORDER BY l.id DESC LIMIT 1),"
             " COALESCE(SUM(CASE WHEN s.verify_result IS NOT NULL AND s.verify_result != 'ok' THEN 1 ELSE 0 END), 0),"
             " COALESCE(SUM(CASE WHEN s.id IS NOT NULL AND s.verify_result IS NULL THEN 1 ELSE 0 END), 0),"
             " MIN(s.verified_at), c.created_at"
             " FROM clients c LEFT JOIN snapshots s ON s.client_id = c.client_id AND s.state IS NULL") +
         (oneClient ? " WHERE c.client_id = ?" : "") + " GROUP BY c.client_id ORDER BY c.client_id";
}

Result<ClientFigures> mapFigures(const Stmt& s) {
  ClientFigures f;
  auto id = s.text(0);
  auto quota = s.integer(1);
  auto count = s.integer(2);
  auto used = s.integer(3);
  if (!id.ok()) return id.error();
  if (!quota.ok()) return quota.error();
  if (!count.ok()) return count.error();
  if (!used.ok()) return used.error();
  f.ClientID = *id;
  f.MaxSizeBytes = *quota;
  f.SnapshotCount = *count;
  f.UsedBytes = *used;
  if (!s.isNull(4)) {
    auto last = s.time(4);
    if (!last.ok()) return last.error();
    f.LastBackup = *last;
  }
  auto damaged = s.integer(5);
  auto unverified = s.integer(6);
  if (!damaged.ok()) return damaged.error();
  if (!unverified.ok()) return unverified.error();
  f.DamagedCount = *damaged;
  f.UnverifiedCount = *unverified;
  for (int col : {7, 8}) {
    if (s.isNull(col)) continue;
    auto t = s.time(col);
    if (!t.ok()) return t.error();
    (col == 7 ? f.OldestVerification : f.CreatedAt) = *t;
  }
  return f;
}

// The WHERE clause of a listing and the values it binds, in order. The
// texts are fixed; only the values come from the caller.
struct Where {
  std::string sql = " WHERE state IS NULL";
  std::vector<std::string> values;
};

Where whereOf(const SnapshotFilter& f) {
  Where w;
  if (!f.ClientID.empty()) {
    w.sql += " AND client_id = ?";
    w.values.push_back(f.ClientID);
  }
  if (!f.Dataset.empty()) {
    w.sql += " AND dataset_name = ?";
    w.values.push_back(f.Dataset);
  }
  return w;
}

}  // namespace

Result<std::vector<ClientFigures>> Database::GetClientFigures() {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, figuresQuery(false));
  if (!s.ok()) return s.error();
  return readAll<ClientFigures>(*s, mapFigures);
}

Result<std::optional<ClientFigures>> Database::GetClientFiguresOf(const std::string& clientID) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, figuresQuery(true));
  if (!s.ok()) return s.error();
  s->bind(1, clientID);
  return readOne<ClientFigures>(*s, mapFigures);
}

Result<int64_t> Database::GetClientCount() {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, "SELECT COUNT(*) FROM clients");
  if (!s.ok()) return s.error();
  return readInteger(*s);
}

Result<std::vector<DatasetFigures>> Database::GetClientDatasets(const std::string& clientID) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn,
                         "SELECT dataset_name, COUNT(*), COALESCE(SUM(size_bytes), 0) FROM snapshots"
                         " WHERE client_id = ? AND state IS NULL GROUP BY dataset_name ORDER BY dataset_name");
  if (!s.ok()) return s.error();
  s->bind(1, clientID);
  return readAll<DatasetFigures>(*s, [](const Stmt& s) -> Result<DatasetFigures> {
    DatasetFigures d;
    auto name = s.text(0);
    auto count = s.integer(1);
    auto used = s.integer(2);
    if (!name.ok()) return name.error();
    if (!count.ok()) return count.error();
    if (!used.ok()) return used.error();
    d.Dataset = *name;
    d.SnapshotCount = *count;
    d.UsedBytes = *used;
    return d;
  });
}

Result<std::vector<SnapshotMetadata>> Database::GetSnapshotsPage(const SnapshotFilter& filter,
                                                                 std::optional<int64_t> beforeRowID,
                                                                 std::optional<int64_t> limit) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  Where w = whereOf(filter);
  std::string sql = std::string("SELECT ") + kSnapshotColumns + " FROM snapshots" + w.sql;
  if (beforeRowID) sql += " AND id < ?";
  sql += " ORDER BY id DESC";
  if (limit) sql += " LIMIT ?";
  auto s = Stmt::prepare(*conn, sql);
  if (!s.ok()) return s.error();
  int n = 0;
  for (const auto& v : w.values) s->bind(++n, v);
  if (beforeRowID) s->bind(++n, *beforeRowID);
  if (limit) s->bind(++n, *limit);
  return readAll<SnapshotMetadata>(*s, mapSnapshot);
}

Result<int64_t> Database::CountSnapshots(const SnapshotFilter& filter) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  Where w = whereOf(filter);
  auto s = Stmt::prepare(*conn, "SELECT COUNT(*) FROM snapshots" + w.sql);
  if (!s.ok()) return s.error();
  int n = 0;
  for (const auto& v : w.values) s->bind(++n, v);
  return readInteger(*s);
}

Result<int64_t> Database::GetTotalSnapshotCount() {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, "SELECT COUNT(*) FROM snapshots WHERE state IS NULL");
  if (!s.ok()) return s.error();
  return readInteger(*s);
}

Result<int64_t> Database::GetTotalStorageUsed() {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, "SELECT COALESCE(SUM(size_bytes), 0) FROM snapshots WHERE state IS NULL");
  if (!s.ok()) return s.error();
  return readInteger(*s);
}

// ---- resumable uploads ----

namespace {

constexpr const char* kResumableColumns =
    "client_id, dataset_name, storage_key, storage_type, codec, toguid, fromguid, toname, raw, base_snapshot,"
    " estimated_size, generation, checkpoint, created_at, updated_at";

Result<ResumableUpload> mapResumable(const Stmt& s) {
  ResumableUpload u;
  auto text = [&](int col, std::string& out) -> Status {
    if (s.isNull(col)) return okStatus();
    auto v = s.text(col);
    if (!v.ok()) return v.error();
    out = std::move(v).value();
    return okStatus();
  };
  FLOE_TRY(text(0, u.ClientID));
  FLOE_TRY(text(1, u.DatasetName));
  FLOE_TRY(text(2, u.StorageKey));
  FLOE_TRY(text(3, u.StorageType));
  FLOE_TRY(text(4, u.Codec));
  for (int col : {5, 6}) {
    std::string g;
    FLOE_TRY(text(col, g));
    if (g.empty()) continue;
    auto v = parseUint64(g);
    if (!v) return Error("invalid guid " + g + " in resumable_uploads");
    (col == 5 ? u.ToGuid : u.FromGuid) = *v;
  }
  FLOE_TRY(text(7, u.ToName));
  auto raw = s.integer(8);
  if (!raw.ok()) return raw.error();
  u.Raw = *raw == 1;
  FLOE_TRY(text(9, u.BaseSnapshot));
  if (!s.isNull(10)) {
    auto e = s.integer(10);
    if (!e.ok()) return e.error();
    u.EstimatedSize = *e;
  }
  auto gen = s.integer(11);
  if (!gen.ok()) return gen.error();
  u.Generation = *gen;
  FLOE_TRY(text(12, u.Checkpoint));
  auto created = s.time(13);
  auto updated = s.time(14);
  if (!created.ok()) return created.error();
  if (!updated.ok()) return updated.error();
  u.CreatedAt = *created;
  u.UpdatedAt = *updated;
  return u;
}

}  // namespace

Status Database::SaveResumable(const ResumableUpload& u) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn,
                         "INSERT INTO resumable_uploads (client_id, dataset_name, storage_key, storage_type, codec,"
                         " toguid, fromguid, toname, raw, base_snapshot, estimated_size, generation, checkpoint,"
                         " created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                         " ON CONFLICT(client_id, dataset_name) DO UPDATE SET"
                         " storage_key = excluded.storage_key, storage_type = excluded.storage_type,"
                         " codec = excluded.codec, toguid = excluded.toguid, fromguid = excluded.fromguid,"
                         " toname = excluded.toname, raw = excluded.raw, base_snapshot = excluded.base_snapshot,"
                         " estimated_size = excluded.estimated_size, generation = excluded.generation,"
                         " checkpoint = excluded.checkpoint, created_at = excluded.created_at,"
                         " updated_at = excluded.updated_at");
  if (!s.ok()) return s.error();
  const std::string at = formatDbTime(ZonedTime{now(), 0, "UTC"});
  s->bind(1, u.ClientID).bind(2, u.DatasetName).bind(3, u.StorageKey).bind(4, u.StorageType).bind(5, u.Codec);
  if (u.ToGuid) s->bind(6, std::to_string(*u.ToGuid)); else s->bindNull(6);
  if (u.FromGuid) s->bind(7, std::to_string(*u.FromGuid)); else s->bindNull(7);
  s->bind(8, u.ToName).bind(9, int64_t{u.Raw ? 1 : 0}).bind(10, u.BaseSnapshot);
  if (u.EstimatedSize) s->bind(11, *u.EstimatedSize); else s->bindNull(11);
  s->bind(12, u.Generation).bind(13, u.Checkpoint).bind(14, at).bind(15, at);
  return s->exec();
}

Status Database::UpdateResumableCheckpoint(const std::string& clientID, const std::string& datasetName,
                                           const std::string& checkpoint) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn,
                         "UPDATE resumable_uploads SET checkpoint = ?, updated_at = ? WHERE client_id = ? AND dataset_name = ?");
  if (!s.ok()) return s.error();
  s->bind(1, checkpoint).bind(2, formatDbTime(ZonedTime{now(), 0, "UTC"})).bind(3, clientID).bind(4, datasetName);
  return s->exec();
}

Result<std::optional<ResumableUpload>> Database::GetResumable(const std::string& clientID,
                                                             const std::string& datasetName) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, std::string("SELECT ") + kResumableColumns +
                                    " FROM resumable_uploads WHERE client_id = ? AND dataset_name = ?");
  if (!s.ok()) return s.error();
  s->bind(1, clientID).bind(2, datasetName);
  return readOne<ResumableUpload>(*s, mapResumable);
}

Result<std::vector<ResumableUpload>> Database::GetAllResumables() {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, std::string("SELECT ") + kResumableColumns + " FROM resumable_uploads ORDER BY id");
  if (!s.ok()) return s.error();
  return readAll<ResumableUpload>(*s, mapResumable);
}

Status Database::DeleteResumable(const std::string& clientID, const std::string& datasetName) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, "DELETE FROM resumable_uploads WHERE client_id = ? AND dataset_name = ?");
  if (!s.ok()) return s.error();
  s->bind(1, clientID).bind(2, datasetName);
  return s->exec();
}

// ---- administrators ----

Status Database::CreateAdmin(const std::string& username, const std::string& passwordHash,
                             const std::string& role) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  // The timestamps come from the column defaults. A username that is already taken breaks the
  // UNIQUE constraint and is returned as an error.
  auto s = Stmt::prepare(*conn, "INSERT INTO admins (username, password_hash, role) VALUES (?, ?, ?)");
  if (!s.ok()) return s.error();
  s->bind(1, username).bind(2, passwordHash).bind(3, role);
  return s->exec();
}

Result<std::optional<Admin>> Database::GetAdminByUsername(const std::string& username) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  // SQLite compares text by its exact bytes here, so "Admin" and "admin" are different users.
  auto s = Stmt::prepare(*conn, std::string("SELECT ") + kAdminColumns + " FROM admins WHERE username = ?");
  if (!s.ok()) return s.error();
  s->bind(1, username);
  return readOne<Admin>(*s, mapAdmin);
}

Result<std::optional<Admin>> Database::GetAdminByID(int64_t id) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, std::string("SELECT ") + kAdminColumns + " FROM admins WHERE id = ?");
  if (!s.ok()) return s.error();
  s->bind(1, id);
  return readOne<Admin>(*s, mapAdmin);
}

Result<std::vector<Admin>> Database::GetAllAdmins() {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, std::string("SELECT ") + kAdminColumns + " FROM admins ORDER BY id ASC");
  if (!s.ok()) return s.error();
  return readAll<Admin>(*s, mapAdmin);
}

Status Database::DeleteAdmin(int64_t id) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  // The admin's sessions go with the row through the cascade. The last admin can be deleted too;
  // CreateDefaultAdmin then seeds a new one at the next start if a password is set.
  auto s = Stmt::prepare(*conn, "DELETE FROM admins WHERE id = ?");
  if (!s.ok()) return s.error();
  s->bind(1, id);
  return s->exec();
}

Status Database::UpdateAdminPassword(int64_t id, const std::string& passwordHash) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  // Only the hash and updated_at change; the rows in admin_sessions stay as they are.
  auto s = Stmt::prepare(*conn, "UPDATE admins SET password_hash = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?");
  if (!s.ok()) return s.error();
  s->bind(1, passwordHash).bind(2, id);
  return s->exec();
}

// ---- sessions ----
// The token column holds hashAPIKey(token): a copy of the database file does
// not hand out live sessions.

Status Database::CreateSession(int64_t adminID, const std::string& token, SysTime expiresAt) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, "INSERT INTO admin_sessions (admin_id, token, expires_at) VALUES (?, ?, ?)");
  if (!s.ok()) return s.error();
  // Since only the hash is kept, the plain token cannot be read back later and the caller has to
  // hand it out itself.
  s->bind(1, adminID).bind(2, hashAPIKey(token)).bind(3, formatDbTime(toLocal(expiresAt)));
  return s->exec();
}

Result<std::optional<AdminSession>> Database::GetSessionByToken(const std::string& token) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  // Expiry is not part of the condition: a lapsed session is still found until
  // CleanExpiredSessions removes it, so the caller has to compare ExpiresAt with the current time.
  auto s = Stmt::prepare(*conn, std::string("SELECT ") + kSessionColumns + " FROM admin_sessions WHERE token = ?");
  if (!s.ok()) return s.error();
  // The lookup by equality relies on hashAPIKey giving the same result for the same token every
  // time; a hash salted per call would find nothing.
  s->bind(1, hashAPIKey(token));
  return readOne<AdminSession>(*s, mapSession);
}

Status Database::DeleteSession(const std::string& token) {
  auto conn = db::acquire(*pool_);
  if (!conn.ok()) return conn.error();
  // Ends this one session and leaves other sessions of the same admin open.
  auto s = Stmt::prepare(*conn, "DELETE FROM admin_sessions WHERE token = ?");
  if (!s.ok()) return s.error();
  s->bind(1, hashAPIKey(token));
  return s->exec();
}

}  // namespace floe
