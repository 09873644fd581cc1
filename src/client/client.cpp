// The backup run, the upload negotiation and stream, and the status query.
#include "client/client.h"

#include <curl/curl.h>
#include <fcntl.h>

#include <memory>
#include <mutex>
#include <thread>

#include "client/body_pipeline.h"
#include "client/http_client.h"
#include "client/output.h"
#include "client/retry.h"
#include "client/urls.h"
#include "common/json.h"
#include "common/strings.h"
#include "common/zfs.h"

namespace floe::client {

std::string encodeUploadRequest(const UploadRequest& req) {
  using json::Value;
  Value::Object fields = {{"api_key", Value(req.APIKey)}};
  if (!req.BaseGuid.empty()) fields.push_back({"base_guid", Value(req.BaseGuid)});
  fields.push_back({"base_snapshot", Value(req.BaseSnapshot)});
  fields.push_back({"client_id", Value(req.ClientID)});
  if (!req.Codec.empty()) fields.push_back({"codec", Value(req.Codec)});
  fields.push_back({"compressed", Value(req.Compressed)});
  fields.push_back({"dataset_name", Value(req.DatasetName)});
  fields.push_back({"estimated_size", Value(static_cast<long long>(req.EstimatedSize))});
  if (req.FullEstimatedSize) {
    fields.push_back({"full_estimated_size", Value(static_cast<long long>(*req.FullEstimatedSize))});
  }
  fields.push_back({"incremental", Value(req.Incremental)});
  if (req.Raw) fields.push_back({"raw", Value(true)});
  fields.push_back({"timestamp", Value(req.Timestamp)});
  return json::encodeCompact(Value::record(std::move(fields)));
}

Result<SnapshotResult> Client::CreateAndSend() {
  std::string base = GetLastBookmark();
  Result<SnapshotInfo> snap = CreateSnapshot();
  if (!snap.ok()) return snap.error().wrap("failed to create snapshot");

  bool full = base.empty();
  mayBeStored_ = false;
  Status s;
  if (!base.empty()) {
    out::print(strf("→ Found previous backup, doing INCREMENTAL from %s...\n", base.c_str()));
    s = SendIncrementalHTTP(*snap, base, &full);
  } else {
    out::print("→ No previous backup found, doing FULL backup...\n");
    s = SendIncrementalHTTP(*snap, "");
  }
  if (!s.ok()) {
    // Nothing of this run reached the store: its snapshot would only hold
    // space on the pool. One the server may have stored stays.
    if (!mayBeStored_) discardSnapshot(*snap);
    return s.error().wrap(full ? "failed to send snapshot" : "failed to send incremental");
  }

  Status b = CreateBookmark(*snap);
  if (!b.ok()) {
    out::print(strf("Warning: failed to create bookmark: %s\n", b.error().message().c_str()));
  } else {
    PruneSnapshots();
  }
  return SnapshotResult{full, *snap};
}

int64_t Client::estimatedSize(const SnapshotInfo& snapshot, const std::string& base) {
  // `used` is the space the snapshot holds alone, which for a fresh snapshot
  // is close to nothing; the dry run tells what the stream will carry, which
  // is what the server's quota admission has to judge.
  Result<int64_t> size = zfs::sendSize(snapshot.Name, base, raw_);
  if (size.ok()) return *size;
  return snapshot.Used;
}

namespace {

// The stream was refused before anything was stored because the server does
// not hold its base (or could only take it by destroying stored backups).
bool refusedForBase(const Status& s) { return s.error().is(ErrorCode::kHttpStatus) && s.error().httpStatus() == 409; }

}  // namespace

Status Client::SendIncrementalHTTP(const SnapshotInfo& snapshot, const std::string& base, bool* sentFull) {
  if (sentFull) *sentFull = base.empty();
  Retrier retry(config_.RetryMaxTime, config_.RetryMaxWait);
  std::string sendBase = base;
  for (;;) {
    retryAfter_.clear();
    refusalMessage_.clear();
    bool full = sendBase.empty();
    Status sent = negotiateAndSend(snapshot, sendBase, full);
    if (full && sentFull) *sentFull = true;
    if (sent.ok()) return sent;
    if (refusedForBase(sent) && !sendBase.empty() && !full) {
      // The server no longer holds the base (it refused the stream before
      // storing anything): the snapshot is sent whole under a new negotiation.
      std::string why = sent.error().message();
      while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
      out::print("→ Server refused the incremental stream, a FULL backup is needed (" + why + ")\n");
      out::print("→ Sending the whole snapshot instead...\n");
      sendBase.clear();
      if (sentFull) *sentFull = true;
      continue;
    }
    // A busy server, or one that could not be reached: nothing was stored,
    // and a storage key is good for one stream only, so the whole exchange
    // is tried again, negotiation first.
    std::optional<std::chrono::milliseconds> wait = retry.next(sent.error(), retryAfter_);
    if (!wait) return sent;
    out::print("→ " + Retrier::describe(sent.error(), refusalMessage_) + "; retrying in " + Retrier::shown(*wait) +
               "\n");
    std::this_thread::sleep_for(*wait);
  }
}

Status Client::negotiateAndSend(const SnapshotInfo& snapshot, const std::string& base, bool& sentFull) {
  UploadRequest req;
  req.APIKey = config_.APIKey;
  req.BaseSnapshot = base;
  req.ClientID = config_.ClientID;
  req.Compressed = compressing();
  if (compressing() && config_.Zstd) req.Codec = codecWireName(StreamCodec::kZstd);
  req.Raw = raw_;
  req.DatasetName = config_.LocalDataset;
  req.EstimatedSize = estimatedSize(snapshot, base);
  req.Incremental = !base.empty();
  req.Timestamp = timestampNow();
  if (!base.empty()) {
    // Without the guid the server cannot check the base at negotiation; the
    // upload itself still tells it (the stream names its base).
    Result<uint64_t> g = zfs::guid(base);
    if (g.ok()) req.BaseGuid = std::to_string(*g);
    req.FullEstimatedSize = estimatedSize(snapshot, "");
  }

  // The body's "api_key" is where the negotiation reads it; the header is
  // what every other request carries.
  Result<HttpReply> reply = http_.postJSON(negotiationURL(config_.ServerURL), encodeUploadRequest(req),
                                           {{"X-API-Key", config_.APIKey}});
  if (!reply.ok()) return reply.error().wrap("failed to request upload");
  retryAfter_ = reply->retryAfter;

  bool success = false, fullRequired = false;
  std::string message, uploadURL, uploadMethod, storageKey, fullReason;
  // The codecs the server accepts; a server that names none takes LZ4 only.
  bool zstdOffered = false;
  json::Nested codecs = [&](const nlohmann::json& v) -> Status {
    if (!v.is_array()) return okStatus();
    for (const auto& item : v) {
      if (item.is_string() && item.get<std::string>() == "zstd") zstdOffered = true;
    }
    return okStatus();
  };
  Status d = json::decode(reply->body, {{"success", &success},
                                        {"message", &message},
                                        {"upload_url", &uploadURL},
                                        {"upload_method", &uploadMethod},
                                        {"storage_key", &storageKey},
                                        {"codecs", codecs},
                                        {"full_required", &fullRequired},
                                        {"full_required_reason", &fullReason}});
  if (!d.ok()) {
    // A refusal from a layer that answers in text (a proxy, the listener
    // at its connection limit) is still a refusal with a status.
    if (reply->status != 200) {
      refusalMessage_ = serverMessage(reply->status, reply->body);
      return Error("upload not authorized: " + refusal(reply->status, reply->body), ErrorCode::kHttpStatus,
                   static_cast<int>(reply->status));
    }
    return d.error().wrap("failed to decode response");
  }
  if (!success) {
    refusalMessage_ = message;
    // The status names the kind of refusal (401, 403, 503 …), the message its reason.
    std::string why = reply->status == 200 ? message : refusal(reply->status, reply->body);
    return Error("upload not authorized: " + why, ErrorCode::kHttpStatus, static_cast<int>(reply->status));
  }

  std::string sendBase = base;
  if (fullRequired && !base.empty()) {
    // The storage key handed out is the full's; the snapshot just made is
    // sent whole, and its bookmark becomes the base of the next run.
    out::print(strf("→ Server requires a FULL backup (%s); sending the whole snapshot instead\n",
                    fullReason.c_str()));
    sendBase.clear();
    sentFull = true;
  }
  out::print("→ Upload authorized\n");
  out::print(strf("  Method: %s\n", uploadMethod.c_str()));
  out::print(strf("  Storage key: %s\n", storageKey.c_str()));
  // zstd only when asked for and offered; LZ4 otherwise when compressing.
  StreamCodec codec = !compressing()                ? StreamCodec::kNone
                      : config_.Zstd && zstdOffered ? StreamCodec::kZstd
                                                    : StreamCodec::kLz4;
  return streamToServer(snapshot, sendBase, uploadURL, storageKey, codec);
}

namespace {

Status checkURL(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return Error("out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Error(strf("parse %s: %s", quote(url).c_str(), curl_url_strerror(rc)));
  return okStatus();
}

// Stops the send process unless the producer has already begun reaping it;
// the two never touch the child at the same time.
class SendGuard {
 public:
  explicit SendGuard(ChildOutputStream& stream) : stream_(stream) {}
  Status finish() {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
    return stream_.close();
  }
  void stop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!finished_) stream_.child().kill();
  }

