// The metric families of floekeep and the one place that accounts for an
// upload's outcome: its counters, its histogram and its log line.
#pragma once

#include <cstdint>
#include <string>

#include "metrics/metrics.h"

namespace floe::metrics {

struct ServerMetrics {
  Family<Counter>& uploads;            // {backend, result}
  Family<Counter>& receivedBytes;      // {backend}
  Family<Histogram>& uploadDuration;   // {backend}
  Family<Counter>& rotations;          // {backend}: rotation runs that deleted something
  Family<Counter>& rotatedSnapshots;   // {backend}
  Family<Counter>& reclaimedBytes;     // {backend}
  Family<Gauge>& clientUsedBytes;      // {client}
  Family<Gauge>& clientQuotaBytes;     // {client}
  Family<Gauge>& clientSnapshots;      // {client}
  Family<Gauge>& clientLastBackup;     // {client}, Unix seconds
  Family<Gauge>& uploadsInProgress;
  Family<Gauge>& openConnections;
  Family<Counter>& httpRequests;       // {route, code}
  Family<Gauge>& buildInfo;            // {version}
  // What crashes left behind: unrecorded streams removed by the leftover rule
  // and those it kept (reported, never deleted), by backend.
  Family<Counter>& unrecordedRemoved;  // {backend}
  Family<Counter>& unrecordedKept;     // {backend}
  // Set by the last sweep: unrecorded streams it found and kept, and whether
  // the store showed this catalogue to be older than what it holds.
  Family<Gauge>& unrecordedStreams;    // {backend}
  Family<Gauge>& catalogueOlderThanStore;
  // Verification: streams read back by result ("ok", "damaged", "missing"),
  // and per client what the last verifications found.
  Family<Counter>& verifications;           // {result}
  // Refused negotiations and upload streams by stage ("negotiation",
  // "upload") and reason ("quota", "auth", "throttled", "full_required",
  // "busy", "invalid_stream", "store"), per registered client ("" for a
  // name no client has: junk names never make series of their own).
  Family<Counter>& refusals;                // {stage, reason, client}
  // When each client was registered (Unix seconds), so a client that never
  // stored a first backup is alerted on too.
  Family<Gauge>& clientCreated;             // {client}
  // Retention: policy points the quota deleted (the quota wins down to the floor).
  Family<Counter>& retentionConflicts;      // {client}
  Family<Gauge>& clientDamagedSnapshots;    // {client}
  Family<Gauge>& clientUnverifiedSnapshots; // {client}: never verified
  Family<Gauge>& clientOldestVerification;  // {client}, Unix seconds: the longest-unverified snapshot's last verification
};

// The families, registered in global() at first use.
ServerMetrics& server();

// The reason a refusal is counted under, from its status and message.
std::string refusalReason(int status, const std::string& message);

// "2xx" for 200..299 and so on; "other" outside 100..599.
std::string statusClass(int status);

struct UploadOutcome {
  std::string client;
  std::string dataset;
  std::string backend;  // "s3" or "local"
  int64_t bytes = 0;    // bytes of the request body taken in
  double seconds = 0;   // from the first body byte to the stored (or failed) end
  bool success = false;
  std::string error;    // why it failed; "" on success
};

// The one line that tells what happened to an upload:
//   upload: client="c1" dataset="tank/data" backend=local bytes=2000000
//   duration=0.52s rate=3.67MiB/s result=success
// (one line; a failure adds error="…"). Names and errors are quoted with
// escapes, so no value can break the line or forge another.
std::string uploadOutcomeLine(const UploadOutcome& o);

// Counts the upload in the metrics and writes its line to the log.
void recordUpload(const UploadOutcome& o);

}  // namespace floe::metrics
