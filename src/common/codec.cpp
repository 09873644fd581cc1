#include "common/codec.h"

#include "common/lz4_decoder.h"
#include "common/lz4_reader.h"
#include "common/zstd_decoder.h"
#include "common/zstd_reader.h"

namespace floe {

std::string_view codecWireName(StreamCodec c) {
  switch (c) {
    case StreamCodec::kLz4: return "lz4";
    case StreamCodec::kZstd: return "zstd";
    case StreamCodec::kNone: break;
  }
  return "none";
}

std::optional<StreamCodec> codecFromWireName(std::string_view name) {
  for (StreamCodec c : {StreamCodec::kNone, StreamCodec::kLz4, StreamCodec::kZstd}) {
    if (name == codecWireName(c)) return c;
  }
  return std::nullopt;
}

std::string codecName(StreamCodec c) { return c == StreamCodec::kNone ? "" : std::string(codecWireName(c)); }

std::optional<StreamCodec> recordedCodec(bool compressed, std::string_view name) {
  if (!compressed) return StreamCodec::kNone;
  if (name.empty()) return StreamCodec::kLz4;
  auto c = codecFromWireName(name);
  if (!c || *c == StreamCodec::kNone) return std::nullopt;
  return c;
}

std::string_view codecSuffix(StreamCodec c) {
  switch (c) {
    case StreamCodec::kLz4: return ".lz4";
    case StreamCodec::kZstd: return ".zst";
    case StreamCodec::kNone: break;
  }
  return "";
}

std::vector<std::string> acceptedCodecs() { return {"lz4", "zstd"}; }

std::optional<StreamCodec> streamCodec(bool compressed, std::string_view compression) {
  if (!compressed) return StreamCodec::kNone;
  if (compression.empty() || compression == "lz4") return StreamCodec::kLz4;
  if (compression == "zstd") return StreamCodec::kZstd;
  return std::nullopt;
}

std::string_view compressedHeader(StreamCodec c) { return c == StreamCodec::kNone ? "false" : "true"; }

std::string_view compressionHeader(StreamCodec c) { return c == StreamCodec::kZstd ? "zstd" : ""; }

namespace {

class PassThroughReader : public Reader {
 public:
  explicit PassThroughReader(Reader& source) : source_(source) {}
  Result<size_t> read(char* buf, size_t n) override { return source_.read(buf, n); }

 private:
  Reader& source_;
};

class PassThroughDecoder : public StreamDecoder {
 public:
  explicit PassThroughDecoder(Output out) : out_(std::move(out)) {}
  Status feed(const char* data, size_t n) override {
    if (n == 0) return okStatus();
    sawInput_ = true;
    return out_(data, n);
  }
  Status finish() override { return sawInput_ ? okStatus() : Status(Error("the stream is empty")); }

 private:
  Output out_;
  bool sawInput_ = false;
};

}  // namespace

std::unique_ptr<Reader> decodingReader(StreamCodec c, Reader& source, const ReaderFactory& lz4) {
  switch (c) {
    case StreamCodec::kLz4:
      if (lz4) return lz4(source);
      return std::make_unique<Lz4FrameReader>(source);
    case StreamCodec::kZstd: return std::make_unique<ZstdFrameReader>(source);
    case StreamCodec::kNone: break;
  }
  return std::make_unique<PassThroughReader>(source);
}

std::unique_ptr<StreamDecoder> decodingSink(StreamCodec c, StreamDecoder::Output out) {
  switch (c) {
    case StreamCodec::kLz4: return std::make_unique<Lz4FrameDecoder>(std::move(out));
    case StreamCodec::kZstd: return std::make_unique<ZstdFrameDecoder>(std::move(out));
    case StreamCodec::kNone: break;
  }
  return std::make_unique<PassThroughDecoder>(std::move(out));
}

}  // namespace floe