 private:
  ChildOutputStream& stream_;
  std::mutex mu_;
  bool finished_ = false;
};

}  // namespace

Status Client::streamToServer(const SnapshotInfo& snapshot, const std::string& base, const std::string& uploadURL,
                              const std::string& storageKey, StreamCodec codec) {
  out::print("→ Streaming snapshot to server...\n");
  auto started = zfs::send(snapshot.Name, base, raw_);
  if (!started.ok()) return started.error().wrap("failed to start zfs send");
  ChildOutputStream& stream = **started;
  // A larger pipe lets the send run ahead in big pieces; the default 64 KiB
  // costs a system call per small write. Failing to enlarge it is harmless.
  (void)fcntl(stream.child().stdoutPipe().get(), F_SETPIPE_SZ, 1 << 20);

  if (codec == StreamCodec::kZstd) {
    out::print(strf("  Compressing with zstd (level %d)...\n", config_.ZstdLevel));
  } else if (codec == StreamCodec::kLz4) {
    if (config_.Zstd) out::print("  The server does not accept zstd; using LZ4\n");
    out::print("  Compressing with LZ4...\n");
  } else if (raw_ && config_.Compress) {
    // Its blocks are compressed and encrypted already: more compression
    // would only cost time.
    out::print("  Not compressing the raw stream (set COMPRESS to compress it anyway)\n");
  }
  std::string url = streamURL(config_.ServerURL, uploadURL);
  out::print(strf("  Streaming to: %s\n", url.c_str()));

  std::vector<HeaderField> headers = {
      {"X-Api-Key", config_.APIKey},
      {"X-Storage-Key", storageKey},
      {"X-Dataset-Name", config_.LocalDataset},
      {"X-Compressed", std::string(compressedHeader(codec))},
      {"X-Incremental", base.empty() ? "false" : "true"},
  };
  if (!base.empty()) headers.push_back({"X-Base-Snapshot", base});
  if (raw_) headers.push_back({"X-Raw", "true"});
  // Beside X-Compressed, which a server that knows only LZ4 reads alone.
  if (!compressionHeader(codec).empty()) headers.push_back({"X-Compression", std::string(compressionHeader(codec))});
  headers.push_back({"Content-Type", "application/octet-stream"});
  Status valid = checkURL(url);
  if (valid.ok()) valid = checkHeaders(headers);
  if (!valid.ok()) {
    stream.child().kill();
    return valid.error().wrap("failed to create request");
  }

  SendGuard guard(stream);
  BodyOptions options;
  options.codec = codec;
  options.threads = config_.CompressThreads;
  options.zstdLevel = config_.ZstdLevel;
  BodyPipeline pipeline(stream, options, [&guard] { return guard.finish(); });
  pipeline.start();
  Result<HttpReply> reply = [&] {
    out::Progress progress("Sent", config_.BandwidthLimit);
    return http_.postStream(
        url, headers,
        [&pipeline](char* buf, size_t cap, size_t& written) {
          return pipeline.read(buf, cap, written) != BodyPipeline::ReadState::kAbort;
        },
        [&progress](uint64_t sent) { progress.update(sent); });
  }();
  // The transfer is over one way or another: the producer must not wait for
  // a reader any more, and a send nobody will read is stopped (after a
  // complete body the producer has already reaped it).
  pipeline.cancel();
  guard.stop();
  pipeline.join();

  if (!reply.ok()) {
    // A whole body whose answer was lost may have been stored.
    if (pipeline.ended()) mayBeStored_ = true;
    // A body cut short because the send failed is that failure, not the
    // transport's.
    const auto& sent = pipeline.sendStatus();
    if (sent && !sent->ok()) return sent->error().wrap("zfs send failed");
    if (pipeline.producerError()) return pipeline.producerError()->wrap("zfs send failed");
    return reply.error().wrap("failed to upload");
  }
  // A stored stream is answered 200; the answer may still fail to read.
  if (reply->status == 200) mayBeStored_ = true;
  if (reply->status != 200) {
    retryAfter_ = reply->retryAfter;
    refusalMessage_ = serverMessage(reply->status, reply->body);
    return Error(strf("upload failed with status %ld: ", reply->status) + refusalMessage_, ErrorCode::kHttpStatus,
                 static_cast<int>(reply->status));
  }
  Status sendResult = pipeline.sendStatus() ? *pipeline.sendStatus() : guard.finish();
  if (!sendResult.ok()) return sendResult.error().wrap("zfs send failed");
  if (pipeline.producerError()) return pipeline.producerError()->wrap("zfs send failed");

  bool success = false;
  std::string message;
  int64_t size = 0;
  Status d = json::decode(reply->body, {{"success", &success}, {"message", &message}, {"size", &size}});
  if (!d.ok()) return d.error().wrap("failed to decode response");
  if (!success) return Error("upload failed: " + message);

  out::print("✓ Snapshot uploaded successfully!\n");
  out::print(strf("  Size: %.2f MB\n", static_cast<double>(size) / 1048576.0));
  return okStatus();
}

