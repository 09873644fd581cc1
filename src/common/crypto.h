// The stored form of client API keys, administrator passwords and session
// tokens, and the random tokens handed out as session cookies and reset keys.
#pragma once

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

}  // namespace floe
