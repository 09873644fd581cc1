// AWS Signature Version 4 for S3 requests with static credentials.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/encoding.h"

namespace floe::s3 {

std::string sha256Hex(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);  // raw bytes
using floe::hexEncode;

// Digests computed piece by piece while a body is read, so that a part's
// checksum is ready when the part is: Content-MD5 (base64 of the MD5) lets
// the store refuse a body damaged on the way even when it is not signed.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(std::string_view data);
  std::string base64();  // ends this digest; reset() starts the next
  void reset();

 private:
  void* ctx_;
};

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string hex();  // ends this digest

 private:
  void* ctx_;
};

std::string base64Encode(std::string_view bytes);
std::string md5Base64(std::string_view data);

// RFC 3986 percent-encoding: unreserved characters kept, every other byte as
// %XX in upper-case hex; with keepSlash the path separators stay as they are.
std::string uriEncode(std::string_view s, bool keepSlash);

// The payload hash S3 accepts when the body is not signed (TLS protects it).
inline constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct SigningRequest {
  std::string method;
  std::string canonicalUri;  // already encoded, e.g. "/bucket/a%20b"
  // Raw (unencoded) query parameters; "?uploads" is {"uploads", ""}.
  std::vector<std::pair<std::string, std::string>> query;
  // Headers to sign (any case; host, x-amz-date and x-amz-content-sha256 among them).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payloadHash;
};

struct Signature {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signedHeaders;  // "host;x-amz-content-sha256;x-amz-date"
  std::string signature;      // 64 hex digits
  std::string authorization;  // the Authorization header value
};

// amzDate is "YYYYMMDDTHHMMSSZ"; the scope date is its first eight characters.
Signature signV4(const SigningRequest& req, const std::string& accessKey, const std::string& secretKey,
                 const std::string& region, const std::string& amzDate, const std::string& service = "s3");

// The canonical query string: names and values encoded, sorted, "name=value" joined by "&".
std::string canonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);

// Current UTC time as "YYYYMMDDTHHMMSSZ".
std::string amzDateNow();

}  // namespace floe::s3
