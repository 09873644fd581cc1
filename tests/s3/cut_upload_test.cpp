// A client whose connection is reset in the middle of an S3 upload: floekeep
// gives the upload up at once (parts in flight cancelled, the multipart
// upload aborted), so the same dataset can be backed up again right away.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <random>

#include "common/crypto.h"
#include "s3_test_util.h"
#include "server/db/database.h"
#include "support/harness.h"
#include "support/s3server.h"

using namespace floe;
using namespace floe::testing;

namespace {

constexpr size_t MiB = 1024 * 1024;

// A send stream's BEGIN record (what the server peeks at before storing).
std::string beginRecord(uint64_t toguid) {
  std::string s(312, '\0');
  auto put = [&](size_t off, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) s[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(8, 0x2F5BACBACull, 8);
  put(16, 1, 8);
  put(32, 2, 4);
  put(40, toguid, 8);
  std::string name = "pool/src@s1";
  std::copy(name.begin(), name.end(), s.begin() + 56);
  return s;
}

std::string noise(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

class S3CutUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    s3_ = std::make_unique<S3Server>();
    bucket_ = uniqueBucket("cut");
    ServerOptions o;
    o.workDir = work_.path();
    o.env = s3_->serverEnv(bucket_);
    o.env["ZFS_STANDIN_ROOT"] = work_.file("zfs");
    server_ = std::make_unique<FloekeepServer>(o);
    auto db = NewDatabase(work_.file("zfs-backup.db"));
    ASSERT_TRUE(db.ok()) << db.error().message();
    ClientConfig c;
    c.ClientID = "cl";
    c.APIKey = hashAPIKey("key");
    c.MaxSizeBytes = int64_t{1} << 40;
    c.Dataset = "tank/backups/cl";
    c.Enabled = true;
    c.StorageType = "s3";
    ASSERT_TRUE((*db)->SaveClient(c).ok());
  }
  void TearDown() override {
    if (HasFailure() && server_) std::cerr << "floekeep's log:\n" << server_->log() << "\n";
    server_.reset();
  }

  std::string negotiate() {
    nlohmann::json req = {{"client_id", "cl"}, {"api_key", "key"}, {"dataset_name", "pool/src"},
                          {"compressed", false}, {"estimated_size", 50 * MiB}};
    auto res = httpPost(server_->url("/upload"), req.dump(), {"Content-Type: application/json"});
    EXPECT_EQ(res.status, 200) << res.body;
    auto j = nlohmann::json::parse(res.body, nullptr, false);
    return j.is_object() && j.contains("storage_key") ? j["storage_key"].get<std::string>() : "";
  }

  TempDir work_;
  std::unique_ptr<S3Server> s3_;
  std::string bucket_;
  std::unique_ptr<FloekeepServer> server_;
};

// Reset (RST) or closed (FIN) at 60 %, with a length or chunked as floesend
// sends it: the failed upload is logged at once and the dataset is free.
TEST_F(S3CutUpload, ACutConnectionEndsTheUploadAtOnce) {
  struct Case {
    const char* name;
    bool reset, chunked;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{{"reset, with a length", true, false},
                                         {"reset, chunked", true, true},
                                         {"closed, chunked", false, true}}) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string key = negotiate();
    ASSERT_FALSE(key.empty());
    const size_t total = 50 * MiB;
    std::string body = beginRecord(7) + noise(total - 312, n);
    std::string head = "POST /upload-stream/cl HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: key\r\nX-Storage-Key: " + key +
                       "\r\nX-Compressed: false\r\nX-Dataset-Name: pool/src\r\n" +
                       (c.chunked ? std::string("Transfer-Encoding: chunked\r\n\r\n")
                                  : "Content-Length: " + std::to_string(total) + "\r\n\r\n");
    std::string sent = head;
    std::string part = body.substr(0, total * 6 / 10);
    if (c.chunked) {
      for (size_t at = 0; at < part.size(); at += 1 << 20) {
        std::string piece = part.substr(at, 1 << 20);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        sent += size + piece + "\r\n";
      }
    } else {
      sent += part;
    }

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    for (size_t off = 0; off < sent.size();) {
      ssize_t w = send(fd, sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(w, 0);
      off += static_cast<size_t>(w);
    }
    // Let the server take what was sent (several parts go to the store), then
    // cut: a linger of 0 sends RST, as a link that broke would end.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (c.reset) {
      linger lg{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    size_t logged = 0;
    for (size_t at = 0; (at = server_->log().find("Error uploading to S3", at)) != std::string::npos; ++at) ++logged;
    auto cut = std::chrono::steady_clock::now();
    close(fd);

    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() - cut < std::chrono::seconds(10)) {
      size_t now = 0;
      for (size_t at = 0; (at = server_->log().find("Error uploading to S3", at)) != std::string::npos; ++at) ++now;
      seen = now > logged;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(seen) << "no failed upload logged";
    auto ended = std::chrono::steady_clock::now() - cut;
    EXPECT_LT(ended, std::chrono::seconds(2))
        << "the upload ended " << std::chrono::duration_cast<std::chrono::milliseconds>(ended).count()
        << " ms after the cut";

    // The dataset is free at once: a new negotiation and its stream go through.
    const std::string again = negotiate();
    ASSERT_FALSE(again.empty());
    HttpRequest r;
    r.method = "POST";
    r.url = server_->url("/upload-stream/cl");
    r.body = beginRecord(8) + noise(3 * MiB, 100 + n);
    r.headers = {"X-API-Key: key", "X-Storage-Key: " + again, "X-Compressed: false", "X-Dataset-Name: pool/src"};
    auto res = http(r);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(pendingUploads(*s3_, bucket_), 0) << "the cut upload was aborted";
    EXPECT_EQ(objectCount(*s3_, bucket_), n);
  }
}

}  // namespace
