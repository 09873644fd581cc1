// The signer against AWS's published S3 header-signing examples, and the
// encoding rules where S3 clients usually go wrong.
#include <gtest/gtest.h>

#include "server/storage/s3_client.h"
#include "server/storage/s3_sigv4.h"

using namespace floe::s3;

namespace {

// AWS's documented example account, bucket and moment.
const std::string kExampleAccess = "AKIAIOSFODNN7EXAMPLE";
const std::string kExampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

SigningRequest exampleRequest(std::string uri, std::vector<std::pair<std::string, std::string>> query) {
  SigningRequest r;
  r.method = "GET";
  r.canonicalUri = std::move(uri);
  r.query = std::move(query);
  r.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
               {"x-amz-content-sha256", kEmptySha},
               {"x-amz-date", "20130524T000000Z"}};
  r.payloadHash = kEmptySha;
  return r;
}

}  // namespace

TEST(SigV4, PublishedExamples) {
  struct Case {
    const char* name;
    SigningRequest req;
    std::string signedHeaders, signature;
  };
  auto withRange = exampleRequest("/test.txt", {});
  withRange.headers.emplace_back("Range", "bytes=0-9");
  std::vector<Case> cases = {
      {"object with range", withRange, "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"valueless sub-resource", exampleRequest("/", {{"lifecycle", ""}}), "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      // given out of order on purpose: the signer sorts
      {"sorted query", exampleRequest("/", {{"prefix", "J"}, {"max-keys", "2"}}),
       "host;x-amz-content-sha256;x-amz-date", "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    Signature s = signV4(c.req, kExampleAccess, kExampleSecret, "us-east-1", "20130524T000000Z");
    EXPECT_EQ(s.signedHeaders, c.signedHeaders) << c.name;
    EXPECT_EQ(s.signature, c.signature) << c.name << "\n" << s.canonicalRequest;
    EXPECT_EQ(s.authorization, "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                               "SignedHeaders=" + c.signedHeaders + ", Signature=" + c.signature)
        << c.name;
  }
}

TEST(SigV4, CanonicalForms) {
  auto r = exampleRequest("/", {{"lifecycle", ""}});
  EXPECT_NE(signV4(r, kExampleAccess, kExampleSecret, "us-east-1", "20130524T000000Z").canonicalRequest.find(
                "\n/\nlifecycle=\n"),
            std::string::npos);

  // Header values trimmed with inner blanks folded; names lower-cased.
  auto a = exampleRequest("/k", {});
  auto b = a;
  a.headers.emplace_back("X-Amz-Meta-Note", "  two   words ");
  b.headers.emplace_back("x-amz-meta-note", "two words");
  EXPECT_EQ(signV4(a, kExampleAccess, kExampleSecret, "us-east-1", "20130524T000000Z").signature,
            signV4(b, kExampleAccess, kExampleSecret, "us-east-1", "20130524T000000Z").signature);

  // Query names and values encoded before sorting; blank is %20, never +.
  EXPECT_EQ(canonicalQuery({{"b", "x y"}, {"a+", "1/2"}, {"A", "~"}}), "A=~&a%2B=1%2F2&b=x%20y");
}

TEST(SigV4, UriEncoding) {
  struct Case {
    std::string in, path, component;
  };
  std::vector<Case> cases = {
      {"plain-._~09AZaz", "plain-._~09AZaz", "plain-._~09AZaz"},
      {"a b", "a%20b", "a%20b"},
      {"deep/er/path", "deep/er/path", "deep%2Fer%2Fpath"},
      {"c+d@e:f", "c%2Bd%40e%3Af", "c%2Bd%40e%3Af"},
      {"100%", "100%25", "100%25"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9", "%C3%A9t%C3%A9"},
      {"q?x=1&y#z", "q%3Fx%3D1%26y%23z", "q%3Fx%3D1%26y%23z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uriEncode(c.in, true), c.path) << c.in;
    EXPECT_EQ(uriEncode(c.in, false), c.component) << c.in;
  }
}

TEST(SigV4, Digests) {
  EXPECT_EQ(sha256Hex(""), kEmptySha);
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2
  EXPECT_EQ(hexEncode(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(S3Xml, LocalNamesAndEntities) {
  EXPECT_EQ(xmlText("<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>The specified key does not "
                    "exist.</Message></Error>",
                    "Message"),
            "The specified key does not exist.");
  EXPECT_EQ(xmlText("<s3:Result xmlns:s3=\"x\"><s3:ETag>&quot;abc&quot;</s3:ETag></s3:Result>", "ETag"), "\"abc\"");
  EXPECT_EQ(xmlText("<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"/>", "LocationConstraint"),
            "");
  EXPECT_EQ(xmlText("<LocationConstraint>eu-central-1</LocationConstraint>", "LocationConstraint"), "eu-central-1");
  // A longer name that starts with the wanted one is a different element.
  EXPECT_EQ(xmlText("<UploadIdMarker>no</UploadIdMarker><UploadId>yes</UploadId>", "UploadId"), "yes");
}

TEST(S3Errors, StoreCodeAndMessage) {
  Response r;
  r.status = 404;
  r.body = "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message></Error>";
  EXPECT_EQ(storeError(r, true).message(), "NoSuchKey: The specified key does not exist.");
  Response head;  // HEAD answers carry no body
  head.status = 404;
  EXPECT_EQ(storeError(head, true).message(), "NoSuchKey: The specified key does not exist.");
  EXPECT_EQ(storeError(head, false).message(), "NoSuchBucket: The specified bucket does not exist.");
  head.status = 500;
  EXPECT_EQ(storeError(head, true).message(), "UnexpectedStatus: HTTP status 500");
}

TEST(S3Client, EndpointForms) {
  struct Case {
    const char* endpoint;
    bool ok;
    const char* host;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:9000", true, "127.0.0.1:9000"},
      {"s3.example.com", true, "s3.example.com"},
      {"s3.example.com:443", true, "s3.example.com"},  // the default port stays out of Host
      {"[::1]:9000", true, "[::1]:9000"},
      {"https://s3.example.com", false, ""},
      {"http://127.0.0.1:9000", false, ""},
      {"s3.example.com/bucket", false, ""},
      {"host:99999", false, ""},
      {"host:", false, ""},
      {"", false, ""},
      {"evil.com@127.0.0.1", false, ""},
  };
  for (const auto& c : cases) {
    auto r = Client::create(c.endpoint, "a", "b", true);
    EXPECT_EQ(r.ok(), c.ok) << c.endpoint;
    if (r.ok()) {
      EXPECT_EQ((*r)->hostHeader(), c.host) << c.endpoint;
    }
  }
}
