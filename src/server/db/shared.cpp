#include "server/db/shared.h"

#include "common/strings.h"
#include "server/db/driver.h"

namespace floe::db {

namespace {

// The PostgreSQL server's clock in milliseconds since the epoch.
constexpr const char* kNowMs = "CAST(EXTRACT(EPOCH FROM clock_timestamp()) * 1000 AS BIGINT)";
// The first key of every advisory lock this program takes, so that its
// locks never meet another application's on the same server.
constexpr int64_t kLockSpace = 7304471;
// The second keys: the schema's creation (database.cpp), the slot table.
constexpr int64_t kSlotsLock = 2;

std::string sql(std::string text) {
  for (size_t at = 0; (at = text.find("{NOW}", at)) != std::string::npos;) text.replace(at, 5, kNowMs);
  return text;
}

// A client's lock key: 64 bits of its id's SHA-256 would do, a stable FNV-1a
// is enough (two ids sharing a key only wait for each other).
int64_t lockKey(const std::string& clientID) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : clientID) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // The second key of pg_advisory_lock(int, int) is 32 bits; the space
  // above the first two keys leaves room for the program's own.
  return static_cast<int64_t>(static_cast<int32_t>(h ^ (h >> 32)) | 0x10);
}

Result<int64_t> one(Stmt& s) {
  auto row = s.step();
  if (!row.ok()) return row.error();
  if (!*row) return Error("query returned no row");
  return s.integer(0);
}

class ClientHold : public Shared::Hold {
 public:
  explicit ClientHold(Conn conn) : conn_(std::move(conn)) {}
  // The connection holds this one lock alone: all of its locks go, so a
  // connection never goes back to the pool still holding one.
  ~ClientHold() override { (void)conn_.exec("SELECT pg_advisory_unlock_all()"); }

 private:
  Conn conn_;
};

}  // namespace

Shared::Shared(Database& catalogue, std::unique_ptr<Database::Pool> state, std::unique_ptr<Database::Pool> holds,
               std::string instance, std::string url)
    : db_(catalogue),
      state_(std::move(state)),
      holds_(std::move(holds)),
      instance_(std::move(instance)),
      url_(std::move(url)) {}

Shared::~Shared() = default;

Result<std::unique_ptr<Shared>> Shared::open(Database& catalogue, const std::string& location, std::string instance,
                                             std::string url) {
  if (!catalogue.shared()) return Error("only a PostgreSQL catalogue is shared");
  // One connection per lock held (an upload holds its client's lock while
  // it streams), so these are apart from the statements' pool.
  auto holds = openPostgresPool(location, 64);
  if (!holds.ok()) return holds.error();
  auto state = openPostgresPool(location, 16, "SET synchronous_commit = off");
  if (!state.ok()) return state.error();
  std::unique_ptr<Shared> s(
      new Shared(catalogue, std::move(state).value(), std::move(holds).value(), std::move(instance), std::move(url)));
  return s;
}

// ---- servers alive ----

