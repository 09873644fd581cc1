#include "client/receiver.h"

#include <unistd.h>

#include <algorithm>

#include "common/strings.h"

namespace floe::client {

namespace {

// Held back until the stream proved complete; far more than the end record.
constexpr size_t kHold = size_t{64} << 10;

}  // namespace

Result<std::unique_ptr<Receiver>> Receiver::start(const std::string& target, bool force) {
  SpawnOptions o;
  o.argv = {"zfs", "recv", "-u"};
  if (force) o.argv.push_back("-F");
  o.argv.push_back(target);
  o.in = Stdio::kPipe;
  o.out = Stdio::kNull;
  o.err = Stdio::kPipe;
  auto child = Child::start(o);
  if (!child.ok()) return child.error().wrap("failed to start zfs recv");
  std::unique_ptr<Receiver> r(new Receiver());
  r->child_ = std::move(child).value();
  // The tool's messages are read while it runs, so a talkative failure can
  // never block it on a full pipe while this side blocks on its input.
  int fd = r->child_->stderrPipe().get();
  std::string* text = &r->errText_;
  r->errReader_ = std::thread([fd, text] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (text->size() < 16384) text->append(buf, static_cast<size_t>(n));
    }
  });
  return r;
}

Receiver::~Receiver() {
  if (!done_) abort();
  if (errReader_.joinable()) errReader_.join();
}

Status Receiver::writeNow(const char* data, size_t n) {
  if (n == 0) return okStatus();
  Status s = child_->writeStdin(data, n);
  if (!s.ok()) {
    // The tool stopped reading: what it said is the reason.
    std::string why = collectErrors();
    return Error(why.empty() ? "zfs recv stopped reading: " + s.error().message() : "zfs recv failed: " + why);
  }
  return okStatus();
}

Status Receiver::write(const char* data, size_t n) {
  if (tail_.size() + n <= kHold) {
    tail_.append(data, n);
    return okStatus();
  }
  size_t excess = tail_.size() + n - kHold;
  size_t fromTail = std::min(excess, tail_.size());
  FLOE_TRY(writeNow(tail_.data(), fromTail));
  tail_.erase(0, fromTail);
  size_t fromNew = excess - fromTail;
  FLOE_TRY(writeNow(data, fromNew));
  tail_.append(data + fromNew, n - fromNew);
  return okStatus();
}

std::string Receiver::collectErrors() {
  // The tool has failed or is about to: once it exits its error pipe ends.
  child_->stdinPipe().reset();
  (void)child_->wait();
  if (errReader_.joinable()) errReader_.join();
  done_ = true;
  std::string t(trimSpace(errText_));
  for (auto& c : t) {
    if (c == '\n') c = ' ';
  }
  return t;
}

Status Receiver::finish() {
  if (done_) return Error("zfs recv already ended");
  Status w = writeNow(tail_.data(), tail_.size());
  tail_.clear();
  if (!w.ok()) return w;
  Status closed = child_->stdinPipe().close();
  Status exited = child_->wait();
  if (errReader_.joinable()) errReader_.join();
  done_ = true;
  if (!exited.ok()) {
    std::string t(trimSpace(errText_));
    for (auto& c : t) {
      if (c == '\n') c = ' ';
    }
    return Error("zfs recv failed (" + exited.error().message() + ")" + (t.empty() ? "" : ": " + t));
  }
  return closed;
}

void Receiver::abort() {
  if (done_) return;
  child_->kill(9);
  (void)child_->wait();
  child_->stdinPipe().reset();
  if (errReader_.joinable()) errReader_.join();
  done_ = true;
}

}  // namespace floe::client
