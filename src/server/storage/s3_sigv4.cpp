#include "server/storage/s3_sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>

#include "common/encoding.h"
#include "common/strings.h"

namespace floe::s3 {

std::string sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return hexEncode(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

namespace {
EVP_MD_CTX* mdCtx(void* p) { return static_cast<EVP_MD_CTX*>(p); }
}  // namespace

Md5::Md5() : ctx_(EVP_MD_CTX_new()) { reset(); }
Md5::~Md5() { EVP_MD_CTX_free(mdCtx(ctx_)); }
void Md5::reset() { EVP_DigestInit_ex(mdCtx(ctx_), EVP_md5(), nullptr); }
void Md5::update(std::string_view data) { EVP_DigestUpdate(mdCtx(ctx_), data.data(), data.size()); }
std::string Md5::base64() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(mdCtx(ctx_), md, &len);
  return base64Encode(std::string_view(reinterpret_cast<char*>(md), len));
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(mdCtx(ctx_), EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(mdCtx(ctx_)); }
void Sha256::update(std::string_view data) { EVP_DigestUpdate(mdCtx(ctx_), data.data(), data.size()); }
std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(mdCtx(ctx_), md, &len);
  return hexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

std::string base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string md5Base64(std::string_view data) {
  Md5 m;
  m.update(data);
  return m.base64();
}

// Returns the raw digest bytes, not hex, because signV4 feeds each result in as the next key. The
// explicit length keeps zero bytes inside the digest.
std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string uriEncode(std::string_view s, bool keepSlash) { return percentEncode(s, keepSlash ? "/" : ""); }

std::string canonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(uriEncode(k, false), uriEncode(v, false));
  // Sorting follows encoding because the signature is defined over the order of the encoded names,
  // with ties broken by encoded value.
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

// Trimmed, with inner runs of blanks folded to one.
static std::string canonicalHeaderValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A blank run is written only once a later character arrives, which drops leading and trailing
    // runs: "  a \t b " becomes "a b".
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

Signature signV4(const SigningRequest& req, const std::string& accessKey, const std::string& secretKey,
                 const std::string& region, const std::string& amzDate, const std::string& service) {
  std::vector<std::pair<std::string, std::string>> hs;
  for (const auto& [k, v] : req.headers) hs.emplace_back(toLower(k), canonicalHeaderValue(v));
  // The stable sort keeps repeated names in the caller's order, so their joined values follow that
  // order too.
  std::stable_sort(hs.begin(), hs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Repeated names are joined with commas, as the HTTP layer would.
  std::vector<std::pair<std::string, std::string>> merged;
  for (auto& h : hs) {
    if (!merged.empty() && merged.back().first == h.first) {
      merged.back().second += "," + h.second;
    } else {
      merged.push_back(std::move(h));
    }
  }

  Signature s;
  std::string canonicalHeaders;
  for (const auto& [k, v] : merged) {
    canonicalHeaders += k + ":" + v + "\n";
    if (!s.signedHeaders.empty()) s.signedHeaders += ';';
    s.signedHeaders += k;
  }
  // The path and payload hash go in exactly as given, so the caller must have encoded the path
  // already. Each header line ends in a newline, and the extra one leaves the required empty line
  // before the signed names.
  s.canonicalRequest = req.method + "\n" + req.canonicalUri + "\n" + canonicalQuery(req.query) + "\n" +
                       canonicalHeaders + "\n" + s.signedHeaders + "\n" + req.payloadHash;

  std::string date = amzDate.substr(0, 8);
  std::string scope = date + "/" + region + "/" + service + "/aws4_request";
  s.stringToSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + sha256Hex(s.canonicalRequest);

  // Each step keys the next, which ties the final key to one day, region and service.
  std::string k = hmacSha256("AWS4" + secretKey, date);
  k = hmacSha256(k, region);
  k = hmacSha256(k, service);
  k = hmacSha256(k, "aws4_request");
  s.signature = hexEncode(hmacSha256(k, s.stringToSign));
  s.authorization = "AWS4-HMAC-SHA256 Credential=" + accessKey + "/" + scope + ", SignedHeaders=" + s.signedHeaders +
                    ", Signature=" + s.signature;
  return s;
}

// Uses UTC; the first eight characters are the day that signV4 cuts out for the scope.
std::string amzDateNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace floe::s3
