// How an uploaded stream is compressed, as its upload announced it: LZ4 frames
// (X-Compressed: true alone), zstd frames (X-Compressed: true beside
// X-Compression: zstd), or not at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace floe {

enum class StreamCodec { None, Lz4, Zstd };

// "lz4", "zstd"; "" for an uncompressed stream. This is the name recorded
// with a snapshot and shown in its records.
inline std::string codecName(StreamCodec c) {
  switch (c) {
    case StreamCodec::Lz4: return "lz4";
    case StreamCodec::Zstd: return "zstd";
    case StreamCodec::None: break;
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
  if (!compressed) return StreamCodec::None;
  if (compression.empty() || compression == "lz4") return StreamCodec::Lz4;
  if (compression == "zstd") return StreamCodec::Zstd;
  return std::nullopt;
}

}  // namespace floe
