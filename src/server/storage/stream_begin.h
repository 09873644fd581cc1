// The BEGIN record that opens every `zfs send` stream: what the stream is
// (full or incremental), which snapshot it carries and which one it needs as
// its base. The server reads it before storing anything, so that a body that
// is not a send stream is refused and every stored stream is recorded with
// the guids that link it into its chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/io.h"
#include "common/codec.h"

namespace floe::stream {

constexpr size_t kBeginRecordSize = 312;
constexpr uint64_t kBackupMagic = 0x2F5BACBACull;

struct BeginRecord {
  uint32_t payloadLength = 0;
  uint64_t versionInfo = 0;  // low 2 bits: header type (1 plain, 2 compound)
  uint64_t creationTime = 0;
  uint32_t objsetType = 0;
  uint32_t flags = 0;
  uint64_t toguid = 0;
  uint64_t fromguid = 0;     // 0 for a full stream
  std::string toname;        // DATASET@SNAPSHOT of the sender
  bool byteSwapped = false;  // written by a host of the other byte order

  bool full() const { return fromguid == 0; }
};

// Decodes the record from the first bytes of a stream. The magic number may
// be in either byte order; when it is swapped every integer field is read
// swapped too. Refused: fewer than 312 bytes, a first record that is not
// BEGIN, a wrong magic, a compound (header type 2) stream, a zero toguid, and
// a toname that is not a NUL-terminated snapshot name (DATASET@NAME).
Result<BeginRecord> parseBegin(const unsigned char* data, size_t length);

// Yields a request body unchanged while reading its opening bytes aside to
// learn the BEGIN record before anything is stored. A compressed body (LZ4 or
// zstd frames) has its first block(s) decoded on a copy; the compressed bytes
// are replayed as they came. At most kMaxHeld raw bytes are held (one largest
// LZ4 block with its headers, far more than a zstd block), after that the
// body is refused.
class BeginPeekReader : public Reader {
 public:
  static constexpr size_t kMaxHeld = (4u << 20) + (64u << 10);

  BeginPeekReader(Reader& body, StreamCodec codec) : body_(body), codec_(codec) {}
  // `lz4`: an LZ4 frame stream, otherwise a plain one.
  BeginPeekReader(Reader& body, bool lz4) : BeginPeekReader(body, lz4 ? StreamCodec::kLz4 : StreamCodec::kNone) {}

  // Reads ahead as far as needed (once) and decodes the record. A body that
  // fails to read is a transport error (`readFailed()` is then true); a body
  // that reads but does not start with a valid record is an invalid stream.
  Result<BeginRecord> peek();
  bool readFailed() const { return readFailed_; }

  // The held bytes first, then the rest of the body.
  Result<size_t> read(char* buf, size_t n) override;

 private:
  Result<BeginRecord> peekOnce();

  Reader& body_;
  StreamCodec codec_;
  bool readFailed_ = false;
  std::vector<char> held_;
  size_t replayed_ = 0;
  std::optional<Result<BeginRecord>> result_;
};

}  // namespace floe::stream
