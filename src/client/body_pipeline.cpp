#include "client/body_pipeline.h"

#include <algorithm>

#include "client/lz4_frame.h"

namespace floe::client {

namespace {

// Reads from the send pipe in large pieces: small reads multiply system calls.
constexpr size_t kReadPiece = size_t{1} << 20;
// Uncompressed bodies are handed over in pieces of this size.
constexpr size_t kRawPiece = size_t{1} << 20;

}  // namespace

BodyPipeline::BodyPipeline(Reader& source, bool compress, std::function<Status()> finish)
    : source_(source), compress_(compress), finish_(std::move(finish)) {}

BodyPipeline::~BodyPipeline() {
  cancel();
  join();
}

void BodyPipeline::start() { thread_ = std::thread([this] { produce(); }); }

void BodyPipeline::join() {
  if (thread_.joinable()) thread_.join();
}

void BodyPipeline::cancel() { queue_.cancel(); }

bool BodyPipeline::push(std::string piece) { return queue_.push(std::move(piece)); }

void BodyPipeline::finishWith(bool complete) {
  complete_ = complete;
  queue_.finish();
}

void BodyPipeline::produce() {
  Lz4FrameEncoder encoder;
  const size_t blockSize = compress_ ? Lz4FrameEncoder::kBlockSize : kRawPiece;
  std::string in(blockSize, '\0');
  std::string out;

  if (compress_) {
    Status s = encoder.begin(out);
    if (!s.ok()) {
      producerError_ = s.error();
      finishWith(false);
      return;
    }
    if (!push(std::move(out))) return finishWith(false);
    out = std::string();
  }

  bool eof = false;
  while (!eof) {
    size_t fill = 0;
    while (fill < blockSize) {
      Result<size_t> r = source_.read(in.data() + fill, std::min(kReadPiece, blockSize - fill));
      if (!r.ok()) {
        producerError_ = r.error();
        break;
      }
      if (*r == 0) {
        eof = true;
        break;
      }
      fill += *r;
    }
    if (producerError_) break;
    bytesIn_ += fill;
    if (fill == 0) break;
    if (compress_) {
      Status s = encoder.block(in.data(), fill, out);
      if (!s.ok()) {
        producerError_ = s.error();
        break;
      }
      if (!push(std::move(out))) break;
      out = std::string();
    } else {
      in.resize(fill);
      if (!push(std::move(in))) break;
      in = std::string(blockSize, '\0');
    }
  }

  if (queue_.cancelled()) return;
  // The source has ended (or failed): only a send that exited cleanly may end
  // the body as a complete stream.
  sendStatus_ = finish_();
  if (producerError_ || !sendStatus_->ok()) return finishWith(false);
  if (compress_) {
    Status s = encoder.end(out);
    if (!s.ok()) {
      producerError_ = s.error();
      return finishWith(false);
    }
    if (!push(std::move(out))) return finishWith(false);
  }
  finishWith(true);
}

BodyPipeline::ReadState BodyPipeline::read(char* buf, size_t n, size_t& got) {
  got = 0;
  while (offset_ == current_.size()) {
    std::optional<std::string> next = queue_.pop();
    if (!next) return (!queue_.cancelled() && complete_) ? ReadState::End : ReadState::Abort;
    current_ = std::move(*next);
    offset_ = 0;
  }
  got = std::min(n, current_.size() - offset_);
  std::copy_n(current_.data() + offset_, got, buf);
  offset_ += got;
  if (offset_ == current_.size()) {
    current_ = std::string();
    offset_ = 0;
  }
  return ReadState::Data;
}

}  // namespace floe::client
