// Small text helpers shared by both programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace floe {

// printf-style formatting into a std::string (g++ 12 has no std::format).
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A double-quoted text with escapes, as a "%q" verb prints it: \" \\ \n \t,
// other control bytes and invalid UTF-8 as \xNN, printable Unicode kept.
std::string quote(std::string_view s);

// A name from a request as log lines show it: quote(name), unless it looks
// like a secret typed into the name field, which is never written out. It
// looks like one when it is longer than 64 bytes, or when it has 20 or more
// characters, all of the alphabet generated keys are written in (letters,
// digits, "+/=_-"), mixes letters and digits, and carries at least 80 bits
// by its character frequencies; such a name reads "[redacted: N characters]".
std::string logName(std::string_view name);

// Trims Unicode white space from both ends.
std::string_view trimSpace(std::string_view s);

bool equalFold(std::string_view a, std::string_view b);  // ASCII letter case ignored
std::string toLower(std::string_view s);

// ---- UTF-8: an invalid byte decodes as U+FFFD of width 1, so a text with
// bad bytes is still shown and compared the same way everywhere ----

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune starting at byte i; returns its width. An invalid or
// truncated sequence (overlong forms and surrogates included) decodes as
// kRuneError of width 1; i at the end gives width 0.
size_t decodeRune(std::string_view s, size_t i, char32_t* r);
// Whether every byte belongs to a well-formed sequence; overlong forms,
// surrogates and values past U+10FFFF are refused.
bool validUtf8(std::string_view s);
// Appends the UTF-8 form of r (kRuneError for surrogates and values past U+10FFFF).
void appendRune(std::string& out, char32_t r);
// Every invalid byte replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintRune(char32_t r);
// Unicode white space.
bool isSpaceRune(char32_t r);

}  // namespace floe
