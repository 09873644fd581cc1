// The catalogue, shared by all request threads: registered clients, stored
// snapshots, administrator accounts and their sessions. It lives in one
// SQLite file (the embedded default) or in a PostgreSQL database that several
// servers share; both hold the same tables and run the same queries (see
// driver.h).
//
// Every operation runs its SQL with its values bound as parameters and
// returns the engine's own error text unchanged. Reads of one record give
// std::nullopt (and no error) when no row matches; list reads give an empty
// vector. Records returned belong to the caller; nothing is cached.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"

namespace floe {

// Keep counts reported to the client; columns keep_hourly..keep_monthly.
struct RotationPolicy {
  int64_t KeepHourly = 0;
  int64_t KeepDaily = 0;
  int64_t KeepWeekly = 0;
  int64_t KeepMonthly = 0;
  int64_t KeepLast = 0;  // the newest N, beside the periods; column keep_last
};

// A registered backup client. APIKey holds the SHA-256 hex of the key, never
// the key itself.
struct ClientConfig {
  std::string ClientID;
  std::string APIKey;
  int64_t MaxSizeBytes = 0;
  std::string Dataset;
  bool Enabled = false;
  std::string StorageType;
  std::optional<floe::RotationPolicy> RotationPolicy;  // absent: four NULL keep columns
  // The client's own retention floor, raising the server's MIN_RETENTION
  // (never lowering it); none: the server's.
  std::optional<int64_t> MinRetentionSeconds;
};

// One stored snapshot stream.
struct SnapshotMetadata {
  std::string ClientID;
  std::string SnapshotID;
  ZonedTime Timestamp;       // written in its own offset, read back with it
  int64_t SizeBytes = 0;
  std::string DatasetName;
  std::string StorageKey;    // object name, or DATASET@NAME for local storage
  std::string StorageType;   // "s3" marks an object in the bucket
  bool Compressed = false;
  bool Incremental = false;
  std::string BaseSnapshot;  // "" for a full stream
  // "lz4" or "zstd" for a compressed stream ("" when not compressed). Rows
  // written before the codec was recorded hold NULL and read as "lz4" when
  // compressed, the only codec there was.
  std::string Codec;
  // From the stream's BEGIN record; absent on rows recorded before they were kept.
  std::optional<uint64_t> ToGuid;    // the stored snapshot's guid
  std::optional<uint64_t> FromGuid;  // the base's guid; 0 for a full stream
  std::string ToName;                // the sender's DATASET@SNAPSHOT
  int64_t RowID = 0;                 // record order (read only; set by the database)
  // Hex SHA-256 of the stored bytes as they streamed in; "" on rows recorded
  // before digests were kept.
  std::string Sha256;
  bool Raw = false;                      // a raw (encrypted) send stream
  std::optional<int64_t> EstimatedSize;  // what the client's dry run said the stream would take
  // The catalogue generation the stream was written under (the stream's own
  // record carries the same); none on rows recorded before it was kept.
  std::optional<int64_t> Generation;
  // Verification: when the stored stream was last read back and what it
  // gave. Result "" never verified, "ok", or "damaged: WHY" / "missing: WHY".
  std::optional<ZonedTime> VerifiedAt;
  std::string VerifyResult;
  // The first phase of a deletion has run: the record is no longer listed,
  // restorable or a base; its data is being deleted (read only).
  bool Deleting = false;