Status Shared::heartbeat(std::chrono::milliseconds deadAfter, std::chrono::milliseconds loginWindow) {
  auto conn = acquire(*state_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(
      *conn, sql("INSERT INTO floe_instances (instance_id, url, seen_ms) VALUES (?, ?, {NOW})"
                 " ON CONFLICT (instance_id) DO UPDATE SET url = excluded.url, seen_ms = excluded.seen_ms"));
  if (!s.ok()) return s.error();
  s->bind(1, instance_).bind(2, url_);
  FLOE_TRY(s->exec());
  auto gone = Stmt::prepare(*conn, sql("DELETE FROM floe_upload_slots WHERE streaming AND instance_id NOT IN"
                                       " (SELECT instance_id FROM floe_instances WHERE seen_ms > {NOW} - ?)"));
  if (!gone.ok()) return gone.error();
  gone->bind(1, static_cast<int64_t>(deadAfter.count()));
  FLOE_TRY(gone->exec());
  // A key claimed by a server that died is never forgotten by it; its
  // upload ended with it. Keys live an hour by default: a day is past any.
  auto keys = Stmt::prepare(*conn, sql("DELETE FROM floe_upload_keys WHERE issued_ms < {NOW} - 86400000"));
  if (!keys.ok()) return keys.error();
  FLOE_TRY(keys->exec());
  auto logins = Stmt::prepare(*conn, sql("DELETE FROM floe_login_failures WHERE at_ms <= {NOW} - ?"));
  if (!logins.ok()) return logins.error();
  logins->bind(1, static_cast<int64_t>(loginWindow.count()));
  return logins->exec();
}

Status Shared::leave() {
  auto conn = acquire(*state_);
  if (!conn.ok()) return conn.error();
  // Its leases were given up already (Leases::release), keeping when each
  // duty last ran.
  for (const char* text : {"DELETE FROM floe_upload_slots WHERE instance_id = ? AND streaming",
                           "DELETE FROM floe_instances WHERE instance_id = ?"}) {
    auto s = Stmt::prepare(*conn, text);
    if (!s.ok()) return s.error();
    s->bind(1, instance_);
    FLOE_TRY(s->exec());
  }
  return okStatus();
}

// ---- the per-client lock ----

Result<std::unique_ptr<Shared::Hold>> Shared::lockClient(const std::string& clientID,
                                                         std::optional<std::chrono::milliseconds> wait) {
  auto conn = acquire(*holds_);
  if (!conn.ok()) return conn.error();
  const int64_t key = lockKey(clientID);
  if (wait && wait->count() <= 0) {
    auto s = Stmt::prepare(*conn, "SELECT CASE WHEN pg_try_advisory_lock(?, ?) THEN 1 ELSE 0 END");
    if (!s.ok()) return s.error();
    s->bind(1, kLockSpace).bind(2, key);
    auto got = one(*s);
    if (!got.ok()) return got.error();
    if (*got != 1) return std::unique_ptr<Hold>();
    return std::unique_ptr<Hold>(std::make_unique<ClientHold>(std::move(conn).value()));
  }
  // The server ends the wait: lock_timeout (0 waits as long as it takes).
  FLOE_TRY(conn->exec(strf("SET lock_timeout = %lld", static_cast<long long>(wait ? wait->count() : 0))));
  auto s = Stmt::prepare(*conn, "SELECT pg_advisory_lock(?, ?)");
  if (!s.ok()) return s.error();
  s->bind(1, kLockSpace).bind(2, key);
  Status st = s->exec();
  (void)conn->exec("SET lock_timeout = 0");
  if (!st.ok()) {
    if (st.error().message().find("lock timeout") != std::string::npos) return std::unique_ptr<Hold>();
    return st.error();
  }
  return std::unique_ptr<Hold>(std::make_unique<ClientHold>(std::move(conn).value()));
}

// ---- upload slots ----

namespace {

// Drops reservations that ran out and streams of servers no longer alive.
Status purgeSlots(const Conn& conn, const Shared::SlotLimits& limits) {
  auto s = Stmt::prepare(conn, sql("DELETE FROM floe_upload_slots WHERE (NOT streaming AND reserved_until_ms <= {NOW})"
                                   " OR (streaming AND instance_id NOT IN"
                                   " (SELECT instance_id FROM floe_instances WHERE seen_ms > {NOW} - ?))"));
  if (!s.ok()) return s.error();
  s->bind(1, static_cast<int64_t>(limits.deadAfter.count()));
  return s->exec();
}

// Whether a new slot for the client would go beyond a limit.
Result<bool> full(const Conn& conn, const std::string& client, const Shared::SlotLimits& limits) {
  auto s = Stmt::prepare(conn,
                         "SELECT COUNT(*), COALESCE(SUM(CASE WHEN client_id = ? THEN 1 ELSE 0 END), 0)"
                         " FROM floe_upload_slots");
  if (!s.ok()) return s.error();
  s->bind(1, client);
  auto row = s->step();
  if (!row.ok()) return row.error();
  auto all = s->integer(0);
  auto mine = s->integer(1);
  if (!all.ok()) return all.error();
  if (!mine.ok()) return mine.error();
  if (limits.overall > 0 && *all >= limits.overall) return true;
  return limits.perClient > 0 && *mine >= limits.perClient;
}

// -1: no entry; 0: reserved; 1: streaming.
Result<int64_t> entryOf(const Conn& conn, const std::string& client, const std::string& dataset) {
  auto s = Stmt::prepare(conn,
                         "SELECT CASE WHEN streaming THEN 1 ELSE 0 END FROM floe_upload_slots"
                         " WHERE client_id = ? AND dataset = ?");
  if (!s.ok()) return s.error();
  s->bind(1, client).bind(2, dataset);
  auto row = s->step();
  if (!row.ok()) return row.error();
  if (!*row) return int64_t{-1};
  return s->integer(0);
}

}  // namespace

Result<Shared::SlotOutcome> Shared::reserveSlot(const std::string& client, const std::string& dataset,
                                                const SlotLimits& limits) {
  auto conn = acquire(*state_);
  if (!conn.ok()) return conn.error();
  auto tx = Transaction::begin(*conn);
  if (!tx.ok()) return tx.error();
  // The limits are checked and the row written by one server at a time.
  auto lock = Stmt::prepare(*conn, "SELECT pg_advisory_xact_lock(?, ?)");
  if (!lock.ok()) return lock.error();
  lock->bind(1, kLockSpace).bind(2, kSlotsLock);
  FLOE_TRY(lock->exec());
  FLOE_TRY(purgeSlots(*conn, limits));
  auto entry = entryOf(*conn, client, dataset);
  if (!entry.ok()) return entry.error();
  if (*entry == 1) return SlotOutcome::kSameDataset;
  if (*entry == 0) {
    auto s = Stmt::prepare(*conn, sql("UPDATE floe_upload_slots SET reserved_until_ms = {NOW} + ?, instance_id = ?"
                                      " WHERE client_id = ? AND dataset = ?"));
    if (!s.ok()) return s.error();
    s->bind(1, static_cast<int64_t>(limits.hold.count())).bind(2, instance_).bind(3, client).bind(4, dataset);
    FLOE_TRY(s->exec());
  } else {
    auto isFull = full(*conn, client, limits);
    if (!isFull.ok()) return isFull.error();
    if (*isFull) return SlotOutcome::kBusy;
    auto s = Stmt::prepare(*conn, sql("INSERT INTO floe_upload_slots (client_id, dataset, instance_id, streaming,"
                                      " reserved_until_ms) VALUES (?, ?, ?, FALSE, {NOW} + ?)"));
    if (!s.ok()) return s.error();
    s->bind(1, client).bind(2, dataset).bind(3, instance_).bind(4, static_cast<int64_t>(limits.hold.count()));
    FLOE_TRY(s->exec());
  }
  FLOE_TRY(tx->commit());
  return SlotOutcome::kGranted;
}

Result<Shared::SlotOutcome> Shared::claimSlot(const std::string& client, const std::string& dataset,
                                              const SlotLimits& limits) {
  auto conn = acquire(*state_);
  if (!conn.ok()) return conn.error();
  auto tx = Transaction::begin(*conn);
  if (!tx.ok()) return tx.error();
  auto lock = Stmt::prepare(*conn, "SELECT pg_advisory_xact_lock(?, ?)");
  if (!lock.ok()) return lock.error();
  lock->bind(1, kLockSpace).bind(2, kSlotsLock);
  FLOE_TRY(lock->exec());
  FLOE_TRY(purgeSlots(*conn, limits));
  auto entry = entryOf(*conn, client, dataset);
  if (!entry.ok()) return entry.error();
  if (*entry == 1) return SlotOutcome::kSameDataset;
  if (*entry == 0) {
    auto s = Stmt::prepare(*conn,
                           "UPDATE floe_upload_slots SET streaming = TRUE, instance_id = ?"
                           " WHERE client_id = ? AND dataset = ?");
    if (!s.ok()) return s.error();
    s->bind(1, instance_).bind(2, client).bind(3, dataset);
    FLOE_TRY(s->exec());
  } else {
    auto isFull = full(*conn, client, limits);
    if (!isFull.ok()) return isFull.error();
    if (*isFull) return SlotOutcome::kBusy;
    auto s = Stmt::prepare(*conn,
                           "INSERT INTO floe_upload_slots (client_id, dataset, instance_id, streaming)"
                           " VALUES (?, ?, ?, TRUE)");
    if (!s.ok()) return s.error();
    s->bind(1, client).bind(2, dataset).bind(3, instance_);
    FLOE_TRY(s->exec());
  }
  FLOE_TRY(tx->commit());
  return SlotOutcome::kGranted;
}

Status Shared::releaseSlot(const std::string& client, const std::string& dataset) {
  auto conn = acquire(*state_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, "DELETE FROM floe_upload_slots WHERE client_id = ? AND dataset = ?");
  if (!s.ok()) return s.error();
  s->bind(1, client).bind(2, dataset);
  return s->exec();
}

Result<int> Shared::slotsInUse(const SlotLimits& limits) {
  auto conn = acquire(*state_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, sql("SELECT COUNT(*) FROM floe_upload_slots WHERE (streaming AND instance_id IN"
                                    " (SELECT instance_id FROM floe_instances WHERE seen_ms > {NOW} - ?))"
                                    " OR (NOT streaming AND reserved_until_ms > {NOW})"));
  if (!s.ok()) return s.error();
  s->bind(1, static_cast<int64_t>(limits.deadAfter.count()));
  auto n = one(*s);
  if (!n.ok()) return n.error();
  return static_cast<int>(*n);
}

Result<bool> Shared::streaming(const std::string& client, const std::string& dataset, const SlotLimits& limits) {
  auto conn = acquire(*state_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, sql("SELECT COUNT(*) FROM floe_upload_slots WHERE client_id = ? AND dataset = ?"
                                    " AND streaming AND instance_id IN"
                                    " (SELECT instance_id FROM floe_instances WHERE seen_ms > {NOW} - ?)"));
  if (!s.ok()) return s.error();
  s->bind(1, client).bind(2, dataset).bind(3, static_cast<int64_t>(limits.deadAfter.count()));
  auto n = one(*s);
  if (!n.ok()) return n.error();
  return *n > 0;
}

// ---- storage keys ----

Status Shared::expireKeys(std::chrono::seconds limit) {
  auto conn = acquire(*state_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, sql("DELETE FROM floe_upload_keys WHERE NOT claimed AND issued_ms < {NOW} - ?"));
  if (!s.ok()) return s.error();
  s->bind(1, static_cast<int64_t>(limit.count()) * 1000);
  return s->exec();
}

Result<std::vector<std::string>> Shared::keysStartingWith(const std::string& prefix) {
  auto conn = acquire(*state_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, "SELECT storage_key FROM floe_upload_keys WHERE left(storage_key, length(?)) = ?");
  if (!s.ok()) return s.error();
  s->bind(1, prefix).bind(2, prefix);
  std::vector<std::string> out;
  for (;;) {
    auto row = s->step();
    if (!row.ok()) return row.error();
    if (!*row) return out;
    auto k = s->text(0);
    if (!k.ok()) return k.error();
    out.push_back(std::move(k).value());
  }
}

Result<bool> Shared::issueKey(const std::string& key, const Key& grant) {
  auto conn = acquire(*state_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, sql("INSERT INTO floe_upload_keys (storage_key, client_id, full_stream, room, estimate,"
                                    " resumable, resume, issued_ms) VALUES (?, ?, ?, ?, ?, ?, ?, {NOW})"
                                    " ON CONFLICT DO NOTHING RETURNING storage_key"));
  if (!s.ok()) return s.error();
  s->bind(1, key)
      .bind(2, grant.clientID)
      .bind(3, grant.full ? "true" : "false")
      .bind(4, grant.room)
      .bind(5, grant.estimate);
  s->bind(6, grant.resumable ? "true" : "false").bind(7, grant.resume ? "true" : "false");
  auto row = s->step();
  if (!row.ok()) return row.error();
  return *row;
}

Result<bool> Shared::reissueKey(const std::string& key, const Key& grant) {
  auto conn = acquire(*state_);
  if (!conn.ok()) return conn.error();
  // One statement: a key an upload in progress has claimed stays as it is.
  auto s = Stmt::prepare(*conn, sql("INSERT INTO floe_upload_keys AS k (storage_key, client_id, full_stream, room,"
                                    " estimate, resumable, resume, issued_ms) VALUES (?, ?, ?, ?, ?, ?, ?, {NOW})"
                                    " ON CONFLICT (storage_key) DO UPDATE SET client_id = excluded.client_id,"
                                    " full_stream = excluded.full_stream, room = excluded.room,"
                                    " estimate = excluded.estimate, resumable = excluded.resumable,"
                                    " resume = excluded.resume, issued_ms = excluded.issued_ms"
                                    " WHERE NOT k.claimed RETURNING storage_key"));
  if (!s.ok()) return s.error();
  s->bind(1, key)
      .bind(2, grant.clientID)
      .bind(3, grant.full ? "true" : "false")
      .bind(4, grant.room)
      .bind(5, grant.estimate);
  s->bind(6, grant.resumable ? "true" : "false").bind(7, grant.resume ? "true" : "false");
  auto row = s->step();
  if (!row.ok()) return row.error();
  return *row;
}

Result<std::optional<Shared::Key>> Shared::claimKey(const std::string& key, const std::string& clientID,
                                                    std::chrono::seconds limit) {
  auto conn = acquire(*state_);
  if (!conn.ok()) return conn.error();
  auto tx = Transaction::begin(*conn);
  if (!tx.ok()) return tx.error();
  // The row is locked until the claim commits: two servers taking the same
  // key at once are served one after the other, the second finds it claimed.
  auto s = Stmt::prepare(*conn, sql("SELECT client_id, CASE WHEN full_stream THEN 1 ELSE 0 END, room, estimate,"
                                    " {NOW} - issued_ms, CASE WHEN claimed THEN 1 ELSE 0 END,"
                                    " CASE WHEN resumable THEN 1 ELSE 0 END, CASE WHEN resume THEN 1 ELSE 0 END"
                                    " FROM floe_upload_keys WHERE storage_key = ? FOR UPDATE"));
  if (!s.ok()) return s.error();
  s->bind(1, key);
  auto row = s->step();
  if (!row.ok()) return row.error();
  if (!*row) return std::optional<Key>();
  Key k;
  auto id = s->text(0);
  if (!id.ok()) return id.error();
  k.clientID = *id;
  int64_t age = 0;
  for (int col = 1; col <= 7; ++col) {
    auto v = s->integer(col);
    if (!v.ok()) return v.error();
    switch (col) {
      case 1: k.full = *v == 1; break;
      case 2: k.room = *v; break;
      case 3: k.estimate = *v; break;
      case 4: age = *v; break;
      case 5: k.claimed = *v == 1; break;
      case 6: k.resumable = *v == 1; break;
      case 7: k.resume = *v == 1; break;
    }
  }
  k.issuedMs = age;  // how long ago it was handed out
  if (k.clientID != clientID || k.claimed) return std::optional<Key>(k);
  if (age > static_cast<int64_t>(limit.count()) * 1000) {
    auto del = Stmt::prepare(*conn, "DELETE FROM floe_upload_keys WHERE storage_key = ?");
    if (!del.ok()) return del.error();
    del->bind(1, key);
    FLOE_TRY(del->exec());
  } else {
    auto upd = Stmt::prepare(*conn, "UPDATE floe_upload_keys SET claimed = TRUE WHERE storage_key = ?");
    if (!upd.ok()) return upd.error();
    upd->bind(1, key);
    FLOE_TRY(upd->exec());
  }
  FLOE_TRY(tx->commit());
  return std::optional<Key>(k);
}

Status Shared::forgetKey(const std::string& key) {
  auto conn = acquire(*state_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, "DELETE FROM floe_upload_keys WHERE storage_key = ?");
  if (!s.ok()) return s.error();
  s->bind(1, key);
  return s->exec();
}

Result<bool> Shared::keyHeld(const std::string& key, std::chrono::seconds limit) {
  auto conn = acquire(*state_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, sql("SELECT COUNT(*) FROM floe_upload_keys WHERE storage_key = ?"
                                    " AND (claimed OR issued_ms >= {NOW} - ?)"));
  if (!s.ok()) return s.error();
  s->bind(1, key).bind(2, static_cast<int64_t>(limit.count()) * 1000);
  auto n = one(*s);
  if (!n.ok()) return n.error();
  return *n > 0;
}

Result<int64_t> Shared::keyCount() {
  auto conn = acquire(*state_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, "SELECT COUNT(*) FROM floe_upload_keys");
  if (!s.ok()) return s.error();
  return one(*s);
}

// ---- failed logins ----

Result<Shared::Failures> Shared::loginFailures(const std::string& address, const std::string& nameKey,
                                               const std::string& otherKey, int perName, int perAddress,
                                               std::chrono::milliseconds window) {
  auto conn = acquire(*state_);
  if (!conn.ok()) return conn.error();
  const int64_t w = window.count();
  // One statement: now, the address's count, the limit-th newest of the
  // address and of the (address, name), the name's count everywhere.
  auto s = Stmt::prepare(
      *conn,
      sql("SELECT {NOW},"
          " (SELECT COUNT(*) FROM floe_login_failures WHERE address = ? AND at_ms > {NOW} - ?),"
          " (SELECT at_ms FROM floe_login_failures WHERE address = ? AND at_ms > {NOW} - ?"
          "  ORDER BY at_ms DESC LIMIT 1 OFFSET ?),"
          " (SELECT at_ms FROM floe_login_failures WHERE address = ? AND name_key IN (?, ?) AND at_ms > {NOW} - ?"
          "  ORDER BY at_ms DESC LIMIT 1 OFFSET ?),"
          " (SELECT COUNT(*) FROM floe_login_failures WHERE name_key = ? AND known AND at_ms > {NOW} - ?)"));
  if (!s.ok()) return s.error();
  s->bind(1, address).bind(2, w);
  s->bind(3, address).bind(4, w).bind(5, static_cast<int64_t>(std::max(perAddress, 1) - 1));
  s->bind(6, address).bind(7, nameKey).bind(8, otherKey).bind(9, w);
  s->bind(10, static_cast<int64_t>(std::max(perName, 1) - 1));
  s->bind(11, nameKey).bind(12, w);
  auto row = s->step();
  if (!row.ok()) return row.error();
  if (!*row) return Error("query returned no row");
  Failures f;
  auto nowMs = s->integer(0);
  auto count = s->integer(1);
  auto everywhere = s->integer(4);
  if (!nowMs.ok()) return nowMs.error();
  if (!count.ok()) return count.error();
  if (!everywhere.ok()) return everywhere.error();
  f.nowMs = *nowMs;
  f.addressFailures = *count;
  f.nameFailuresEverywhere = *everywhere;
  if (perAddress > 0 && !s->isNull(2)) {
    auto at = s->integer(2);
    if (!at.ok()) return at.error();
    f.addressFreeAtMs = *at + w;
  }
  if (perName > 0 && !s->isNull(3)) {
    auto at = s->integer(3);
    if (!at.ok()) return at.error();
    f.nameFreeAtMs = *at + w;
  }
  return f;
}

Status Shared::recordLoginFailure(const std::string& address, const std::string& nameKey, bool known, int perName,
                                  size_t unknownNames, std::chrono::milliseconds window) {
  auto conn = acquire(*state_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, sql("INSERT INTO floe_login_failures (address, name_key, known, at_ms)"
                                    " VALUES (?, ?, ?, {NOW})"));
  if (!s.ok()) return s.error();
  s->bind(1, address).bind(2, nameKey).bind(3, known ? "true" : "false");
  FLOE_TRY(s->exec());
  // More than a limit's worth of one name never changes an answer.
  auto trim = Stmt::prepare(*conn,
                            "DELETE FROM floe_login_failures WHERE address = ? AND name_key = ? AND id NOT IN"
                            " (SELECT id FROM floe_login_failures WHERE address = ? AND name_key = ?"
                            "  ORDER BY at_ms DESC, id DESC LIMIT ?)");
  if (!trim.ok()) return trim.error();
  trim->bind(1, address)
      .bind(2, nameKey)
      .bind(3, address)
      .bind(4, nameKey)
      .bind(5, static_cast<int64_t>(std::max(perName, 1)));
  FLOE_TRY(trim->exec());
  if (known) return okStatus();
  // Names that do not exist replace each other per address, oldest first,
  // and never push out the counts of names that exist.
  auto oldest = Stmt::prepare(*conn,
                              sql("DELETE FROM floe_login_failures WHERE address = ? AND NOT known AND name_key IN"
                                  " (SELECT name_key FROM floe_login_failures WHERE address = ? AND NOT known"
                                  "  GROUP BY name_key ORDER BY MIN(at_ms) DESC, name_key OFFSET ?)"));
  if (!oldest.ok()) return oldest.error();
  oldest->bind(1, address).bind(2, address).bind(3, static_cast<int64_t>(unknownNames));
  (void)window;
  return oldest->exec();
}

Status Shared::clearLoginFailures(const std::string& address, const std::string& nameKey) {
  auto conn = acquire(*state_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, "DELETE FROM floe_login_failures WHERE address = ? AND name_key = ? AND known");
  if (!s.ok()) return s.error();
  s->bind(1, address).bind(2, nameKey);
  return s->exec();
}

// ---- leases ----

Result<Shared::Lease> Shared::takeLease(const std::string& name, std::chrono::milliseconds ttl) {
  auto conn = acquire(*state_);
  if (!conn.ok()) return conn.error();
  // One statement: a free or expired lease is taken, this server's own is
  // renewed, another server's live one is left alone (no row comes back).
  auto s = Stmt::prepare(*conn, sql("INSERT INTO floe_leases AS l (name, holder, expires_ms) VALUES (?, ?, {NOW} + ?)"
                                    " ON CONFLICT (name) DO UPDATE SET holder = excluded.holder,"
                                    " expires_ms = excluded.expires_ms"
                                    " WHERE l.holder = excluded.holder OR l.expires_ms < {NOW}"
                                    " RETURNING last_run_ms, {NOW}"));
  if (!s.ok()) return s.error();
  s->bind(1, name).bind(2, instance_).bind(3, static_cast<int64_t>(ttl.count()));
  auto row = s->step();
  if (!row.ok()) return row.error();
  Lease l;
  if (!*row) return l;
  auto last = s->integer(0);
  auto nowMs = s->integer(1);
  if (!last.ok()) return last.error();
  if (!nowMs.ok()) return nowMs.error();
  l.held = true;
  l.lastRunMs = *last;
  l.nowMs = *nowMs;
  return l;
}

Status Shared::leaseRan(const std::string& name) {
  auto conn = acquire(*state_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, sql("UPDATE floe_leases SET last_run_ms = {NOW} WHERE name = ? AND holder = ?"));
  if (!s.ok()) return s.error();
  s->bind(1, name).bind(2, instance_);
  return s->exec();
}

Status Shared::releaseLease(const std::string& name) {
  auto conn = acquire(*state_);
  if (!conn.ok()) return conn.error();
  // The row stays (with when its pass last ran), free for the next taker.
  auto s = Stmt::prepare(*conn, "UPDATE floe_leases SET expires_ms = 0 WHERE name = ? AND holder = ?");
  if (!s.ok()) return s.error();
  s->bind(1, name).bind(2, instance_);
  return s->exec();
}

Result<std::string> Shared::leaseHolder(const std::string& name) {
  auto conn = acquire(*state_);
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, sql("SELECT holder FROM floe_leases WHERE name = ? AND expires_ms >= {NOW}"));
  if (!s.ok()) return s.error();
  s->bind(1, name);
  auto row = s->step();
  if (!row.ok()) return row.error();
  if (!*row) return std::string();
  return s->text(0);
}

