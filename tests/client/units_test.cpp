// Pure pieces of floesend: URL joining, query and path escaping, the
// negotiation body, name and time forms.
#include <gtest/gtest.h>

#include <regex>

#include "client/client.h"
#include "client/urls.h"

namespace floe::client {
namespace {

// Compares the client's text builders with literal strings, and checks that one client method
// refuses malformed names. The negotiation and stream URLs run from a table; the status URL and
// the JSON body are compared whole, so key order and escaping count byte by byte. The time forms
// read the clock, so they are matched against patterns instead. That test also changes TZ for the
// whole process, which is why it removes the variable at its end.
TEST(Urls, NegotiationAndStreamJoinWithoutDoubledSlashes) {
  struct Case {
    const char* server;
    const char* uploadURL;
    const char* negotiation;
    const char* stream;
  } cases[] = {
      {"http://h:8080", "/upload-stream/c1", "http://h:8080/upload", "http://h:8080/upload-stream/c1"},
      {"http://h:8080/", "/upload-stream/c1", "http://h:8080/upload", "http://h:8080/upload-stream/c1"},
      {"http://h:8080//", "/upload-stream/c1", "http://h:8080//upload", "http://h:8080/upload-stream/c1"},
      {"http://h:8080", "upload-stream/c1", "http://h:8080/upload", "http://h:8080/upload-stream/c1"},
      {"http://h/base", "/upload-stream/c1", "http://h/base/upload", "http://h/base/upload-stream/c1"},
      // The upload path is a path: bytes a path cannot carry are percent-encoded.
      {"http://h", "/upload-stream/my client", "http://h/upload", "http://h/upload-stream/my%20client"},
      {"http://h", "/upload-stream/a%b?c#d", "http://h/upload", "http://h/upload-stream/a%25b%3Fc%23d"},
      {"http://h", "/upload-stream/k\xc3\xa4se", "http://h/upload", "http://h/upload-stream/k%C3%A4se"},
      {"http://h", "/upload-stream/a-b_c.d~e@f:g+h", "http://h/upload", "http://h/upload-stream/a-b_c.d~e@f:g+h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(negotiationURL(c.server), c.negotiation) << c.server;
    // In "a%b?c#d" a bare "?" or "#" would end the path early, and a bare "%" would read as the
    // start of an escape, so all three are encoded.
    EXPECT_EQ(streamURL(c.server, c.uploadURL), c.stream) << c.server << " " << c.uploadURL;
  }
}

TEST(Urls, StatusKeepsServerURLAndEscapesTheIdButNeverCarriesTheKey) {
  EXPECT_EQ(statusURL("http://h:8080", "client1"), "http://h:8080/status?client_id=client1");
  // A trailing "/" stays; the server redirects "//status" to "/status".
  EXPECT_EQ(statusURL("http://h:8080/", "c"), "http://h:8080//status?client_id=c");
  EXPECT_EQ(statusURL("http://h", "my client&x=y"), "http://h/status?client_id=my+client%26x%3Dy");
  EXPECT_EQ(queryEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(queryEscape("\xc3\xa4\n"), "%C3%A4%0A");
}

TEST(NegotiationBody, KeysSortedAndHtmlCharactersEscaped) {
  UploadRequest r;
  r.APIKey = "k<&>";
  // An empty base snapshot is still written as "", not left out of the body.
  r.BaseSnapshot = "";
  r.ClientID = "client1";
  r.Compressed = true;
  r.DatasetName = "tank/data";
  // Larger than 32 bits can hold, and expected as plain digits without an exponent.
  r.EstimatedSize = 123456789012;
  r.Incremental = false;
  r.Timestamp = "2025-03-07T14:05:09+01:00";
  EXPECT_EQ(encodeUploadRequest(r),
            R"({"api_key":"k\u003c\u0026\u003e","base_snapshot":"","client_id":"client1","compressed":true,)"
            R"("dataset_name":"tank/data","estimated_size":123456789012,"incremental":false,)"
            R"("timestamp":"2025-03-07T14:05:09+01:00"})");

  r.BaseSnapshot = "tank/data#backup_2025-03-07_14:05:09";
  r.Incremental = true;
  r.Compressed = false;
  r.APIKey = "quote\"back\\slash";
  EXPECT_EQ(encodeUploadRequest(r),
            R"({"api_key":"quote\"back\\slash","base_snapshot":"tank/data#backup_2025-03-07_14:05:09",)"
            R"("client_id":"client1","compressed":false,"dataset_name":"tank/data","estimated_size":123456789012,)"
            R"("incremental":true,"timestamp":"2025-03-07T14:05:09+01:00"})");
}

TEST(Bookmarks, SnapshotNameMustHoldExactlyOneAt) {
  Config config;
  config.ClientID = "c";
  config.ServerURL = "http://h";
  config.LocalDataset = "tank/data";
  Client client(config);
  for (const char* name : {"tank/data@a@b", "tank/data", ""}) {
    Status s = client.CreateBookmark(SnapshotInfo{name, 0});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), std::string("invalid snapshot name format: ") + name);
  }
}

TEST(TimeForms, SnapshotNameAndTimestampFollowTheLocalZone) {
  setenv("TZ", "UTC", 1);
  // The C library may keep the zone it read earlier; tzset makes it read TZ again after each
  // change.
  tzset();
  EXPECT_TRUE(std::regex_match(snapshotNameNow(), std::regex(R"(backup_\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d)")))
      << snapshotNameNow();
  // An offset of zero is written as "Z", not "+00:00".
  EXPECT_TRUE(std::regex_match(timestampNow(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << timestampNow();
  setenv("TZ", "XYZ-05:30", 1);  // 5:30 east of UTC
  tzset();
  EXPECT_TRUE(std::regex_match(timestampNow(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+05:30)")))
      << timestampNow();
  // POSIX zone strings count hours west of UTC as positive, so "+03" here must come out as
  // "-03:00".
  setenv("TZ", "XYZ+03", 1);
  tzset();
  EXPECT_TRUE(std::regex_match(timestampNow(), std::regex(R"(.*T\d\d:\d\d:\d\d-03:00)"))) << timestampNow();
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace floe::client
