#include "metrics/server_metrics.h"

#include "common/log.h"
#include "common/strings.h"

namespace floe::metrics {

ServerMetrics& server() {
  static ServerMetrics* m = [] {
    Registry& r = global();
    // Upload durations from a tenth of a second to about three hours.
    std::vector<double> durations = {0.1, 0.5, 1, 5, 15, 30, 60, 300, 900, 1800, 3600, 10800};
    auto* s = new ServerMetrics{
        r.counter("floekeep_uploads_total", "Upload streams by storage backend and result (success or failure).",
                  {"backend", "result"}),
        r.counter("floekeep_upload_received_bytes_total", "Bytes of upload bodies received, by storage backend.",
                  {"backend"}),
        r.histogram("floekeep_upload_duration_seconds", "Time from the start of an upload body to its stored end.",
                    durations, {"backend"}),
        r.counter("floekeep_rotations_total", "Rotation runs that deleted snapshots, by storage backend.",
                  {"backend"}),
        r.counter("floekeep_rotation_deleted_snapshots_total", "Snapshots deleted by rotation, by storage backend.",
                  {"backend"}),
        r.counter("floekeep_rotation_reclaimed_bytes_total", "Recorded bytes freed by rotation, by storage backend.",
                  {"backend"}),
        r.gauge("floekeep_client_used_bytes", "Bytes recorded for the client's stored snapshots.", {"client"}),
        r.gauge("floekeep_client_quota_bytes", "The client's quota in bytes.", {"client"}),
        r.gauge("floekeep_client_snapshots", "Snapshots stored for the client.", {"client"}),
        r.gauge("floekeep_client_last_backup_timestamp_seconds",
                "Unix time of the client's newest stored snapshot (only clients that have one).", {"client"}),
        r.gauge("floekeep_uploads_in_progress", "Upload streams being received right now."),
        r.gauge("floekeep_http_open_connections", "Open HTTP connections."),
        r.counter("floekeep_http_requests_total", "HTTP requests by route and status class.", {"route", "code"}),
        r.gauge("floekeep_build_info", "Always 1; the version of the running server is its label.", {"version"}),
        r.counter("floekeep_unrecorded_removed_total",
                  "Stored streams no record named that this catalogue had written, removed past the age floor.",
                  {"backend"}),
        r.counter("floekeep_unrecorded_kept_total",
                  "Times a stored stream no record names was found and kept (not this catalogue's, or too young).",
                  {"backend"}),
        r.gauge("floekeep_unrecorded_streams",
                "Stored streams no record names, found and kept by the last sweep.", {"backend"}),
        r.gauge("floekeep_catalogue_older_than_store",
                "1 when the store holds streams of this catalogue newer than the catalogue itself (nothing is removed)."),
        r.counter("floekeep_verifications_total", "Stored streams read back and checked, by result.", {"result"}),
        r.counter("floekeep_refusals_total",
                  "Refused negotiations and upload streams, by stage, reason and client (\"\" for an unknown name).",
                  {"stage", "reason", "client"}),
        r.gauge("floekeep_client_created_timestamp_seconds", "Unix time the client was registered.", {"client"}),
        r.counter("floekeep_retention_conflicts_total",
                  "Restore points a client's policy keeps that its quota deleted.", {"client"}),
        r.gauge("floekeep_client_damaged_snapshots",
                "The client's snapshots whose last verification found them damaged or missing.", {"client"}),
        r.gauge("floekeep_client_unverified_snapshots", "The client's snapshots never verified yet.", {"client"}),
        r.gauge("floekeep_client_oldest_verification_timestamp_seconds",
                "Unix time of the oldest last verification among the client's verified snapshots.", {"client"}),
    };
    s->buildInfo.with({FLOE_VERSION}).set(1);
    return s;
  }();
  return *m;
}

std::string refusalReason(int status, const std::string& message) {
  auto has = [&](const char* text) { return message.find(text) != std::string::npos; };
  switch (status) {
    case 401:
    case 404:
      return "auth";
    case 429:
      return "throttled";
    case 503:
      return "busy";
    case 413:
      return "quota";
    case 409:
      return has("Full backup required") ? "full_required" : "busy";
    case 403:
      return has("Quota exceeded") ? "quota" : "auth";
    case 400:
      return has("Quota") ? "quota" : "invalid_stream";
    default:
      return status >= 500 ? "store" : "invalid_stream";
  }
}

// 404 gives "4xx". Grouping keeps the label to six possible values, "other" included.
std::string statusClass(int status) {
  if (status < 100 || status > 599) return "other";
  return std::to_string(status / 100) + "xx";
}

std::string uploadOutcomeLine(const UploadOutcome& o) {
  double mib = static_cast<double>(o.bytes) / (1024.0 * 1024.0);
  // 10485760 bytes in 4 seconds are 10 MiB, logged as 2.50MiB/s; a zero duration gives rate 0
  // instead of a division by zero.
  double rate = o.seconds > 0 ? mib / o.seconds : 0;
  std::string line = strf("upload: client=%s dataset=%s backend=%s bytes=%lld duration=%.3fs rate=%.2fMiB/s result=%s",
                          quote(o.client).c_str(), quote(o.dataset).c_str(), o.backend.c_str(),
                          static_cast<long long>(o.bytes), o.seconds, rate, o.success ? "success" : "failure");
  if (!o.success) line += " error=" + quote(o.error);
  return line;
}

void recordUpload(const UploadOutcome& o) {
  ServerMetrics& m = server();
  m.uploads.with({o.backend, o.success ? "success" : "failure"}).inc();
  // with() creates the child, so skipping zero keeps a backend that has received nothing out of
  // this family.
  if (o.bytes > 0) m.receivedBytes.with({o.backend}).inc(static_cast<double>(o.bytes));
  // Failed uploads are timed as well, so the histogram's count covers both results.
  m.uploadDuration.with({o.backend}).observe(o.seconds);
  log::line(uploadOutcomeLine(o));
}

}  // namespace floe::metrics
