#include "restore/restore_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "server/storage/s3_backend.h"

namespace floe::testing {

// Port 0 from the zeroed address lets the kernel pick a free port, which getsockname reads back.
// The thread starts last because serve() uses the listening socket.
CuttingRelay::CuttingRelay(int targetPort, size_t limit) : targetPort_(targetPort), limit_(limit) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  ::listen(listenFd_, 16);
  thread_ = std::thread([this] { serve(); });
}

// The join must come before the close, since serve() still polls listenFd_. Its polls time out
// after 100 ms, so an idle relay notices stop_ soon.
CuttingRelay::~CuttingRelay() {
  stop_ = true;
  thread_.join();
  ::close(listenFd_);
}

void CuttingRelay::serve() {
  // One connection at a time is all floesend uses.
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int client = ::accept(listenFd_, nullptr, nullptr);
    if (client < 0) continue;
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(targetPort_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(client);
      ::close(server);
      continue;
    }
    // Counted per connection, so a client that reconnects gets the full limit again.
    size_t passed = 0;
    std::vector<char> buf(65536);
    bool open = true;
    while (open && !stop_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 100) <= 0) continue;
      // A hangup or error also sets revents; the read then returns 0 or less and ends the
      // connection.
      if (fds[0].revents) {
        ssize_t n = ::read(client, buf.data(), buf.size());
        if (n <= 0 || ::write(server, buf.data(), static_cast<size_t>(n)) != n) open = false;
      }
      if (open && fds[1].revents) {
        // Reading no more than the remaining budget makes the cut exact: with a limit of 200000
        // and full reads, three of 65536 leave 3392 for the last. The loop ends once passed
        // reaches limit_, so the subtraction cannot wrap.
        ssize_t n = ::read(server, buf.data(), std::min(buf.size(), limit_ - passed));
        if (n <= 0 || ::write(client, buf.data(), static_cast<size_t>(n)) != n) open = false;
        passed += n > 0 ? static_cast<size_t>(n) : 0;
        if (passed >= limit_) open = false;
      }
    }
    ::close(client);
    ::close(server);
  }
}

namespace {

// Keeps a reference, so the string must outlive the reader. At the end of the string it returns 0.
class StringSource : public Reader {
 public:
  explicit StringSource(const std::string& s) : s_(s) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  const std::string& s_;
  size_t pos_ = 0;
};

}  // namespace

struct Bucket::Impl {
  std::unique_ptr<S3Backend> backend;
};

Bucket::Bucket(const S3Server& s3, const std::string& bucket) : impl_(std::make_unique<Impl>()) {
  auto b = NewS3Backend(s3.endpoint(), s3.accessKey(), s3.secretKey(), bucket, false);
  EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().message());
  if (b.ok()) impl_->backend = std::move(b).value();
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Bucket::~Bucket() = default;

// A failed download gives an empty string; a read that fails midway gives the bytes gathered so
// far. Both also fail the test.
std::string Bucket::get(const std::string& key) {
  auto r = impl_->backend->Download(key);
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return "";
  std::string out;
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = (*r)->read(buf.data(), buf.size());
    EXPECT_TRUE(n.ok());
    if (!n.ok() || *n == 0) break;
    out.append(buf.data(), *n);
  }
  (void)(*r)->close();
  return out;
}

void Bucket::put(const std::string& key, const std::string& bytes) {
  StringSource src(bytes);
  Status st = impl_->backend->Upload(key, src, static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message());
}

void Bucket::remove(const std::string& key) {
  Status st = impl_->backend->Delete(key);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message());
}

}  // namespace floe::testing
