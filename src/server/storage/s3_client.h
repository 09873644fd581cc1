// A small S3 client of our own on libcurl: path-style requests signed with
// AWS Signature Version 4 and static credentials, the handful of operations the
// backend needs, and a bounded pool of keep-alive connections shared by all
// threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/io.h"

namespace floe::s3 {

// Limits of the connection pool; the defaults are the ones the server uses.
struct TransportOptions {
  size_t maxIdleConnections = 10;  // kept open between requests, for all threads together
  long maxIdleSeconds = 90;        // an idle connection older than this is closed
  std::string caFile;              // CA bundle for the store's certificate; "" trusts the system's
  std::string region;              // signing region of every bucket; "" asks the store per bucket
  // Timeouts toward the store (0: none). A request whose transfer moves no
  // byte for stallSeconds fails, however long it runs in total.
  long connectTimeoutMs = 0;
  long stallSeconds = 0;
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string header(std::string_view lowerName) const;
};

class HandlePool;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // endpoint is a host name or host:port (no scheme, no path).
  static Result<std::shared_ptr<Client>> create(const std::string& endpoint, const std::string& accessKey,
                                                const std::string& secretKey, bool useSSL,
                                                TransportOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The bucket's region from GetBucketLocation, asked once per bucket.
  Result<std::string> bucketRegion(const std::string& bucket);

  // HeadBucket: false on 404. With `limitMs`, the request (not a region
  // lookup before it) must end within that long.
  Result<bool> bucketExists(const std::string& bucket, long limitMs = 0);
  Status createBucket(const std::string& bucket);
  Status putObject(const std::string& bucket, const std::string& key, std::string_view body,
                   const std::string& contentType);
  Result<std::string> createMultipartUpload(const std::string& bucket, const std::string& key,
                                            const std::string& contentType);
  // Returns the part's ETag.
  Result<std::string> uploadPart(const std::string& bucket, const std::string& key, const std::string& uploadId,
                                 int partNumber, std::string_view body);
  Status completeMultipartUpload(const std::string& bucket, const std::string& key, const std::string& uploadId,
                                 const std::vector<std::string>& etags);
  Status abortMultipartUpload(const std::string& bucket, const std::string& key, const std::string& uploadId);
  Result<int64_t> headObject(const std::string& bucket, const std::string& key);
  Status deleteObject(const std::string& bucket, const std::string& key);
  // The GET is made by the first read; the stream never holds more than a few MiB.
  Result<std::unique_ptr<ReadCloser>> getObject(const std::string& bucket, const std::string& key);

  size_t idleConnections() const;  // what the pool holds right now
  // Until cleared (0), every request must end within `ms` of this call: for
  // the checks at start-up, which must not wait forever on a store that
  // accepts connections and never answers.
  void limitRequestsFor(long ms);
  const std::string& hostHeader() const { return host_; }

  struct Request {
    std::string method;
    std::string bucket;
    std::string key;
    std::vector<std::pair<std::string, std::string>> query;
    std::vector<std::pair<std::string, std::string>> headers;  // signed along with host and x-amz-*
    std::string_view body;
    long limitMs = 0;  // the request must end within this long; 0: no limit of its own
  };
  // Receives the body of a 2xx answer as it arrives; false aborts the transfer.
  struct Sink {
    virtual ~Sink() = default;
    virtual bool write(const char* data, size_t n) = 0;
    virtual bool cancelled() = 0;
  };
  // A transport failure is an error; any HTTP status comes back as a Response.
  Result<Response> perform(const Request& req, Sink* sink = nullptr);
  Result<Response> performSigned(const Request& req, const std::string& region, Sink* sink);

 private:
  Result<std::string> bucketRegion(const std::string& bucket, Sink* cancelFrom);
  Client() = default;

  std::string scheme_, host_, accessKey_, secretKey_;
  std::string caFile_, fixedRegion_;
  bool ssl_ = false;
  std::unique_ptr<HandlePool> pool_;
  TransportOptions options_;
  std::atomic<int64_t> requestsEndBy_{0};  // steady clock, in ms; 0: no limit
  std::mutex regionMu_;
  std::map<std::string, std::string> regions_;
};

// "Code: Message" from an S3 error answer; answers without a body (HEAD) get a
// code from their status.
Error storeError(const Response& resp, bool objectRequest);

// Local-name lookups in the store's XML (namespaces vary between stores).
std::string xmlText(std::string_view xml, std::string_view localName);
std::string xmlUnescape(std::string_view s);

// Checks that a name can be used as a bucket in a path-style URL.
Status validBucketName(const std::string& bucket);
Status validObjectName(const std::string& key);

}  // namespace floe::s3
