// In-memory request and reply for testing handlers and the multiplexer
// without a socket.
#pragma once

#include <string>

#include "server/http/http.h"

namespace floe::http::testing {

class FakeRequest : public Request {
 public:
  // `target` as on the request line: "/a%20b?x=1".
  explicit FakeRequest(std::string target, std::string method = "GET", std::string body = "") : body_(std::move(body)) {
    method_ = std::move(method);
    target_ = target;
    size_t q = target.find('?');
    if (q != std::string::npos) {
      rawQuery_ = target.substr(q + 1);
      target.resize(q);
    }
    path_ = target;
  }
  // Sets the decoded path where it differs from the target's path.
  FakeRequest& decodedPath(std::string p) {
    path_ = std::move(p);
    return *this;
  }
  int64_t contentLength() const override { return static_cast<int64_t>(body_.size()); }
  Result<size_t> readBody(char* buf, size_t n) override {
    size_t k = std::min(n, body_.size() - pos_);
    std::copy_n(body_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string body_;
  size_t pos_ = 0;
};

class RecordingWriter : public ResponseWriter {
 public:
  Headers& headers() override { return headers_; }
  void writeHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sent_ = headers_;
  }
  Status write(std::string_view data) override {
    if (status_ == 0) writeHeader(200);
    body_.append(data);
    return okStatus();
  }

  int status() const { return status_ == 0 ? 200 : status_; }
  const Headers& sent() const { return sent_; }
  const std::string& body() const { return body_; }

 private:
  Headers headers_, sent_;
  int status_ = 0;
  std::string body_;
};

}  // namespace floe::http::testing
