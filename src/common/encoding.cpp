/*
 * Converts between bytes or numbers and their text forms in single passes over the input. Where a
 * byte is split into two hex digits it is read as unsigned char, because a negative char would
 * index outside the digit table. The integer parsers accept the whole text or return nullopt, and
 * they test for overflow before multiplying, so the accumulator never wraps.
 */
#include "common/encoding.h"

#include <limits>

namespace floe {

namespace {
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";
}  // namespace

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kLowerHex[c >> 4]);
    out.push_back(kLowerHex[c & 15]);
  }
  return out;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  // Highest digit first: 0x1F with 4 digits appends "001f". digits must not exceed 8, as a shift
  // by 32 or more is undefined for a 32-bit value.
  for (int i = digits - 1; i >= 0; --i) out.push_back(kLowerHex[(v >> (4 * i)) & 0xF]);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentEncode(std::string_view s, std::string_view alsoKeep, bool spaceAsPlus) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (unreserved || alsoKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else if (spaceAsPlus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

std::string escapeMarkup(std::string_view s, MarkupQuotes quotes) {
  const bool html = quotes == MarkupQuotes::kHTML;
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The output is not scanned again, so the "&" of an inserted reference stays as it is;
    // escaping a text twice does escape it again.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += html ? "&#34;" : "&quot;"; break;
      case '\'': out += html ? "&#39;" : "'"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::optional<int64_t> parseInt64(std::string_view s, bool* outOfRange) {
  if (outOfRange) *outOfRange = false;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulated as a magnitude against the limit of the sign, so that the
  // minimum fits; every byte is checked even after an overflow, so a text
  // with a stray letter is a syntax fault however long it is.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d > limit without computing it. For the positive limit 9223372036854775807
    // and v = 922337203685477580, d = 7 still fits, while d = 8 lowers the quotient to
    // 922337203685477579 and overflows.
    if (overflow || v > (limit - d) / 10) {
      overflow = true;
    } else {
      v = v * 10 + d;
    }
  }
  if (overflow) {
    if (outOfRange) *outOfRange = true;
    return std::nullopt;
  }
  // The magnitude 2^63 does not fit in int64_t to be negated, so the minimum is returned directly.
  if (neg) return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

std::optional<int64_t> parseDigits(std::string_view s) {
  // parseInt64 would accept a sign, so it is refused here.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  return parseInt64(s);
}

std::optional<uint64_t> parseUint64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // With v = 1844674407370955161, a final digit 5 gives the maximum and 6 is refused.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace floe
