// The codecs a send stream travels and is stored in: none, LZ4 or zstd. Both
// programs name a codec only through this type: its wire name (negotiation,
// restore plan, records), the upload headers that announce it, the suffix of
// an object stored in it, and the decoders that turn it back into the send
// stream, pulled (the server's receive) or pushed (floesend's restore).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/io.h"

namespace floe {

enum class StreamCodec { kNone, kLz4, kZstd };

// "none", "lz4", "zstd": the restore plan's "codec" and the negotiation's.
std::string_view codecWireName(StreamCodec c);
// The wire name read back; nullopt for a name this build does not know.
std::optional<StreamCodec> codecFromWireName(std::string_view name);

// "lz4", "zstd"; "" for an uncompressed stream. This is the name recorded
// with a snapshot and shown in its records.
std::string codecName(StreamCodec c);
// The codec of a record: its `compressed` flag and the recorded name. Rows
// written before the codec was recorded hold no name and were LZ4, the only
// codec there was; an unknown name is nullopt.
std::optional<StreamCodec> recordedCodec(bool compressed, std::string_view name);

// ".lz4", ".zst" or "" after ".zfs" in an object's name.
std::string_view codecSuffix(StreamCodec c);

// The codecs a server accepts, as the negotiation reply names them.
std::vector<std::string> acceptedCodecs();

// The codec of an upload from its headers: only "true" in X-Compressed means
// compressed; X-Compression then names the codec (absent or empty: LZ4).
// nullopt for a codec this server does not know, which must not be stored as
// if it were LZ4.
std::optional<StreamCodec> streamCodec(bool compressed, std::string_view compression);
// What an upload in `c` sends: X-Compressed "true"/"false", and the
// X-Compression value ("" for none and LZ4, which a server that knows only
// LZ4 must read as it always has).
std::string_view compressedHeader(StreamCodec c);
std::string_view compressionHeader(StreamCodec c);

// The largest zstd window a decoder accepts (16 MiB): far above what
// floesend's levels use (8 MiB at most), and the bound on a decoder's
// memory whatever a sender declares.
inline constexpr int kZstdMaxWindowLog = 24;

// ---- decoders ----

// Pull side: a Reader yielding the send stream carried by `source` in
// codec `c` (for kNone, `source` itself). Every decoder takes one or
// several frames in a row, checks each frame's content checksum and content
// size when it carries them, and reads as complete only when the source
// ends exactly at a frame's end. `lz4`, when given, builds the LZ4 decoder
// instead of the sequential one (the server's multi-core reader).
using ReaderFactory = std::function<std::unique_ptr<Reader>(Reader& source)>;
std::unique_ptr<Reader> decodingReader(StreamCodec c, Reader& source, const ReaderFactory& lz4 = nullptr);

// Push side: bytes arrive as a download delivers them.
class StreamDecoder {
 public:
  // Receives decoded bytes; an error stops decoding and is returned by feed().
  using Output = std::function<Status(const char* data, size_t n)>;
  virtual ~StreamDecoder() = default;
  // Decodes n more input bytes.
  virtual Status feed(const char* data, size_t n) = 0;
  // The input has ended: success only when it ended exactly at a frame's
  // end (an empty input is not a stream either).
  virtual Status finish() = 0;
};
// The push decoder of `c` handing the send stream to `out`.
std::unique_ptr<StreamDecoder> decodingSink(StreamCodec c, StreamDecoder::Output out);

}  // namespace floe
