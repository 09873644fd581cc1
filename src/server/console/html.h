// Writing HTML to a stream: every value that comes from outside the markup
// itself goes through esc(), in element text and attribute values alike.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/encoding.h"

namespace floe::console {

// Content that a wrapping component writes in its place.
using Child = std::function<void(std::ostream&)>;

// Writes s with &, <, >, " and ' replaced by character references.
void writeEscaped(std::ostream& os, std::string_view s);
using floe::escapeHTML;

// `os << esc(value)` writes the value escaped.
struct Escaped {
  std::string_view text;
};
inline Escaped esc(std::string_view s) { return Escaped{s}; }
inline std::ostream& operator<<(std::ostream& os, Escaped e) {
  writeEscaped(os, e.text);
  return os;
}

}  // namespace floe::console
