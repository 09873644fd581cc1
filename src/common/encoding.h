// Byte and text encodings shared by both programs: hexadecimal, percent-
// encoding for URLs, character references for HTML and XML, and decimal
// integers. One copy of each, so every place that writes or reads these forms
// agrees on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace floe {

// Lower-case hexadecimal, two digits per byte.
std::string hexEncode(std::string_view bytes);
// The low 4*digits bits of v as exactly `digits` lower-case hexadecimal digits.
void appendHex(std::string& out, uint32_t v, int digits);
// The value of one hexadecimal digit of either case; -1 for any other byte.
int hexValue(char c);

// Percent-encoding with upper-case %XX. Letters, digits and "-_.~" always stay
// as they are, and so do the bytes of `alsoKeep`; with spaceAsPlus a blank
// becomes "+" (the form encoding of query values).
std::string percentEncode(std::string_view s, std::string_view alsoKeep = {}, bool spaceAsPlus = false);

// How quotes are written by escapeMarkup.
enum class MarkupQuotes {
  kHTML,  // " as &#34; and ' as &#39;, safe in element text and in either kind of attribute quote
  kXML,   // " as &quot;, ' left as it is
};
// & < > and the quotes replaced by character references.
std::string escapeMarkup(std::string_view s, MarkupQuotes quotes = MarkupQuotes::kHTML);
inline std::string escapeHTML(std::string_view s) { return escapeMarkup(s, MarkupQuotes::kHTML); }

// A decimal integer: an optional "+" or "-" and at least one digit, nothing
// else (no blanks). nullopt when the text is not one or does not fit in 64
// bits; *outOfRange then tells the two apart.
std::optional<int64_t> parseInt64(std::string_view s, bool* outOfRange = nullptr);
// Decimal digits only (no sign), as lengths, counts and ports are written;
// nullopt when empty, not all digits, or beyond the largest int64.
std::optional<int64_t> parseDigits(std::string_view s);
// Decimal digits only, over the whole unsigned 64-bit range (as snapshot
// guids are written); nullopt when empty, not all digits, or beyond 2^64-1.
std::optional<uint64_t> parseUint64(std::string_view s);

}  // namespace floe
