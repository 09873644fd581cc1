// How an uploaded stream is compressed, as its upload announced it: LZ4 frames
// (X-Compressed: true alone), zstd frames (X-Compressed: true beside
// X-Compression: zstd), or not at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace floe {

enum class StreamCodec { kNone, kLz4, kZstd };

// "lz4", "zstd"; "" for an uncompressed stream. This is the name recorded
// with a snapshot and shown in its records.
inline std::string codecName(StreamCodec c) {
  switch (c) {
    case StreamCodec::kLz4: return "lz4";
    case StreamCodec::kZstd: return "zstd";
    case StreamCodec::kNone: break;
  }
  return "";
}

// The codecs this server accepts, as the negotiation reply names them.
inline std::vector<std::string> acceptedCodecs() { return {"lz4", "zstd"}; }

// The codec of an upload from its headers: only "true" in X-Compressed means
// compressed; X-Compression then names the codec (absent or empty: LZ4).
// nullopt for a codec this server does not know, which must not be stored as
// if it were LZ4.
inline std::optional<StreamCodec> streamCodec(bool compressed, std::string_view compression) {
  if (!compressed) return StreamCodec::kNone;
  if (compression.empty() || compression == "lz4") return StreamCodec::kLz4;
  if (compression == "zstd") return StreamCodec::kZstd;
  return std::nullopt;
}

}  // namespace floe
