#include "server/http/chunked.h"

#include "server/http/url.h"

namespace floe::http {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A reader over one line that consumes the grammar's pieces from the front.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return s_.empty(); }
  bool take(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  void skipBlanks() {
    while (!s_.empty() && isBlank(s_.front())) s_.remove_prefix(1);
  }
  bool token() {
    size_t n = 0;
    while (n < s_.size() && isTokenChar(static_cast<unsigned char>(s_[n]))) ++n;
    s_.remove_prefix(n);
    return n > 0;
  }
  // quoted-string = DQUOTE *( qdtext / quoted-pair ) DQUOTE
  bool quotedString() {
    if (!take('"')) return false;
    while (!s_.empty()) {
      auto c = static_cast<unsigned char>(s_.front());
      s_.remove_prefix(1);
      if (c == '"') return true;
      if (c == '\\') {
        // quoted-pair = "\" ( HTAB / SP / VCHAR / obs-text )
        if (s_.empty()) return false;
        auto q = static_cast<unsigned char>(s_.front());
        if (q != '\t' && q < 0x20) return false;
        if (q == 0x7f) return false;
        s_.remove_prefix(1);
        continue;
      }
      // qdtext = HTAB / SP / %x21 / %x23-5B / %x5D-7E / obs-text
      if (c != '\t' && c < 0x20) return false;
      if (c == 0x7f) return false;
    }
    return false;
  }

 private:
  std::string_view s_;
};

}  // namespace

std::optional<uint64_t> parseChunkSizeLine(std::string_view line) {
  size_t digits = 0;
  uint64_t size = 0;
  while (digits < line.size() && hexValue(line[digits]) >= 0) {
    // Leading zeros are allowed; a value past 64 bits is not.
    if (size >> 60 != 0) return std::nullopt;
    size = (size << 4) | static_cast<uint64_t>(hexValue(line[digits]));
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  Cursor c(line.substr(digits));
  for (;;) {
    // Blanks (BWS) may stand only before a ";", never at the line's end.
    c.skipBlanks();
    if (c.done()) break;
    if (!c.take(';')) return std::nullopt;
    c.skipBlanks();
    if (!c.token()) return std::nullopt;
    c.skipBlanks();
    if (c.take('=')) {
      c.skipBlanks();
      if (!c.token() && !c.quotedString()) return std::nullopt;
    }
  }
  // The loop breaks only at the end; trailing blanks without an extension
  // after them are not in the grammar.
  if (!line.empty() && isBlank(line.back())) return std::nullopt;
  return size;
}

bool validTrailerField(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char ch : line.substr(0, colon)) {
    if (!isTokenChar(static_cast<unsigned char>(ch))) return false;
  }
  for (char ch : line.substr(colon + 1)) {
    auto c = static_cast<unsigned char>(ch);
    // field-vchar = VCHAR / obs-text, with blanks between
    if (c == '\t' || c == ' ') continue;
    if (c < 0x21 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace floe::http