// ---- owners ----

Result<std::string> Shared::ownerOf(const std::string& clientID) {
  auto conn = acquire(db_.pool());
  if (!conn.ok()) return conn.error();
  auto claim = Stmt::prepare(*conn,
                             "INSERT INTO floe_client_owners (client_id, instance_id) VALUES (?, ?)"
                             " ON CONFLICT DO NOTHING");
  if (!claim.ok()) return claim.error();
  claim->bind(1, clientID).bind(2, instance_);
  FLOE_TRY(claim->exec());
  auto s = Stmt::prepare(*conn, "SELECT instance_id FROM floe_client_owners WHERE client_id = ?");
  if (!s.ok()) return s.error();
  s->bind(1, clientID);
  auto row = s->step();
  if (!row.ok()) return row.error();
  if (!*row) return instance_;  // the client went meanwhile
  return s->text(0);
}

Result<std::string> Shared::recordedOwner(const std::string& clientID) {
  auto conn = acquire(db_.pool());
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, "SELECT instance_id FROM floe_client_owners WHERE client_id = ?");
  if (!s.ok()) return s.error();
  s->bind(1, clientID);
  auto row = s->step();
  if (!row.ok()) return row.error();
  if (!*row) return std::string();
  return s->text(0);
}

Result<std::string> Shared::urlOf(const std::string& instance) {
  auto conn = acquire(db_.pool());
  if (!conn.ok()) return conn.error();
  auto s = Stmt::prepare(*conn, "SELECT url FROM floe_instances WHERE instance_id = ?");
  if (!s.ok()) return s.error();
  s->bind(1, instance);
  auto row = s->step();
  if (!row.ok()) return row.error();
  if (!*row) return std::string();
  return s->text(0);
}

}  // namespace floe::db
