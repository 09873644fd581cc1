/*
 * Decodes and normalises the text parts of an HTTP request: percent escapes, paths, query strings,
 * cookies and header names. The functions keep no shared state and work on views of the caller's
 * text, returning fresh strings. Query parsing splits the raw text first and then passes each key
 * and value through the unescaper; request path cleaning makes the path rooted and hands it to the
 * lexical cleaner. The token test serves both cookie names and header keys. Malformed input yields
 * an empty optional, a skipped entry or the text unchanged.
 */
#include "server/http/url.h"

#include "common/encoding.h"
#include "server/http/http.h"

namespace floe::http {
namespace {

// ASCII blanks as the MIME header rules trim them.
std::string_view trimASCII(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Space and comma pass; control bytes, DEL and bytes from 0x80 up do not.
bool validCookieValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

}  // namespace

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower, so one range test covers both; '@' becomes '`'
  // and '[' becomes '{', both just outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

std::optional<std::string> unescape(std::string_view s, EscapeMode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be present: "%4" fails here, while "%41" has size 3 and goes on to give 4
      // * 16 + 1 = 65, 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && mode == EscapeMode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string escapePath(std::string_view path) { return percentEncode(path, "$&+,/:;=@"); }

std::string cleanPathLexically(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  // `buf` keeps bytes past `w` so that the ".." step can look at the byte it
  // just gave up.
  std::string buf;
  size_t w = 0;
  auto append = [&](char c) {
    if (w < buf.size()) buf[w] = c;
    else buf.push_back(c);
    ++w;
  };
  // `r` reads the input and `w` is the length of the result so far. `dotdot` is the floor that
  // ".." may not back up past: the root slash, or the leading ".." elements of a relative path.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    append('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (w > dotdot) {
        // Drops the last element with its slash: for "/a/b/..", `w` goes from 4 to 2, leaving
        // "/a".
        --w;
        while (w > dotdot && buf[w] != '/') --w;
      } else if (!rooted) {
        if (w > 0) append('/');
        append('.');
        append('.');
        // These dots can't be cancelled by a later "..", so the floor moves up: "../a/../.."
        // becomes "../..".
        dotdot = w;
      }
    } else {
      if ((rooted && w != 1) || (!rooted && w != 0)) append('/');
      for (; r < n && path[r] != '/'; ++r) append(path[r]);
    }
  }
  if (w == 0) return ".";
  // Cuts off bytes left over from elements that were backed out.
  buf.resize(w);
  return buf;
}

std::string cleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p[0] != '/') {
    rooted = "/";
    rooted += p;
    // `p` now views `rooted`, which therefore has to outlive its last use below.
    p = rooted;
  }
  std::string np = cleanPathLexically(p);
  // Cleaning drops a trailing slash, so it is put back: "/a/../b/" gives "/b/", while "/a/.."
  // stays "/".
  if (p.back() == '/' && np != "/") np += "/";
  return np;
}

// Order and repeated keys are kept, and bad pairs are skipped without failing the rest:
// "a=1&b=%zz&c" gives ("a", "1") and ("c", "").
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    std::string_view pair;
    size_t amp = raw.find('&');
    if (amp == std::string_view::npos) {
      pair = raw;
      raw = {};
    } else {
      pair = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    }
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) continue;
    std::string_view key = pair, value;
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    // Decoding comes after the split, so an escaped "%26" or "%3D" stays data.
    auto k = unescape(key, EscapeMode::kQueryComponent);
    if (!k) continue;
    auto v = unescape(value, EscapeMode::kQueryComponent);
    if (!v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::optional<std::string> findCookie(const Headers& headers, std::string_view name) {
  for (const std::string& header : headers.values("Cookie")) {
    std::string_view line = trimASCII(header);
    while (!line.empty()) {
      std::string_view part;
      size_t semi = line.find(';');
      if (semi == std::string_view::npos) {
        part = line;
        line = {};
      } else {
        part = line.substr(0, semi);
        line.remove_prefix(semi + 1);
      }
      part = trimASCII(part);
      if (part.empty()) continue;
      std::string_view cname = part, value;
      size_t eq = part.find('=');
      if (eq != std::string_view::npos) {
        cname = part.substr(0, eq);
        value = part.substr(eq + 1);
      }
      cname = trimASCII(cname);
      if (cname.empty()) continue;
      bool validName = true;
      for (unsigned char c : cname) validName = validName && isTokenChar(c);
      // The name match is case-sensitive.
      if (!validName || cname != name) continue;
      // Quotes go before the byte check, which would reject them; a lone quote is left in and
      // fails it.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool validValue = true;
      for (unsigned char c : value) validValue = validValue && validCookieValueByte(c);
      // A bad value doesn't end the search: a later cookie of the same name can still match.
      if (!validValue) continue;
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string canonicalHeaderKey(std::string_view name) {
  // A name with a non-token byte, such as a space, comes back unchanged.
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A letter after a hyphen is raised and others lowered: "content-TYPE" becomes "Content-Type".
    upper = c == '-';
  }
  return out;
}

}  // namespace floe::http
