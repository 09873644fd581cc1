// The stored form of client API keys, administrator passwords and session
// tokens, and the random tokens handed out as session cookies and reset keys.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace floe {

// SHA-256 of the text's bytes as 64 lower-case hexadecimal characters.
std::string hashAPIKey(std::string_view text);

// 32 bytes from the cryptographic random source as 64 lower-case hex characters.
Result<std::string> generateToken();

// Compares two texts in time that depends only on their lengths, so that a
// stored hash cannot be guessed byte by byte from response times.
bool constantTimeEquals(std::string_view a, std::string_view b);

// SHA-256 over a stream of any length, fed piece by piece: the digest of a
// stored stream taken as it goes by. Its state can be written out and read
// back (by the same build), so that a transfer resumed later continues the
// same digest.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const char* data, size_t n);
  // The digest as 64 lower-case hex characters; the object is spent after it.
  std::string hexDigest();
  // The running state as hex text, and back (none for a text that is not one).
  std::string exportState() const;
  static std::unique_ptr<Sha256> importState(std::string_view state);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace floe