  bool damaged() const { return !VerifyResult.empty() && VerifyResult != "ok"; }
};

// What the chain rules, admission and retention read of a record, and no
// more: a long history loads in a fraction of the time whole records take.
// The fields mean what they mean in SnapshotMetadata.
struct ChainRow {
  int64_t RowID = 0;
  std::string SnapshotID;
  ZonedTime Timestamp;
  int64_t Time = 0;  // the same, seconds since the epoch
  int64_t SizeBytes = 0;
  std::string DatasetName;
  std::string StorageKey;
  std::string StorageType;
  bool Compressed = false;
  std::string Codec;  // "" when not compressed
  bool Incremental = false;
  std::optional<uint64_t> ToGuid;
  std::optional<uint64_t> FromGuid;
  bool Raw = false;
  std::optional<int64_t> EstimatedSize;
  bool Damaged = false;  // failed its last verification
};

// Who this catalogue is, as the streams it wrote say: a random identity made
// with the catalogue, and a generation counted up by every upload it admits.
// Data in a store that carries another identity, or a generation this
// catalogue has not reached, was not written by this catalogue as it stands.
struct CatalogueIdentity {
  std::string ID;
  int64_t Generation = 0;
};

// An administrator account.
struct Admin {
  int64_t ID = 0;
  std::string Username;
  std::string PasswordHash;  // hashAPIKey(password)
  std::string Role;
  ZonedTime CreatedAt;
  ZonedTime UpdatedAt;
};

// An upload that was cut and can be continued: what the first attempt knew
// of its stream, and where its store stood (`Checkpoint`: the store's own
// form, for a store that resumes from an offset; empty for one that keeps
// its partial state itself, such as `zfs recv -s`). At most one per client
// and dataset.
struct ResumableUpload {
  std::string ClientID;
  std::string DatasetName;
  std::string StorageKey;
  std::string StorageType;
  std::string Codec;  // wire name: "none", "lz4", "zstd"
  std::optional<uint64_t> ToGuid, FromGuid;
  std::string ToName;
  bool Raw = false;
  std::string BaseSnapshot;
  std::optional<int64_t> EstimatedSize;
  int64_t Generation = 0;
  std::string Checkpoint;
  ZonedTime CreatedAt;
  ZonedTime UpdatedAt;
};

// One login session. Session tokens are secrets: the table keeps only their
// SHA-256 hex, so Token here is that digest, not the cookie's value.
struct AdminSession {
  int64_t ID = 0;
  int64_t AdminID = 0;
  std::string Token;
  ZonedTime ExpiresAt;
  ZonedTime CreatedAt;
};

// One client's figures for monitoring, read in one query.
struct ClientFigures {
  std::string ClientID;
  int64_t MaxSizeBytes = 0;
  int64_t SnapshotCount = 0;
  int64_t UsedBytes = 0;                 // as GetClientUsage sums it
  std::optional<ZonedTime> LastBackup;   // the newest snapshot's time; none without snapshots
  int64_t DamagedCount = 0;              // last verification found damage or nothing
  int64_t UnverifiedCount = 0;           // never verified
  std::optional<ZonedTime> OldestVerification;  // the earliest last verification of a verified snapshot
  std::optional<ZonedTime> CreatedAt;    // when the client was registered
};

// Which records a listing holds: every field left empty matches all.
struct SnapshotFilter {
  std::string ClientID;
  std::string Dataset;
};

// The records of one dataset of a client.
struct DatasetFigures {
  std::string Dataset;
  int64_t SnapshotCount = 0;
  int64_t UsedBytes = 0;
};

class Database {
 public:
  struct Pool;
  explicit Database(std::unique_ptr<Pool> pool);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Closes every connection; the first close error is returned.
  Status Close();
  // Whether the database answers: a query on a pooled connection, and the
  // same on a connection opened afresh, which fails once the file at the
  // path is gone or unreadable (pooled connections may still read a file
  // that has been removed or replaced).
  Status Ping();
  // Whether the catalogue can be shared by several servers (PostgreSQL):
  // then upload locks, slots, keys, login throttling and background duties
  // are kept in it too (server/db/shared.h).
  bool shared() const;
  // Where the catalogue is, without secrets (a URL's password left out).
  std::string describe() const;
  // The connections, for the catalogue's other tables (server/db/shared.h,
  // the copy between catalogues).
  Pool& pool() { return *pool_; }

  // ---- start-up records ----
  // Seeds "client1" from the key when the clients table is empty and the key is not "".
  Status CreateDefaultClient(const std::string& apiKey, const std::string& storageType = "s3");
  // Seeds "admin" from the password when the admins table is empty and the password is not "".
  Status CreateDefaultAdmin(const std::string& password);
  // Deletes sessions whose expiry lies strictly before now (compared as instants).
  Status CleanExpiredSessions();

  // ---- clients ----
  Result<std::optional<ClientConfig>> GetClient(const std::string& clientID);
  Result<std::vector<ClientConfig>> GetAllClients();  // storage order
  // Insert, or update in place on the same client_id (created_at and the
  // snapshot rows stay).
  Status SaveClient(const ClientConfig& client);
  Status DeleteClient(const std::string& clientID);  // cascades to its snapshots

  // ---- the catalogue's identity ----
  Result<CatalogueIdentity> GetCatalogueIdentity();
  // Counts the generation up and returns the new value: the generation of
  // one upload about to write into a store.
  Result<int64_t> NextGeneration();
  // Raises the generation to at least `generation` (a rebuild that recorded
  // streams written under later generations of this catalogue).
  Status RaiseGeneration(int64_t generation);