Status Client::GetStatus() {
  Result<HttpReply> reply = http_.getSmall(statusURL(config_.ServerURL, config_.ClientID),
                                           {{"X-API-Key", config_.APIKey}});
  if (!reply.ok()) return reply.error().wrap("failed to get status");
  if (reply->status != 200) {
    return Error("status check failed: " + refusal(reply->status, reply->body), ErrorCode::kHttpStatus,
                 static_cast<int>(reply->status));
  }

  bool success = false;
  int64_t totalSnapshots = 0, usedBytes = 0, maxBytes = 0;
  double percentUsed = 0;
  std::string storageType;
  Status d = json::decode(reply->body, {{"success", &success},
                                        {"total_snapshots", &totalSnapshots},
                                        {"used_bytes", &usedBytes},
                                        {"max_bytes", &maxBytes},
                                        {"percent_used", &percentUsed},
                                        {"storage_type", &storageType}});
  if (!d.ok()) return d.error().wrap("failed to decode status");
  if (!success) return Error("status check failed");

  constexpr double kGiB = 1073741824.0;
  out::print("\n=== Server Status ===\n");
  out::print(strf("Storage Type: %s\n", storageType.c_str()));
  out::print(strf("Total Snapshots: %lld\n", static_cast<long long>(totalSnapshots)));
  out::print(strf("Used: %.2f GB / %.2f GB (%.1f%%)\n", static_cast<double>(usedBytes) / kGiB,
                  static_cast<double>(maxBytes) / kGiB, percentUsed));
  return okStatus();
}

}  // namespace floe::client
