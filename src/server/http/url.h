// URL, query and cookie text rules of the HTTP layer, kept apart from the
// server so that they can be checked on their own. They follow the rules
// browsers and common servers agree on, so that paths, redirects and cookie
// lookups come out the same as clients expect.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace floe::http {

class Headers;

enum class EscapeMode { kPath, kQueryComponent };

// Percent-decoding; in query mode "+" is a blank. A "%" not followed by two
// hexadecimal digits makes the whole text invalid (nullopt).
std::optional<std::string> unescape(std::string_view s, EscapeMode mode);

// Percent-encodes what may not stand in a URL path as it is.
std::string escapePath(std::string_view path);

// Lexical path cleaning: repeated slashes, "." and ".." removed; "" gives ".".
std::string cleanPathLexically(std::string_view p);

// The cleaning applied to request paths: always rooted, and a trailing slash
// is kept.
std::string cleanRequestPath(std::string_view p);

// Pairs of "a=b&c=d" in order. A pair with a bad escape or a ";" is dropped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);

// The value of the first valid cookie called `name` across all Cookie headers.
std::optional<std::string> findCookie(const Headers& headers, std::string_view name);

// The header name in its usual spelling ("content-type" -> "Content-Type");
// a name with characters outside the token set is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

bool isTokenChar(unsigned char c);

}  // namespace floe::http