  // ---- snapshots ----
  // Reads list records being deleted only where they say so; "newest" is
  // always the last recorded (the largest row id), never the latest clock.
  Status SaveSnapshot(const SnapshotMetadata& snapshot);
  Result<std::vector<SnapshotMetadata>> GetSnapshotsByClient(const std::string& clientID);  // newest first
  Result<std::vector<SnapshotMetadata>> GetOldestSnapshots(const std::string& clientID, int64_t limit);
  // The client's records as the chain rules read them, in record order
  // (oldest first).
  Result<std::vector<ChainRow>> GetChainRows(const std::string& clientID);
  // The client's listed records of these row ids, in record order; ids it
  // does not hold are left out.
  Result<std::vector<SnapshotMetadata>> GetSnapshotsByRowIDs(const std::string& clientID,
                                                             const std::vector<int64_t>& rowIDs);
  // The client's newest record (rotation never selects it), or none.
  Result<std::optional<SnapshotMetadata>> GetNewestSnapshot(const std::string& clientID);
  Result<std::optional<SnapshotMetadata>> GetSnapshotByID(const std::string& clientID,
                                                          const std::string& snapshotID);
  Result<std::vector<SnapshotMetadata>> GetAllSnapshots();  // newest first
  // A page of records, newest first: the client's ("" for every client's),
  // of one dataset ("" for all), below the row id `before` (0: from the
  // newest), at most `limit`.
  Result<std::vector<SnapshotMetadata>> GetSnapshotsPage(const std::string& clientID, const std::string& dataset,
                                                         int64_t before, int64_t limit);
  // How many records such a listing holds in all (the same filters).
  Result<int64_t> CountSnapshots(const std::string& clientID, const std::string& dataset);
  // Of these storage keys, those a record names (any state): lets the sweep
  // match a store's listing with the catalogue without loading every record.
  Result<std::vector<std::string>> RecordedKeys(const std::vector<std::string>& keys);
  // Every record, those being deleted too (the start-up check and
  // `catalogue check` compare them with the stores).
  Result<std::vector<SnapshotMetadata>> GetAllSnapshotsWithDeleting();
  Status DeleteSnapshot(const std::string& clientID, const std::string& snapshotID);
  // The first phase of a deletion: the record stays until its data is gone.
  Status MarkSnapshotDeleting(const std::string& clientID, const std::string& snapshotID);
  // The same for several records in one transaction: all are marked or none.
  Status MarkSnapshotsDeleting(const std::string& clientID, const std::vector<std::string>& snapshotIDs);
  // Several records removed in one transaction: all or none.
  Status DeleteSnapshots(const std::string& clientID, const std::vector<std::string>& snapshotIDs);
  // Records whose deletion was begun and not finished (oldest first).
  Result<std::vector<SnapshotMetadata>> GetDeletingSnapshots();
  // Records never verified or last verified before `before`, those never
  // verified first, then the longest unverified (at most `limit`).
  Result<std::vector<SnapshotMetadata>> GetSnapshotsDueForVerification(SysTime before, int64_t limit);
  // Verification results.
  Status RecordVerification(const std::string& clientID, const std::string& snapshotID, SysTime at,
                            const std::string& result);
  // Sets the digest of a record stored before digests were kept, once a
  // verification has read it whole.
  Status SetSnapshotDigest(const std::string& clientID, const std::string& snapshotID, const std::string& sha256);
  Result<int64_t> GetClientUsage(const std::string& clientID);  // 0 without snapshots
  Result<std::vector<ClientFigures>> GetClientFigures();          // every client, by id
  // The same figures of one client; none when it is not registered.
  Result<std::optional<ClientFigures>> GetClientFiguresOf(const std::string& clientID);
  Result<int64_t> GetClientCount();
  // The datasets the client's records are of, by name.
  Result<std::vector<DatasetFigures>> GetClientDatasets(const std::string& clientID);
  // A page of the records the filter matches, newest first: those recorded
  // before the record `beforeRowID` (none: from the newest), at most `limit`
  // (none: all of them).
  Result<std::vector<SnapshotMetadata>> GetSnapshotsPage(const SnapshotFilter& filter,
                                                         std::optional<int64_t> beforeRowID,
                                                         std::optional<int64_t> limit);
  Result<int64_t> CountSnapshots(const SnapshotFilter& filter);
  Result<int64_t> GetTotalSnapshotCount();
  Result<int64_t> GetTotalStorageUsed();

  // ---- resumable uploads ----
  // Insert, or replace the one of the same client and dataset.
  Status SaveResumable(const ResumableUpload& upload);
  // Only the checkpoint and the time it moved.
  Status UpdateResumableCheckpoint(const std::string& clientID, const std::string& datasetName,
                                   const std::string& checkpoint);
  Result<std::optional<ResumableUpload>> GetResumable(const std::string& clientID, const std::string& datasetName);
  Result<std::vector<ResumableUpload>> GetAllResumables();
  Status DeleteResumable(const std::string& clientID, const std::string& datasetName);

  // ---- administrators ----
  Status CreateAdmin(const std::string& username, const std::string& passwordHash, const std::string& role);
  Result<std::optional<Admin>> GetAdminByUsername(const std::string& username);
  Result<std::optional<Admin>> GetAdminByID(int64_t id);
  Result<std::vector<Admin>> GetAllAdmins();  // ascending id
  Status DeleteAdmin(int64_t id);             // cascades to its sessions
  Status UpdateAdminPassword(int64_t id, const std::string& passwordHash);

  // ---- sessions ----
  // `token` is always the value the browser holds; it is hashed here before it
  // is stored, looked up or deleted.
  Status CreateSession(int64_t adminID, const std::string& token, SysTime expiresAt);
  Result<std::optional<AdminSession>> GetSessionByToken(const std::string& token);
  Status DeleteSession(const std::string& token);

 private:
  std::unique_ptr<Pool> pool_;
};

// Opens the catalogue at `location` and creates missing tables and columns:
// a PostgreSQL URL (postgresql://USER:PASSWORD@HOST:PORT/DBNAME?...) or a
// SQLite file's path (optionally written sqlite:PATH; the first connection
// is made here to enable foreign keys).
Result<std::unique_ptr<Database>> NewDatabase(const std::string& location);

}  // namespace floe
